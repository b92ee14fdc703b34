#pragma once
// A local HTTPS server for tests: a certificate from the test PKI, a free loopback port,
// handlers per path, every request recorded, and faults on demand.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvin::test_support {

struct RecordedRequest {
  std::string method;
  std::string path;                                          // without the query
  std::string target;                                        // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;  // as received (sorted by name)
  std::string body;
  // The subject common name of the client certificate the TLS handshake verified; empty
  // without one.
  std::string client_common_name;

  // The first value of a header (any letter case), or nothing.
  std::optional<std::string> header(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;

  // Instead of `body`: `generated_size` bytes of generated_bytes(), made as they are sent.
  std::optional<std::uint64_t> generated_size;
  // Send this many body bytes (of a larger announced length), then drop the connection.
  std::optional<std::uint64_t> drop_after;
  // Send this many body bytes, then send nothing more until the server stops.
  std::optional<std::uint64_t> stall_after;
  // Send the body in pieces of `drip_bytes` with this pause before each.
  std::chrono::milliseconds drip_interval{0};
  std::size_t drip_bytes = 1;

  static Reply text(std::string body, std::string content_type = "text/plain");
  static Reply json(std::string body);
  static Reply status_only(int status, std::string body = {});
  static Reply redirect(std::string location, int status = 302);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class HttpsServer {
 public:
  // Serves with `cert_file` and `key_file` (for instance server.pem and server.key of
  // tests/scripts/make-pki) on 127.0.0.1 at a free port. Starts at once; throws when it cannot.
  // With `client_ca_file`, the handshake requires a client certificate from that CA (with
  // `client_certificate_optional`, only one that is shown must be from it, as for a host that
  // serves calls with and without client certificates).
  HttpsServer(const std::filesystem::path& cert_file, const std::filesystem::path& key_file,
              const std::filesystem::path& client_ca_file = {},
              bool client_certificate_optional = false);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const;
  // "https://localhost:PORT" + path (the certificate names localhost and 127.0.0.1).
  std::string url(const std::string& path = "") const;

  // Answers requests for `path` (any query) with `method` ("" for every method). A later
  // registration for the same path and method replaces the earlier one. Unregistered paths
  // get 404. Handlers run on the server's threads.
  void handle(const std::string& path, Handler handler, const std::string& method = "");
  // GET conveniences.
  void serve(const std::string& path, Reply reply);
  void serve(const std::string& path, std::string body,
             std::string content_type = "application/octet-stream");
  // Answers with `first` once, and with `then` from the second request on.
  void serve_first_then(const std::string& path, Reply first, Reply then);

  // Aborts the TLS handshake of the next `count` connections (the client sees a handshake
  // failure, no request arrives).
  void fail_next_connections(int count);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_for(const std::string& path) const;
  void clear_requests();

  // Deterministic content of generated bodies, byte `offset` onwards, and its SHA-256 (hex).
  static void generated_bytes(std::uint64_t offset, char* out, std::size_t length);
  static std::string generated_sha256(std::uint64_t size);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A throw-away PKI made by tests/scripts/make-pki, shared by the tests of one program.
const std::filesystem::path& test_pki_dir();

// A server with the test PKI's localhost certificate, and the anchor seam trusting its CA for
// as long as it lives.
class TrustedHttpsServer : public HttpsServer {
 public:
  TrustedHttpsServer();
  ~TrustedHttpsServer();
};

}  // namespace quorvin::test_support
