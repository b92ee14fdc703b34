#include "quorvin/mqtt_client.hpp"

#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "quorvin/errors.hpp"
#include "quorvin/files.hpp"
#include "quorvin/logging.hpp"
#include "quorvin/net_socket.hpp"

namespace quorvin {

namespace {

constexpr int QOS = 1;

// Seconds of silence after which the client pings the broker; a ping left unanswered as long
// again ends the connection. The same bound cuts short an attempt whose handshake stalls.
std::atomic<int> g_keepalive_seconds{60};

// Commands waiting for the command thread. The broker's flow control ends at the network
// thread, which takes every message it receives, so without a bound a platform that sends
// faster than commands are handled would grow this queue until memory runs out. A command that
// would go beyond either bound is dropped and logged.
std::atomic<std::size_t> g_queue_max_commands{65536};
std::atomic<std::size_t> g_queue_max_bytes{64u << 20};

// Commands nested deeper than this are refused before they are parsed: copying, printing and
// walking a parsed document recurse once per level, and a document nested a hundred thousand
// levels deep would overflow the command thread's stack. Real commands nest a few levels.
constexpr std::size_t MAX_COMMAND_DEPTH = 256;

// Back-off between connection attempts: doubling from the first delay up to the cap, each wait
// drawn at random from the upper half of its step.
std::atomic<std::int64_t> g_retry_first_ms{1000};
std::atomic<std::int64_t> g_retry_cap_ms{60000};

Logger mqtt_log() { return get_logger("quorvin.mqtt"); }

std::string ascii_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string ascii_upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

[[noreturn]] void utf8_failure(const unsigned char* s, std::size_t at, const char* why) {
  throw ValueError(fmt::format("invalid UTF-8: byte 0x{:02x} at position {}: {}", s[at], at, why));
}

// Throws ValueError naming the first byte that is not part of well-formed UTF-8.
void check_utf8(const std::string& bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto fail = [&](std::size_t at, const char* why) { utf8_failure(s, at, why); };
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;   // overlong
      if (c == 0xED) high = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;   // overlong
      if (c == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
      utf8_failure(s, i, "invalid start byte");
    }
    if (i + length > n) fail(i, "unexpected end of data");
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char b = s[i + k];
      const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
      if (b < lo || b > hi) fail(i, "invalid continuation byte");
    }
    i += length;
  }
}

// Throws ValueError when the JSON text opens more than MAX_COMMAND_DEPTH arrays and objects
// inside one another. Brackets inside strings do not count.
void check_nesting(const std::string& text) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_COMMAND_DEPTH) {
        throw ValueError(fmt::format("JSON nested deeper than {} levels", MAX_COMMAND_DEPTH));
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

// The reasons OpenSSL queued for the last failure, oldest first; the queue is emptied.
std::string openssl_reasons() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    std::string part;
    if (reason != nullptr) {
      part = reason;
    } else {
      char buffer[256];
      ERR_error_string_n(code, buffer, sizeof buffer);
      part = buffer;
    }
    if (text.find(part) != std::string::npos) continue;
    if (!text.empty()) text += "; ";
    text += part;
  }
  return text.empty() ? "unknown TLS error" : text;
}

// A failure of the TLS material itself (as opposed to a file that cannot be found or read).
class TlsMaterialError : public RuntimeError {
 public:
  explicit TlsMaterialError(const std::string& what, bool with_reasons = true)
      : RuntimeError(with_reasons ? what + ": " + openssl_reasons() : what) {}
};

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

BioPtr memory_bio(const std::string& data) {
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) throw TlsMaterialError("cannot allocate a memory buffer");
  return bio;
}

// Keys are stored without a pass phrase; never prompt on a terminal for one.
int no_pass_phrase(char*, int, int, void*) { return -1; }

// Wipes a string that held key material.
struct Wiped {
  std::string text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

std::string errno_description(int error_number) {
  return fmt::format("[Errno {}] {}", error_number, std::strerror(error_number));
}

std::string connect_error_description(int rc, int saved_errno) {
  if (rc == MOSQ_ERR_ERRNO) return errno_description(saved_errno);
  return mosquitto_strerror(rc);
}

void library_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    mosquitto_lib_init();
    // A broker that closes the connection mid-write must fail the write, not end the process.
    ignore_broken_pipe_signal();
  });
}

std::chrono::milliseconds retry_delay(int failures) {
  const std::int64_t first = std::max<std::int64_t>(1, g_retry_first_ms.load());
  const std::int64_t cap = std::max<std::int64_t>(first, g_retry_cap_ms.load());
  std::int64_t step = first;
  for (int k = 0; k < failures && step < cap; ++k) step *= 2;
  step = std::min(step, cap);
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> jitter(step / 2, step);
  return std::chrono::milliseconds(jitter(random));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Envelope

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(when);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss time{micros - day};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(date.year()),
                                 unsigned(date.month()), unsigned(date.day()), time.hours().count(),
                                 time.minutes().count(), time.seconds().count());
  if (time.subseconds().count() != 0) text += fmt::format(".{:06}", time.subseconds().count());
  return text + "+00:00";
}

Json make_envelope(const std::string& device_id, const std::string& msg_type, const Json& payload,
                   std::chrono::system_clock::time_point when) {
  Json envelope = Json::object();
  envelope["v"] = 1;
  envelope["ts"] = utc_timestamp(when);
  envelope["device_id"] = device_id;
  envelope["type"] = msg_type;
  envelope["payload"] = payload;
  return envelope;
}

Json make_envelope(const std::string& device_id, const std::string& msg_type, const Json& payload) {
  return make_envelope(device_id, msg_type, payload, std::chrono::system_clock::now());
}

Json make_event_payload(const std::string& event_type, const Json& payload) {
  Json wrapped = Json::object();
  wrapped["event_type"] = ascii_upper(event_type);
  if (payload.is_object()) {
    for (const auto& [key, value] : payload.items()) wrapped[key] = value;
  }
  return wrapped;
}

void set_mqtt_retry_delays_for_testing(std::chrono::milliseconds first,
                                       std::chrono::milliseconds cap) {
  g_retry_first_ms = first.count();
  g_retry_cap_ms = cap.count();
}

void set_mqtt_keepalive_for_testing(std::chrono::seconds keepalive) {
  g_keepalive_seconds = static_cast<int>(keepalive.count());
}

void set_mqtt_command_queue_limits_for_testing(std::size_t max_commands, std::size_t max_bytes) {
  g_queue_max_commands = max_commands;
  g_queue_max_bytes = max_bytes;
}

// ---------------------------------------------------------------------------------------------
// The session

struct QuorvinMQTTClient::Impl {
  std::string endpoint;
  std::int64_t port;
  std::string device_id;
  std::string cert_path;
  std::string key_path;
  std::string ca_path;
  CommandCallback on_command;
  std::string prefix;
  PublishRecorder recorder;  // test seam: set before any thread starts
  Logger log = mqtt_log();

  std::atomic<bool> connected{false};
  mosquitto* client = nullptr;

  // Connection management. Each connection runs the client's network loop on a thread of
  // our own (the network thread), which ends with that connection: the library never
  // reconnects by itself. The supervisor thread makes every attempt after the first, with its
  // back-off, whenever a network thread ends other than by disconnect().
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool started = false;           // connect() ran
  bool stopping = false;          // disconnect() began
  bool loop_ending = false;       // the network thread's connection is over; it is on its way out
  bool retry_wanted = false;      // the supervisor should try again
  bool loss_logged = false;       // the current connection's loss has had its warning
  bool attempt_accepted = false;  // the broker accepted the current attempt
  bool attempt_refused = false;   // the broker refused the current attempt (already logged)
  bool ever_accepted = false;
  bool failure_logged = false;  // the first connection's failure has had its error line
  int failures = 0;             // consecutive failed attempts, for the back-off
  std::string tls_failure;      // what went wrong in the current attempt's handshake
  std::string library_error;    // the library's last error message in the current attempt
  std::thread network;
  std::thread supervisor;
  int keepalive_seconds = 60;  // of the current attempt

  // Command handling, one at a time on a thread of its own, in arrival order. A PING that
  // finds nothing queued or running is answered on the network thread instead (see
  // _on_message).
  std::mutex command_mutex;
  std::condition_variable command_ready;
  std::deque<std::string> commands;
  bool command_running = false;  // the command thread is handling one
  std::size_t queued_bytes = 0;
  std::size_t dropped = 0;  // commands dropped since the queue last took one
  bool commands_stopping = false;
  std::thread command_thread;

  ~Impl() {
    shutdown();
    if (command_thread.joinable()) {
      if (command_thread.get_id() == std::this_thread::get_id()) {
        // Destroyed from inside its own command callback, which the interface forbids.
        std::terminate();
      } else {
        command_thread.join();
      }
    }
    if (client != nullptr) mosquitto_destroy(client);
  }

  // ---- construction

  void build_client() {
    library_init();
    if (endpoint.empty()) {
      log->warn("No MQTT endpoint configured — register first, then restart the agent");
      return;
    }
    client = mosquitto_new(device_id.c_str(), true, this);
    if (client == nullptr) {
      log->error("Failed to create the MQTT client: {}", errno_description(errno));
      return;
    }
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    // The network loop runs on a thread of ours, and other threads publish.
    mosquitto_threaded_set(client, true);
    mosquitto_connect_callback_set(client, &Impl::on_connect_cb);
    mosquitto_disconnect_callback_set(client, &Impl::on_disconnect_cb);
    mosquitto_message_callback_set(client, &Impl::on_message_cb);
    mosquitto_log_callback_set(client, &Impl::on_log_cb);

    if (cert_path.empty() || key_path.empty() || ca_path.empty()) {
      log->warn(
          "MQTT certificate paths are not populated — register first; the agent will not "
          "connect to MQTT");
      discard_client();
      return;
    }
    try {
      SSL_CTX* context = build_ssl_context(cert_path, key_path, ca_path);
      mosquitto_int_option(client, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
      const int rc = mosquitto_void_option(client, MOSQ_OPT_SSL_CTX, context);
      // The client holds its own reference to the context.
      SSL_CTX_free(context);
      if (rc != MOSQ_ERR_SUCCESS) throw TlsMaterialError(mosquitto_strerror(rc), false);
    } catch (const FileNotFoundError& error) {
      log->error("Cert file missing: {}. Agent will not connect until register completes.",
                 error.what());
      discard_client();
    } catch (const std::exception& error) {
      log->error("Failed to build SSL context for MQTT: {}", error.what());
      discard_client();
    }
  }

  void discard_client() {
    mosquitto_destroy(client);
    client = nullptr;
  }

  // The client's TLS context: the host's default roots, the client chain and key (checked to
  // belong together), the CA file as a further anchor, a verified server certificate whose
  // name matches the endpoint.
  SSL_CTX* build_ssl_context(const std::string& cert_file, const std::string& key_file,
                             const std::string& ca_file) {
    const std::string cert_pem = read_file(cert_file);
    const Wiped key_pem{read_file(key_file)};
    const std::string ca_pem = read_file(ca_file);

    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) throw TlsMaterialError("cannot create a TLS context");
    try {
      if (SSL_CTX_set_default_verify_paths(context) != 1) {
        throw TlsMaterialError("cannot load the default trusted roots");
      }

      // Client certificate, then the rest of its chain.
      auto cert_bio = memory_bio(cert_pem);
      X509* leaf = PEM_read_bio_X509_AUX(cert_bio.get(), nullptr, no_pass_phrase, nullptr);
      if (leaf == nullptr) throw TlsMaterialError("cannot load client certificate " + cert_file);
      const int used = SSL_CTX_use_certificate(context, leaf);
      X509_free(leaf);
      if (used != 1) throw TlsMaterialError("cannot use client certificate " + cert_file);
      while (X509* extra = PEM_read_bio_X509(cert_bio.get(), nullptr, no_pass_phrase, nullptr)) {
        if (SSL_CTX_add0_chain_cert(context, extra) != 1) {
          X509_free(extra);
          throw TlsMaterialError("cannot add the chain of " + cert_file);
        }
      }
      ERR_clear_error();  // the end of the chain reads as "no start line"

      auto key_bio = memory_bio(key_pem.text);
      EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_pass_phrase, nullptr);
      if (key == nullptr) throw TlsMaterialError("cannot load private key " + key_file);
      const int key_used = SSL_CTX_use_PrivateKey(context, key);
      EVP_PKEY_free(key);
      if (key_used != 1 || SSL_CTX_check_private_key(context) != 1) {
        throw TlsMaterialError("private key " + key_file + " does not match certificate " +
                               cert_file);
      }

      // The CA file's certificates as further anchors.
      auto ca_bio = memory_bio(ca_pem);
      STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(ca_bio.get(), nullptr, nullptr, nullptr);
      if (infos == nullptr) throw TlsMaterialError("cannot load CA file " + ca_file);
      X509_STORE* store = SSL_CTX_get_cert_store(context);
      int anchors = 0;
      bool failed = false;
      for (int k = 0; k < sk_X509_INFO_num(infos); ++k) {
        X509_INFO* info = sk_X509_INFO_value(infos, k);
        if (info->x509 == nullptr) continue;
        if (X509_STORE_add_cert(store, info->x509) == 1) {
          ++anchors;
        } else if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
          ERR_clear_error();
          ++anchors;
        } else {
          failed = true;
        }
      }
      sk_X509_INFO_pop_free(infos, X509_INFO_free);
      if (failed) throw TlsMaterialError("cannot add CA file " + ca_file);
      if (anchors == 0) {
        throw TlsMaterialError("no certificate found in CA file " + ca_file, false);
      }

      // The broker must present a certificate that verifies and names the endpoint.
      SSL_CTX_set_verify(context, SSL_VERIFY_PEER, &Impl::verify_cb);
      // A broker that refuses the client certificate says why only in a TLS alert, which the
      // MQTT library reports as a bare protocol error.
      SSL_CTX_set_info_callback(context, &Impl::info_cb);
      SSL_CTX_set_app_data(context, this);
      X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (X509_VERIFY_PARAM_set1_ip_asc(param, endpoint.c_str()) != 1) {
        ERR_clear_error();
        if (X509_VERIFY_PARAM_set1_host(param, endpoint.c_str(), endpoint.size()) != 1) {
          throw TlsMaterialError("cannot check the broker's name " + endpoint);
        }
      }
      return context;
    } catch (...) {
      SSL_CTX_free(context);
      throw;
    }
  }

  // ---- library callbacks (network thread)

  static int verify_cb(int ok, X509_STORE_CTX* store) {
    if (ok) return ok;
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl == nullptr) return ok;
    auto* self = static_cast<Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (self == nullptr) return ok;
    const int error = X509_STORE_CTX_get_error(store);
    std::lock_guard hold(self->mutex);
    if (self->tls_failure.empty()) {
      self->tls_failure =
          fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(error));
    }
    return ok;
  }

  // Keeps the first fatal alert the broker sends in an attempt as its failure.
  static void info_cb(const SSL* ssl, int where, int value) {
    if ((where & SSL_CB_READ_ALERT) == 0 || (value >> 8) != SSL3_AL_FATAL) return;
    auto* self = static_cast<Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (self == nullptr) return;
    std::lock_guard hold(self->mutex);
    if (self->tls_failure.empty()) {
      self->tls_failure =
          fmt::format("TLS alert from the broker: {}", SSL_alert_desc_string_long(value));
    }
  }

  static void on_log_cb(mosquitto*, void* self, int level, const char* text) {
    if (level != MOSQ_LOG_ERR || text == nullptr) return;
    auto* impl = static_cast<Impl*>(self);
    std::lock_guard hold(impl->mutex);
    impl->library_error = text;
  }

  static void on_connect_cb(mosquitto*, void* self, int rc) {
    static_cast<Impl*>(self)->_on_connect(rc);
  }
  static void on_disconnect_cb(mosquitto*, void* self, int rc) {
    static_cast<Impl*>(self)->_on_disconnect(rc);
  }
  static void on_message_cb(mosquitto*, void* self, const mosquitto_message* message) {
    static_cast<Impl*>(self)->_on_message(message);
  }

  void _on_connect(int rc) {
    if (rc != 0) {
      log->error("MQTT connection failed with code {}", rc);
      std::lock_guard hold(mutex);
      attempt_refused = true;
      return;
    }
    {
      std::lock_guard hold(mutex);
      attempt_accepted = true;
      ever_accepted = true;
      failures = 0;
      connected = true;
    }
    changed.notify_all();
    log->info("Connected to MQTT broker");
    const std::string topic = prefix + "/commands";
    mosquitto_subscribe(client, nullptr, topic.c_str(), QOS);
    log->info("Subscribed to {}", topic);
  }

  void _on_disconnect(int rc) {
    bool was_accepted;
    {
      std::lock_guard hold(mutex);
      connected = false;
      was_accepted = attempt_accepted;
      loss_logged = loss_logged || (rc != 0 && was_accepted && !stopping);
    }
    changed.notify_all();
    if (rc == 0) return;
    // The library would reconnect by itself after a pause; this connection ends here instead,
    // and the supervisor makes the next attempt with its back-off.
    mosquitto_disconnect(client);
    if (was_accepted) log->warn("Unexpected MQTT disconnect (code {}) — will retry", rc);
  }

  // The network thread: runs the client's loop until this connection is over. A failed
  // handshake ends the loop without a disconnect callback, so its end is handled here.
  void run_network() {
    const int rc = mosquitto_loop_forever(client, keepalive_seconds * 1000, 1);
    bool log_failure = false, log_loss = false, as_error = false;
    std::string failure;
    {
      std::lock_guard hold(mutex);
      connected = false;
      loop_ending = true;
      if (!stopping) {
        retry_wanted = true;
        ++failures;
        if (attempt_accepted) {
          log_loss = !loss_logged;
        } else if (!attempt_refused) {
          log_failure = true;
          failure = !tls_failure.empty()     ? tls_failure
                    : !library_error.empty() ? library_error
                                             : std::string(mosquitto_strerror(rc));
          as_error = !ever_accepted && !failure_logged;
          failure_logged = failure_logged || as_error;
        }
      }
    }
    changed.notify_all();
    if (log_loss) log->warn("Unexpected MQTT disconnect (code {}) — will retry", rc);
    if (log_failure && as_error) log->error("MQTT connection failed: {}", failure);
    if (log_failure && !as_error) log->debug("MQTT connection failed: {}", failure);
  }

  void _on_message(const mosquitto_message* message) {
    if (message->retain) {
      log->warn("Dropped a retained message on {}: a retained message is not a command",
                message->topic != nullptr ? message->topic : "");
      return;
    }
    std::string bytes;
    if (message->payload != nullptr && message->payloadlen > 0) {
      bytes.assign(static_cast<const char*>(message->payload),
                   static_cast<std::size_t>(message->payloadlen));
    }
    bool idle;
    {
      std::lock_guard hold(command_mutex);
      if (commands_stopping) return;
      idle = commands.empty() && !command_running;
    }
    // A PING's answer only publishes, so it needs no thread of its own: with nothing ahead of
    // it, it is answered here, which keeps the order and spares the round trip two thread
    // hand-offs (to the command thread and back to this one for the write). Only this thread
    // queues commands, so none can arrive ahead of it meanwhile.
    if (idle) {
      if (auto command = parse_ping(bytes)) {
        dispatch(*command);
        return;
      }
    }
    std::size_t waiting = 0, waiting_bytes = 0, dropped_before = 0;
    bool accepted = false;
    const std::size_t size = bytes.size();
    {
      std::lock_guard hold(command_mutex);
      if (commands_stopping) return;
      waiting = commands.size();
      waiting_bytes = queued_bytes;
      if (waiting < g_queue_max_commands.load() && size <= g_queue_max_bytes.load() &&
          waiting_bytes <= g_queue_max_bytes.load() - size) {
        accepted = true;
        dropped_before = std::exchange(dropped, 0);
        queued_bytes += size;
        commands.push_back(std::move(bytes));
      } else {
        dropped_before = dropped++;
      }
    }
    if (!accepted) {
      // The first drop of a run of them says why; the next accepted command reports how many.
      if (dropped_before == 0) {
        log->error(
            "Dropped a command of {} bytes: {} commands ({} bytes) are already waiting, the most "
            "this agent queues",
            size, waiting, waiting_bytes);
      }
      return;
    }
    if (dropped_before > 0) {
      log->warn(
          "The command queue takes commands again; {} command(s) were dropped while it was "
          "full",
          dropped_before);
    }
    command_ready.notify_one();
  }

  // The message as a command when it is a well-formed PING; nothing otherwise (the command
  // thread then handles it and reports what is wrong with it).
  static std::optional<Json> parse_ping(const std::string& bytes) {
    try {
      check_utf8(bytes);
      check_nesting(bytes);
      Json command = parse_json(bytes);
      if (!command.is_object()) return std::nullopt;
      const auto type = command.find("type");
      if (type == command.end() || !type->is_string()) return std::nullopt;
      if (ascii_upper(type->get<std::string>()) != "PING") return std::nullopt;
      return command;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  // ---- command thread

  void run_commands() {
    for (;;) {
      std::string bytes;
      {
        std::unique_lock hold(command_mutex);
        command_running = false;
        command_ready.wait(hold, [&] { return commands_stopping || !commands.empty(); });
        if (commands_stopping) return;
        bytes = std::move(commands.front());
        commands.pop_front();
        command_running = true;
        queued_bytes -= bytes.size();
      }
      handle_command(bytes);
    }
  }

  void handle_command(const std::string& bytes) {
    Json command;
    try {
      check_utf8(bytes);
      check_nesting(bytes);
      command = parse_json(bytes);
      if (!command.is_object()) {
        throw ValueError(fmt::format("expected a JSON object, got {}", command.type_name()));
      }
    } catch (const std::exception& error) {
      log->error("Failed to process MQTT message: {}", error.what());
      return;
    }
    dispatch(command);
  }

  void dispatch(const Json& command) {
    try {
      const auto type = command.find("type");
      log->info("Received command: {}", type != command.end() ? text_of(*type) : "unknown");
      if (on_command) on_command(command);
    } catch (const std::exception& error) {
      log->error("Failed to process MQTT message: {}", error.what());
    } catch (...) {
      log->error("Failed to process MQTT message: {}", "unknown failure");
    }
  }

  // ---- connecting

  // One connection attempt: opens the socket and starts the handshake; the network loop
  // finishes it. Returns the failure's description, or an empty text when the attempt is under
  // way.
  std::string attempt() {
    {
      std::lock_guard hold(mutex);
      attempt_accepted = false;
      attempt_refused = false;
      loop_ending = false;
      loss_logged = false;
      tls_failure.clear();
      library_error.clear();
    }
    errno = 0;
    keepalive_seconds = g_keepalive_seconds.load();
    const int rc =
        mosquitto_connect(client, endpoint.c_str(), static_cast<int>(port), keepalive_seconds);
    const int saved_errno = errno;
    if (rc != MOSQ_ERR_SUCCESS) {
      std::lock_guard hold(mutex);
      std::string description = !tls_failure.empty() ? tls_failure
                                : rc == MOSQ_ERR_TLS && !library_error.empty()
                                    ? library_error
                                    : connect_error_description(rc, saved_errno);
      return description.empty() ? "unknown failure" : description;
    }
    std::lock_guard hold(mutex);
    if (stopping) return {};  // nothing runs on this socket; destroying the client closes it
    network = std::thread([this] { run_network(); });
    return {};
  }

  void connect() {
    if (client == nullptr) {
      log->warn(
          "Cannot connect to MQTT: the MQTT client library or the broker endpoint is not "
          "available");
      return;
    }
    {
      std::lock_guard hold(mutex);
      if (started || stopping) return;
      started = true;
    }
    command_thread = std::thread([this] { run_commands(); });
    log->info("Connecting to MQTT broker {}:{}", endpoint, port);
    const std::string failure = attempt();
    if (!failure.empty()) {
      log->error("MQTT connection failed: {}", failure);
      std::lock_guard hold(mutex);
      failure_logged = true;
      retry_wanted = true;
      failures = 1;
    }
    supervisor = std::thread([this] { supervise(); });
  }

  // Keeps trying after a failed attempt or a lost connection, with capped exponential
  // back-off and jitter, until disconnect().
  void supervise() {
    std::unique_lock hold(mutex);
    for (;;) {
      changed.wait(hold, [&] { return stopping || retry_wanted; });
      if (stopping) return;
      retry_wanted = false;
      if (network.joinable()) {
        // The failed or lost connection's network thread has ended or is about to.
        hold.unlock();
        network.join();
        hold.lock();
      }
      const auto delay = retry_delay(std::max(0, failures - 1));
      if (changed.wait_for(hold, delay, [&] { return stopping; })) return;
      hold.unlock();
      const std::string failure = attempt();
      hold.lock();
      if (!failure.empty()) {
        ++failures;
        retry_wanted = true;
        const bool as_error = !ever_accepted && !failure_logged;
        failure_logged = failure_logged || as_error;
        hold.unlock();
        if (as_error) {
          log->error("MQTT connection failed: {}", failure);
        } else {
          log->debug("MQTT connection failed: {}", failure);
        }
        hold.lock();
      }
    }
  }

  // ---- stopping

  void shutdown() {
    {
      std::lock_guard hold(mutex);
      if (stopping) return;
      stopping = true;
    }
    changed.notify_all();
    if (supervisor.joinable()) supervisor.join();

    if (network.joinable()) {
      // Connected: a DISCONNECT goes out and the loop ends once it has left. Otherwise nothing
      // is sent; the loop is told to end, and a handshake still in progress is cut short.
      const bool was_connected = connected.load();
      mosquitto_disconnect(client);
      {
        std::unique_lock hold(mutex);
        if (!changed.wait_for(hold, std::chrono::seconds(was_connected ? 5 : 0),
                              [&] { return loop_ending; })) {
          cut_connection();
        }
      }
      network.join();
    }
    connected = false;

    {
      std::lock_guard hold(command_mutex);
      commands_stopping = true;
      commands.clear();
      queued_bytes = 0;
    }
    command_ready.notify_all();
    // A handler that stops its own session cannot wait for itself: its thread ends when it
    // returns and is collected when the session is destroyed.
    if (command_thread.joinable() && command_thread.get_id() != std::this_thread::get_id()) {
      command_thread.join();
    }
  }

  // Wakes the network loop out of a connection that will not finish by itself. The socket is
  // shut down, not closed: the loop still owns and closes it.
  void cut_connection() { shutdown_socket(mosquitto_socket(client)); }

  // ---- publishing

  void publish(const std::string& msg_type, const Json& payload) {
    if (recorder) {
      recorder(msg_type, payload);
      return;
    }
    if (client == nullptr || !connected) {
      log->debug("MQTT not connected — skipping publish of {}", msg_type);
      return;
    }
    const std::string topic = prefix + "/" + ascii_lower(msg_type);
    const std::string text = to_wire_json(make_envelope(device_id, msg_type, payload));
    mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(text.size()), text.data(),
                      QOS, false);
    log->debug("Published {} to {}", msg_type, topic);
  }
};

QuorvinMQTTClient::QuorvinMQTTClient(std::string endpoint, std::int64_t port, std::string device_id,
                                     std::string cert_path, std::string key_path,
                                     std::string ca_path, CommandCallback on_command)
    : impl_(std::make_unique<Impl>()) {
  impl_->endpoint = std::move(endpoint);
  impl_->port = port;
  impl_->device_id = std::move(device_id);
  impl_->cert_path = std::move(cert_path);
  impl_->key_path = std::move(key_path);
  impl_->ca_path = std::move(ca_path);
  impl_->on_command = std::move(on_command);
  impl_->prefix = "orlimo/quorvin/" + impl_->device_id;
  impl_->build_client();
}

QuorvinMQTTClient::~QuorvinMQTTClient() = default;

const std::string& QuorvinMQTTClient::topic_prefix() const { return impl_->prefix; }

void QuorvinMQTTClient::connect() { impl_->connect(); }

void QuorvinMQTTClient::disconnect() { impl_->shutdown(); }

void QuorvinMQTTClient::publish(const std::string& msg_type, const Json& payload) {
  impl_->publish(msg_type, payload);
}

void QuorvinMQTTClient::publish_event(const std::string& event_type, const Json& payload) {
  impl_->publish("EVENT", make_event_payload(event_type, payload));
}

void QuorvinMQTTClient::deliver_for_testing(const std::string& bytes) {
  impl_->handle_command(bytes);
}

void QuorvinMQTTClient::set_publish_recorder_for_testing(PublishRecorder recorder) {
  impl_->recorder = std::move(recorder);
}

bool QuorvinMQTTClient::is_connected() const { return impl_->connected; }

bool QuorvinMQTTClient::may_connect() const {
  std::lock_guard hold(impl_->mutex);
  return impl_->client != nullptr && impl_->started && !impl_->stopping;
}

bool QuorvinMQTTClient::wait_connected(std::chrono::milliseconds timeout) const {
  std::unique_lock hold(impl_->mutex);
  return impl_->changed.wait_for(hold, timeout, [&] { return impl_->connected.load(); });
}

}  // namespace quorvin
