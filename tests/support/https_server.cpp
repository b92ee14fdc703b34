/*
 * Runs an HTTPS server inside the test process, so that client code meets real TLS handshakes,
 * replies and transfer faults. The constructor loads the certificate, binds a loopback port and
 * starts a listening thread; a routed request then goes through respond(), which records it, picks
 * a handler by path and method and passes the resulting Reply to send(). Test thread and server
 * threads share the handler table and request list under one mutex, while a second mutex with a
 * condition variable lets shutdown cut short replies that pause. One PKI per process serves the
 * variant that also registers a trust anchor.
 */
#include "support/https_server.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "quorvin/common/text.hpp"
#include "quorvin/common/trust.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvin::test_support {

namespace {

// Upper bound for one write of a streamed body and the step in which generated_sha256() hashes, so
// a large generated body is never held whole in memory.
constexpr std::size_t PIECE = 65536;

bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Pseudo-headers the server library adds to each request; not sent by the client.
bool is_pseudo_header(const std::string& name) {
  // The match is exact and case-sensitive, so a client header spelled exactly like one of these
  // names would be left out of the record too.
  for (const char* pseudo : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
    if (name == pseudo) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

Reply Reply::text(std::string body, std::string content_type) {
  Reply reply;
  reply.body = std::move(body);
  reply.content_type = std::move(content_type);
  return reply;
}

Reply Reply::json(std::string body) { return text(std::move(body), "application/json"); }

Reply Reply::status_only(int status, std::string body) {
  Reply reply = text(std::move(body));
  reply.status = status;
  return reply;
}

// The body stays empty and no fault is set, so send() takes its plain path; the location is passed
// on as given, relative or absolute.
Reply Reply::redirect(std::string location, int status) {
  Reply reply;
  reply.status = status;
  reply.content_type = "text/plain";
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

struct HttpsServer::Impl {
  std::string cert_file;
  std::string key_file;
  std::string client_ca_file;  // empty: no client certificate asked for
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  // Handshakes still to be refused. Atomic because the test sets it while server threads count it
  // down.
  std::atomic<int> failing_connections{0};

  // Guards `handlers` and `requests`; the stop flag below has its own mutex.
  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Handler> handlers;  // (path, method)
  std::vector<RecordedRequest> requests;

  std::mutex stop_mutex;
  std::condition_variable stop_signal;
  bool stopping = false;

  // Waits up to `time`; false once the server is stopping.
  bool pause(std::chrono::milliseconds time) {
    // The wait returns the predicate's value: a time-out gives false, hence true here, and a stop
    // wakes the wait early. A call made after the stop returns false without waiting.
    std::unique_lock lock(stop_mutex);
    return !stop_signal.wait_for(lock, time, [&] { return stopping; });
  }

  // OpenSSL calls this at the start of a handshake, before any HTTP is read, so a refused
  // connection leaves no entry in `requests`.
  static int on_client_hello(SSL*, int* alert, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    int left = self->failing_connections.load();
    while (left > 0) {
      // A failed exchange reloads `left`, and the loop ends at zero, so the count never goes
      // negative: with 2 left and three handshakes at once, two are refused and one goes on.
      if (self->failing_connections.compare_exchange_weak(left, left - 1)) {
        *alert = SSL_AD_HANDSHAKE_FAILURE;
        return SSL_CLIENT_HELLO_ERROR;
      }
    }
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  void respond(const httplib::Request& request, httplib::Response& response) {
    RecordedRequest recorded;
    recorded.method = request.method;
    recorded.path = request.path;
    recorded.target = request.target;
    for (const auto& [name, value] : request.headers) {
      if (!is_pseudo_header(name)) recorded.headers.emplace_back(name, value);
    }
    recorded.body = request.body;
    if (request.ssl != nullptr) {
      // Null when the client showed no certificate, which leaves the name empty. The get1 call
      // returns a reference of our own, so it has to be freed here.
      if (X509* peer = SSL_get1_peer_certificate(request.ssl)) {
        // Zeroed, so a subject without a common name gives an empty string; names longer than 255
        // bytes are cut.
        char name[256] = {0};
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
        recorded.client_common_name = name;
        X509_free(peer);
      }
    }

    Handler handler;
    {
      // The request is stored before its handler runs, so a handler that looks at requests() finds
      // the current one there. The handler is copied out and called after the lock is released;
      // calling it under the lock would deadlock as soon as it used handle() or requests().
      std::lock_guard hold(mutex);
      requests.push_back(recorded);
      auto it = handlers.find({request.path, request.method});
      // A handler for the exact method wins; the one registered with "" is the fallback.
      if (it == handlers.end()) it = handlers.find({request.path, ""});
      if (it != handlers.end()) handler = it->second;
    }
    Reply reply = handler ? handler(recorded) : Reply::status_only(404, "not found");
    send(std::make_shared<Reply>(std::move(reply)), response);
  }

  // The reply is shared with the content provider, which the library calls after respond() has
  // returned, when a local Reply would be gone.
  void send(std::shared_ptr<Reply> reply, httplib::Response& response) {
    response.status = reply->status;
    for (const auto& [name, value] : reply->headers) response.set_header(name, value);
    const bool plain = !reply->generated_size && !reply->drop_after && !reply->stall_after &&
                       reply->drip_interval.count() == 0;
    if (plain) {
      response.set_content(reply->body, reply->content_type);
      return;
    }
    // This full size is announced as the content length even when a fault will cut the body short,
    // so the client can tell that bytes are missing.
    const std::uint64_t size = reply->generated_size.value_or(reply->body.size());
    response.set_content_provider(
        static_cast<size_t>(size), reply->content_type,
        [this, reply](size_t offset, size_t length, httplib::DataSink& sink) {
          // Returning false makes the library give up the connection. With a 100-byte body and
          // `drop_after` 40, the first call is trimmed to 40 bytes and the second, at offset 40,
          // ends here. With 0 no body byte is sent.
          if (reply->drop_after && offset >= *reply->drop_after) return false;
          if (reply->stall_after && offset >= *reply->stall_after) {
            // Holds the connection open without sending. The loop ends when pause() reports the
            // stop; otherwise the server thread could not be joined.
            while (pause(std::chrono::milliseconds(200))) {
            }
            return false;
          }
          std::uint64_t count = std::min<std::uint64_t>(length, PIECE);
          if (reply->drop_after)
            count = std::min<std::uint64_t>(count, *reply->drop_after - offset);
          if (reply->stall_after) {
            count = std::min<std::uint64_t>(count, *reply->stall_after - offset);
          }
          if (reply->drip_interval.count() > 0) {
            // At least one byte, because a `drip_bytes` of 0 would send empty pieces and never
            // advance the offset.
            count = std::min<std::uint64_t>(count, std::max<std::size_t>(1, reply->drip_bytes));
            if (!pause(reply->drip_interval)) return false;
          }
          std::string piece(static_cast<size_t>(count), '\0');
          if (reply->generated_size) {
            generated_bytes(offset, piece.data(), piece.size());
          } else {
            piece = reply->body.substr(offset, static_cast<size_t>(count));
          }
          return sink.write(piece.data(), piece.size());
        });
  }
};

HttpsServer::HttpsServer(const std::filesystem::path& cert_file,
                         const std::filesystem::path& key_file,
                         const std::filesystem::path& client_ca_file,
                         bool client_certificate_optional)
    : impl_(std::make_unique<Impl>()) {
  // The paths must be in place before the server is made, because its constructor runs the TLS
  // set-up callback that reads them.
  impl_->cert_file = cert_file.string();
  impl_->key_file = key_file.string();
  impl_->client_ca_file = client_ca_file.string();
  Impl* impl = impl_.get();
  impl_->server =
      std::make_unique<httplib::SSLServer>([impl, client_certificate_optional](SSL_CTX& context) {
        SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION);
        if (SSL_CTX_use_certificate_chain_file(&context, impl->cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(&context, impl->key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(&context) != 1) {
          return false;
        }
        if (!impl->client_ca_file.empty()) {
          if (SSL_CTX_load_verify_locations(&context, impl->client_ca_file.c_str(), nullptr) != 1) {
            return false;
          }
          // With SSL_VERIFY_PEER alone a client may go on without a certificate, but one that
          // fails verification still ends the handshake.
          SSL_CTX_set_verify(&context,
                             client_certificate_optional
                                 ? SSL_VERIFY_PEER
                                 : SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                             nullptr);
        }
        SSL_CTX_set_client_hello_cb(&context, &Impl::on_client_hello, impl);
        return true;
      });
  if (!impl_->server->is_valid()) throw std::runtime_error("test HTTPS server: bad certificate");
  // The patterns below match any path, so the choice of handler and the 404 are left to respond(),
  // and handlers can be added while the server runs.
  auto route = [impl](const httplib::Request& request, httplib::Response& response) {
    impl->respond(request, response);
  };
  impl_->server->Get(".*", route);
  impl_->server->Post(".*", route);
  impl_->server->Put(".*", route);
  impl_->server->Patch(".*", route);
  impl_->server->Delete(".*", route);
  impl_->server->Options(".*", route);
  // Binding before the thread starts means the port is known, and a failure can be thrown, in the
  // constructor itself.
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("test HTTPS server: cannot bind");
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  // A stop before the server thread has begun listening would be lost and the join in the
  // destructor would wait for ever, so the server is only handed out once it runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!impl_->server->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      impl_->server->stop();
      impl_->thread.detach();
      throw std::runtime_error("test HTTPS server: did not start listening");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

HttpsServer::~HttpsServer() {
  {
    // The flag is set under the mutex so that a pause() between its check and its wait cannot miss
    // the wake-up. It comes before stop() and the join, since a stalled or dripping reply ends
    // only through it.
    std::lock_guard hold(impl_->stop_mutex);
    impl_->stopping = true;
  }
  impl_->stop_signal.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int HttpsServer::port() const { return impl_->port; }

std::string HttpsServer::url(const std::string& path) const {
  return "https://localhost:" + std::to_string(impl_->port) + path;
}

void HttpsServer::handle(const std::string& path, Handler handler, const std::string& method) {
  std::lock_guard hold(impl_->mutex);
  // A request already being answered keeps the copy of the handler it took.
  impl_->handlers[{path, method}] = std::move(handler);
}

void HttpsServer::serve(const std::string& path, Reply reply) {
  handle(
      path, [reply](const RecordedRequest&) { return reply; }, "GET");
}

void HttpsServer::serve(const std::string& path, std::string body, std::string content_type) {
  serve(path, Reply::text(std::move(body), std::move(content_type)));
}

void HttpsServer::serve_first_then(const std::string& path, Reply first, Reply then) {
  // Shared because respond() copies the handler for each request and the copies must see one flag.
  // exchange() returns the old value, so even of several simultaneous requests just one gets
  // `first`.
  auto served = std::make_shared<std::atomic<bool>>(false);
  handle(
      path,
      [served, first, then](const RecordedRequest&) {
        return served->exchange(true) ? then : first;
      },
      "GET");
}

// Replaces what is left of an earlier count rather than adding to it; 0 ends the refusals.
void HttpsServer::fail_next_connections(int count) { impl_->failing_connections = count; }

std::vector<RecordedRequest> HttpsServer::requests() const {
  std::lock_guard hold(impl_->mutex);
  return impl_->requests;
}

std::vector<RecordedRequest> HttpsServer::requests_for(const std::string& path) const {
  std::vector<RecordedRequest> found;
  // requests() returns a copy, so moving entries out leaves the record intact.
  for (auto& request : requests()) {
    if (request.path == path) found.push_back(std::move(request));
  }
  return found;
}

void HttpsServer::clear_requests() {
  std::lock_guard hold(impl_->mutex);
  impl_->requests.clear();
}

void HttpsServer::generated_bytes(std::uint64_t offset, char* out, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint64_t at = offset + i;
    // Each byte depends on its absolute position alone, so any split into pieces gives the same
    // content. Byte 0 is 17 and byte 1 is 148. The first term repeats every 256 bytes; the shifted
    // term makes 64 KiB blocks differ, as byte 65536 is 24, not 17.
    out[i] = static_cast<char>((at * 131 + (at >> 16) * 7 + 17) & 0xff);
  }
}

std::string HttpsServer::generated_sha256(std::uint64_t size) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  std::string piece(PIECE, '\0');
  for (std::uint64_t offset = 0; offset < size; offset += PIECE) {
    // The last piece may be short: 70000 bytes are hashed as 65536 and 4464. Size 0 skips the loop
    // and gives the digest of empty input.
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, size - offset));
    generated_bytes(offset, piece.data(), count);
    EVP_DigestUpdate(context, piece.data(), count);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 0x0f];
  }
  return text;
}

const std::filesystem::path& test_pki_dir() {
  // `dir` must stay declared before `path`, which is built from it; both are ready when the
  // constructor body runs the script.
  struct Pki {
    TempDir dir;
    std::filesystem::path path = dir / "pki";
    Pki() {
      const auto result =
          run_process({std::string(QUORVIN_TEST_SCRIPTS) + "/make-pki", path.string()});
      if (result.status != 0) throw std::runtime_error("make-pki failed: " + result.err);
    }
  };
  // Made on the first call, once even with several threads. If the script fails, the exception
  // leaves it unmade and the next call tries again.
  static Pki pki;
  return pki.path;
}

TrustedHttpsServer::TrustedHttpsServer()
    : HttpsServer(test_pki_dir() / "server.pem", test_pki_dir() / "server.key") {
  set_test_trust_anchor(test_pki_dir() / "ca.pem");
}

// Runs before the base destructor, so the anchor is reset while the server is still up.
TrustedHttpsServer::~TrustedHttpsServer() { set_test_trust_anchor({}); }

}  // namespace quorvin::test_support
