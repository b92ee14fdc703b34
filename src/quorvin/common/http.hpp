#pragma once
// HTTPS requests: server certificates verified against the host's trusted roots and the URL's
// host name, time-outs on the connection and on each wait for data, and on a whole transfer only
// when the caller asks for one; a stop request and a body limit end a transfer early.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvin/common/errors.hpp"

namespace quorvin {

// No answer at all: an unusable URL, name resolution, connection, TLS handshake or certificate
// check, a time-out, or a refused scheme or redirect. The message describes the failure.
class HttpError : public RuntimeError {
 public:
  explicit HttpError(const std::string& message) : RuntimeError(message) {}
};

// The connection was made and the request sent, but the answer broke off or stalled: a
// time-out or a lost connection while waiting for the response or reading its body. Callers
// that retry only failures to reach the server tell it apart from the plain HttpError.
class HttpTransferError : public HttpError {
 public:
  explicit HttpTransferError(const std::string& message) : HttpError(message) {}
};

// The caller asked the transfer to stop (HttpOptions::should_stop): no answer is taken. Not an
// HttpError: a stop is no failure to reach the server, and callers that turn HttpError into a
// failure report let it pass.
class HttpCancelledError : public StopRequested {};

// The answer's body was longer than HttpOptions::max_body_bytes; refused while it arrived.
class HttpBodyTooLargeError : public HttpError {
 public:
  explicit HttpBodyTooLargeError(std::size_t limit)
      : HttpError("response body over " + std::to_string(limit) + " bytes") {}
};

struct HttpOptions {
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  // Bound on the connection and on each wait for data.
  std::chrono::seconds wait_timeout{15};
  // Refuse a URL that is not https, and any redirect that leaves https.
  bool https_only = false;
  bool follow_redirects = false;
  // Bound on the whole request, redirects included; zero means none.
  std::chrono::seconds total_timeout{0};
  // A body read whole (http_get, http_post) longer than this is refused as it arrives; zero
  // means no limit. Streamed bodies are bounded by their sink.
  std::size_t max_body_bytes = 0;
  // A client certificate for the TLS handshake (PEM, the leaf first) and its private key
  // (PEM, no pass phrase), both given together or not at all. Held in memory only; never
  // logged.
  std::string client_certificate_pem;
  std::string client_key_pem;
  // Asked every 100 ms while the request runs, on the calling thread; true ends the request
  // with HttpCancelledError. Empty means never.
  std::function<bool()> should_stop;
};

struct HttpResponse {
  long status = 0;
  std::string body;  // empty for streamed requests
  std::string date;  // the response's Date header as sent, empty when it had none
};

// Seconds since the Unix epoch of an HTTP Date value ("Sun, 06 Nov 1994 08:49:37 GMT", and
// the older forms HTTP allows); nothing when it does not parse.
std::optional<std::int64_t> parse_http_date(const std::string& text);

// The clock of the servers this process last heard from: the Date of the latest answer that
// had one that parses (seconds since the epoch), with the local clock's reading when it
// arrived. Nothing before such an answer. Any thread.
struct ServerClock {
  std::int64_t server = 0;
  std::int64_t local = 0;
};
std::optional<ServerClock> latest_server_clock();

// POST with the body as given.
HttpResponse http_post(const std::string& url, std::string_view body, const HttpOptions& options);

// GET, the body read whole.
HttpResponse http_get(const std::string& url, const HttpOptions& options);

// GET with the body handed to `sink` piece by piece as it arrives (only for a 2xx answer), so
// memory use does not grow with its size. An exception from the sink ends the transfer and
// propagates.
HttpResponse http_get_streamed(const std::string& url, const HttpOptions& options,
                               const std::function<void(std::string_view)>& sink);

}  // namespace quorvin
