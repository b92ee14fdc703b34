#pragma once
// The MQTT session's TLS context, and what its handshake callbacks report back to the session.
// Internal to the mqtt module.
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "quorvin/common/errors.hpp"

namespace quorvin::mqtt {

// The reasons OpenSSL queued for the last failure, oldest first and each once, joined by "; "
// ("unknown TLS error" when none). Empties the calling thread's error queue.
std::string openssl_reasons();

// A failure of the TLS material itself (as opposed to a file that cannot be found or read).
// With reasons, the text ends in ": " and what openssl_reasons() gives at construction.
class TlsMaterialError : public RuntimeError {
 public:
  explicit TlsMaterialError(const std::string& what, bool with_reasons = true);
};

// The first failure the handshake callbacks met in the current connection attempt: a server
// certificate that does not verify, or a fatal alert from the broker. The session owns one for
// its whole life, clears it before each attempt and reads it once the attempt has failed; the
// callbacks write it from whichever thread runs the handshake. Every member but
// set_server_name is safe to call from any thread.
//
// It also carries the broker's host name for the handshake's server name indication, which
// build_ssl_context sets once, before any handshake, and the callbacks only read; and what the
// session watches its connection by: whether the handshake finished, and when the last TLS
// record came in from the broker.
class HandshakeReport {
 public:
  // The name each handshake sends as the server name; empty (the default) sends what the
  // connection was opened with. Only before the first handshake.
  void set_server_name(std::string name);
  const std::string& server_name() const;
  // Forgets the kept failure, the finished handshake and the last record's time.
  void clear();
  // Keeps `description` unless a failure is already kept.
  void report(std::string description);
  // The kept failure; empty when none.
  std::string failure() const;

  // Called by the callbacks: the handshake finished; a record came in from the broker.
  void note_handshake_done();
  void note_record_received();
  // True once the current attempt's handshake finished.
  bool handshake_done() const;
  // When the last record of the current connection came in (the epoch of the steady clock
  // before the first).
  std::chrono::steady_clock::time_point last_received() const;

 private:
  std::atomic<bool> handshake_done_{false};
  std::atomic<std::chrono::steady_clock::rep> last_received_{0};
  mutable std::mutex mutex_;
  std::string failure_;
  std::string server_name_;
};

// Owns one reference to a TLS context; a client given the context takes its own.
struct SslContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using SslContextPtr = std::unique_ptr<SSL_CTX, SslContextDeleter>;

// The session's TLS context: the host's default roots, the client chain and key (checked to
// belong together), the CA file's certificates as further anchors, and a server certificate
// that must verify and name `endpoint` (a host name, or an IP address compared as one). Its
// handshakes report to `report`, which must outlive the context and every copy a client holds.
// Reads the three files on the calling thread. Throws FileNotFoundError for a file that does
// not exist, FileSystemError for one that cannot be read, and TlsMaterialError for material
// that does not load or fit together. The key's text is wiped from memory once loaded.
SslContextPtr build_ssl_context(const std::string& cert_file, const std::string& key_file,
                                const std::string& ca_file, const std::string& endpoint,
                                HandshakeReport& report);

}  // namespace quorvin::mqtt
