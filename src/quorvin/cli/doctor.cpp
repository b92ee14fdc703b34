// `quorvin doctor`: the configuration, the data folder, enrolment material, the API server,
// the broker, the clock and the service, each checked in turn.
#include "quorvin/cli/doctor.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>

#include "quorvin/common/http.hpp"
#include "quorvin/common/proxy.hpp"
#include "quorvin/common/text.hpp"
#include "quorvin/common/utc_time.hpp"
#include "quorvin/config/paths.hpp"
#include "quorvin/identity/attempt_record.hpp"
#include "quorvin/identity/lifecycle.hpp"
#include "quorvin/mqtt/proxy_tunnel.hpp"
#include "quorvin/mqtt/tls.hpp"
#include "quorvin/os/files.hpp"
#include "quorvin/os/net_socket.hpp"
#include "quorvin/service/service.hpp"
#include "quorvin/update/signature.hpp"

namespace quorvin {

namespace {

// Turns a C release function into a deleter type. The function is a template argument, so the
// unique_ptr aliases below carry no function pointer and need no deleter passed at construction;
// unique_ptr does not call it for a null pointer.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Freer<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX, X509_STORE_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Freer<SSL, SSL_free>>;
// Releases the certificates along with the stack that holds them; freeing the stack alone would
// leak each one. Wrapped in a function because Freer needs a release function with a single
// argument.
void free_certs(STACK_OF(X509) * certs) { sk_X509_pop_free(certs, X509_free); }
using CertsPtr = std::unique_ptr<STACK_OF(X509), Freer<STACK_OF(X509), free_certs>>;

// The lines of the report and whether every check held.
class Report {
 public:
  explicit Report(std::ostream& out) : out_(out) {}
  // The flush in each of the three writers puts a finished line on screen before the next check
  // starts, which may wait on the network for seconds.
  void pass(const std::string& text) { out_ << "  ✓ " << text << "\n" << std::flush; }
  void fail(const std::string& text, const std::string& fix) {
    // Nothing sets this back to true, so one failed check decides the exit status whatever passes
    // later.
    ok_ = false;
    out_ << "  ✗ " << text << "\n      fix: " << fix << "\n" << std::flush;
  }
  void skip(const std::string& what, const std::string& why) {
    // A skipped check counts against the result like a failed one: exit status 0 means that
    // everything was checked and held. An API server that sends no usable Date is thus enough for
    // a 1.
    ok_ = false;
    out_ << "  - " << what << ": skipped (" << why << ")\n" << std::flush;
  }
  bool ok() const { return ok_; }

 private:
  std::ostream& out_;
  bool ok_ = true;
};

// Every certificate in a PEM file, in order; empty when none parses or the file is unreadable.
CertsPtr read_certificates(const std::string& path) {
  CertsPtr certs(sk_X509_new_null());
  std::string text;
  try {
    text = read_file(path);
  } catch (const std::exception&) {
    return certs;
  }
  // The memory BIO reads straight from `text` without copying it, so `text` has to outlive it;
  // being declared first, it is destroyed last.
  std::unique_ptr<BIO, Freer<BIO, BIO_free_all>> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  // Blocks of other kinds are passed over. The loop stops at the end of the text or at the first
  // certificate that does not parse, keeping those read before it. Each push hands the certificate
  // to the stack, which frees it.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    sk_X509_push(certs.get(), cert);
  }
  // Running out of PEM blocks leaves a "no start line" error in OpenSSL's per-thread queue. Left
  // there, it could show up as the reason for a later, unrelated failure.
  ERR_clear_error();
  return certs;
}

// Reads the private key from a PEM file. Null stands for both an unreadable file and text that
// does not parse; the caller reports the two alike.
KeyPtr read_key(const std::string& path) {
  std::string text;
  try {
    text = read_file(path);
  } catch (const std::exception&) {
    return nullptr;
  }
  std::unique_ptr<BIO, Freer<BIO, BIO_free_all>> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // Wipes the key's text from memory before the string is released. This has to follow the parse,
  // since the BIO reads this same buffer.
  OPENSSL_cleanse(text.data(), text.size());
  ERR_clear_error();
  return key;
}

// Formats a certificate time for the report, in UTC as ASN1_TIME_to_tm delivers it; "?" when the
// value cannot be converted. The result is 23 characters for a four-digit year, well within the
// buffer.
std::string asn1_time_text(const ASN1_TIME* time) {
  std::tm parts{};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// Host and port of an https URL; nothing for another scheme or an empty host.
std::optional<std::pair<std::string, int>> https_host(const std::string& url) {
  const std::string scheme = "https://";
  if (url.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
  std::string authority = url.substr(scheme.size());
  // Cut at the first path, query or fragment mark before looking for '@' and ':', as both may also
  // occur in a path or query.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority;
  int port = 443;
  const auto bracket = authority.find(']');
  const auto colon = authority.rfind(':');
  // A colon starts a port only when it stands after the closing bracket of an IPv6 literal. In
  // [::1] the last colon is inside the brackets, so the port stays 443; in [::1]:8443 it follows
  // them and gives 8443.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    try {
      // An empty port, as in "host:", makes std::stoi throw, and the whole URL then counts as
      // unusable.
      port = std::stoi(authority.substr(colon + 1));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // The brackets belong to the URL syntax; the look-up and the connection take the bare IPv6
  // address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return std::nullopt;
  return std::make_pair(host, port);
}

// Where a proxy choice came from, as the fix of a failed check names it.
std::string where_set(const ProxyChoice& proxy) {
  // The source text is matched by its wording. Whatever is neither proxy_url nor WinHTTP is
  // presented as an environment variable, so a new kind of source needs a branch of its own here.
  if (proxy.source == "proxy_url") return "proxy_url in " + config_file().string();
  if (proxy.source.find("WinHTTP") != std::string::npos) {
    return "the machine's WinHTTP proxy (netsh winhttp show proxy)";
  }
  return proxy.source + " in this environment";
}

// " through the proxy <shown> (<source>)" or " directly (no proxy applies)".
std::string route_of(const std::optional<ProxyChoice>& proxy) {
  // Both texts start with a space so that they can be appended to a sentence; cmd_doctor drops it
  // with substr(1) where the route stands in parentheses.
  return proxy ? " through the proxy " + proxy->shown() + " (" + proxy->source + ")"
               : std::string(" directly (no proxy applies)");
}

// The proxy for a host, and whether the proxy setting could be used at all.
struct ProxyLookup {
  // Tells a broken setting apart from no proxy: both leave `proxy` empty, but only the second
  // allows a direct connection. Callers must look at this first, or they would test a route the
  // setting does not ask for.
  bool usable = true;
  std::optional<ProxyChoice> proxy;
};

// The proxy for `host`; a proxy setting that cannot be used fails the check.
ProxyLookup proxy_lookup(Report& report, const std::string& host) {
  try {
    // Chosen anew for each host, so the API server and the broker may be reached by different
    // routes.
    return {true, choose_proxy(host)};
  } catch (const std::exception& error) {
    report.fail(std::string("Proxy setting unusable: ") + error.what(),
                "correct proxy_url in " + config_file().string() +
                    " or the proxy variables (http://host:port or socks5://host:port)");
    return {false, std::nullopt};
  }
}

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  // The separator goes in front of an item once there is text before it: "a" and "b" with ", "
  // give "a, b", and a single item stays as it is.
  for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

// Name look-up and TCP for one server; true when both worked.
bool check_reachable(Report& report, const std::string& what, const std::string& host, int port,
                     std::chrono::milliseconds timeout, const std::string& where_set) {
  try {
    report.pass(what + " " + host + " resolves: " + joined(resolve_host(host), ", "));
  } catch (const std::exception& error) {
    report.fail(what + " " + host + " does not resolve: " + error.what(),
                "check " + where_set + " and this machine's DNS settings");
    return false;
  }
  try {
    // Opened only to see the port accept and closed at once; the TLS checks that follow make
    // connections of their own.
    close_socket(connect_tcp(host, port, timeout));
    report.pass(what + " accepts TCP on port " + std::to_string(port));
  } catch (const std::exception& error) {
    report.fail(
        what + " refuses TCP: " + error.what(),
        "check that the server runs and that firewalls and proxies let this machine reach " + host +
            ":" + std::to_string(port));
    return false;
  }
  return true;
}

// The mutual-TLS handshake with the broker, with the session's own TLS context. Empty when it
// worked, otherwise why not.
std::string broker_handshake(const QuorvinConfig& config, const std::optional<ProxyChoice>& proxy,
                             std::chrono::milliseconds timeout) {
  // Handed to the context's construction and read again once the handshake has failed, so it has
  // to live as long as the context does; declaring it first ensures that.
  mqtt::HandshakeReport handshake;
  const auto context =
      mqtt::build_ssl_context(config.mqtt_cert_path, config.mqtt_key_path, config.mqtt_ca_path,
                              config.mqtt_endpoint, handshake);
  const int port = static_cast<int>(config.mqtt_port);
  // Either way the result is a connected socket that this function must close. Failures up to this
  // point leave as exceptions, which cmd_doctor turns into the same kind of text as the returned
  // reasons.
  const int socket = proxy ? mqtt::open_tunnel(*proxy, config.mqtt_endpoint, port, timeout)
                           : connect_tcp(config.mqtt_endpoint, port, timeout);
  // Closes the socket on every return below. SSL_set_fd does not make the SSL object its owner,
  // and `ssl`, declared later, is freed before the socket closes.
  struct Closer {
    int socket;
    ~Closer() { close_socket(socket); }
  } closer{socket};
  SslPtr ssl(SSL_new(context.get()));
  if (!ssl || SSL_set_fd(ssl.get(), socket) != 1) return mqtt::openssl_reasons();
  // Sends the endpoint as the TLS server name, by which a server holding several certificates
  // picks the matching one.
  SSL_set_tlsext_host_name(ssl.get(), config.mqtt_endpoint.c_str());
  if (SSL_connect(ssl.get()) != 1) {
    // The reason recorded during the handshake comes first; OpenSSL's own error queue is the
    // fallback when none was recorded.
    const std::string kept = handshake.failure();
    return kept.empty() ? mqtt::openssl_reasons() : kept;
  }
  // Under TLS 1.3 the broker judges the client's certificate after the client has finished the
  // handshake: a refusal comes as an alert on the first read. A broker that took the
  // certificate waits for the MQTT CONNECT, which never comes, so the read runs into its bound.
  set_receive_timeout(socket, std::chrono::milliseconds(1500));
  char byte = 0;
  const int read = SSL_read(ssl.get(), &byte, 1);
  // Application data from the broker can only follow a handshake it accepted.
  if (read > 0) return "";
  const int error = SSL_get_error(ssl.get(), read);
  if (error == SSL_ERROR_SSL)
    return "the broker refused the device certificate: " + mqtt::openssl_reasons();
  if (error == SSL_ERROR_ZERO_RETURN) return "the broker closed the connection after the handshake";
  // A read that ran into its bound ends here and means success, so anything it left in the error
  // queue is dropped.
  ERR_clear_error();
  return "";
}

}  // namespace

// Runs the checks in a fixed order, as later ones build on earlier ones: `loaded` gates everything
// after the update key, `enrolled` the certificate and broker checks, and `server_time` the clock
// check. A failed check prints its line and the run goes on, so one call shows as many problems as
// can be found.
int cmd_doctor(std::ostream& out, const DoctorSeams& seams) {
  Report report(out);
  // One clock for the certificate's validity and the comparison with the API server, so a shifted
  // test clock moves both.
  const auto now = [&] {
    return seams.now ? seams.now() : static_cast<std::int64_t>(std::time(nullptr));
  };
  const std::string after_config = "the configuration did not load";

  // 1. The configuration.
  QuorvinConfig config;
  bool loaded = false;
  // Passing an error_code keeps exists() from throwing, which would end the report before its
  // first line.
  std::error_code missing;
  if (!std::filesystem::exists(config_file(), missing)) {
    report.fail("Configuration: no file at " + config_file().string(),
                "run `sudo quorvin install` to set the agent up");
  } else {
    try {
      config = QuorvinConfig::load();
      loaded = true;
      // The checks go through the proxy the agent would take.
      set_configured_proxy_url(config.proxy_url);
      report.pass("Configuration loads: " + config_file().string());
    } catch (const std::exception& error) {
      report.fail(std::string("Configuration does not load: ") + error.what(),
                  "correct or remove the file, then run `sudo quorvin install`");
    }
  }

  // 2. Permissions.
  const auto problems = permission_problems(config);
  if (problems.empty()) {
    report.pass(std::string("Permissions: ") + PERMISSIONS_CHECKED);
  } else {
    report.fail("Permissions: " + joined(problems, "; "), PERMISSIONS_FIX);
  }

  // The update signing key: once a signed manifest was taken, losing the key stops updates.
  try {
    // Both answers pass, since having no pinned key is a valid state; only an exception makes this
    // check fail.
    report.pass(read_manifest_trust(data_dir())
                    ? "Update signing key: update manifests must carry its signature"
                    : "Update signing key: none pinned, update manifests are taken unsigned");
  } catch (const std::exception& error) {
    report.fail(std::string("Update signing key: ") + error.what() + "; every update is refused",
                "put the platform's update signing key back at " +
                    (data_dir() / UPDATE_SIGNING_KEY_FILE).string());
  }

  if (!loaded) {
    for (const char* what :
         {"Device id", "Enrolment", "API server", "Broker", "Clock", "Service"}) {
      report.skip(what, after_config);
    }
    // The failed configuration check has already decided the result, so the status is given
    // directly.
    return 1;
  }

  // 3. The device id.
  std::string device_id = config.device_id;
  if (device_id.empty()) {
    try {
      // The configuration may lack the id while it is stored elsewhere. An exception here leaves
      // the id empty, and the check below reports it as not stored.
      device_id = stored_device_id();
    } catch (const std::exception&) {
    }
  }
  if (device_id.empty()) {
    report.fail("Device id: none stored",
                "run `sudo quorvin install` (or start the agent once): it makes one");
  } else {
    report.pass("Device id: " + device_id);
  }

  // 4. Enrolment material.
  bool enrolled = !config.mqtt_endpoint.empty();
  std::string absent;
  for (const std::string* path :
       {&config.mqtt_cert_path, &config.mqtt_key_path, &config.mqtt_ca_path}) {
    std::error_code error;
    if (path->empty() || !std::filesystem::is_regular_file(*path, error)) {
      // Collects every absent file in one line: an unset certificate path and a missing CA file
      // read "(path not set), " followed by the CA file's path.
      absent +=
          (absent.empty() ? "" : ", ") + (path->empty() ? std::string("(path not set)") : *path);
    }
  }
  if (!enrolled || !absent.empty()) {
    report.fail("Enrolment material missing: " +
                    (enrolled ? absent : std::string("no MQTT endpoint stored")),
                "run `sudo quorvin install` with the platform's install key; the agent's log "
                "says why enrolment failed");
    // This is the broker's only line when not enrolled; its own section further down is then
    // passed over.
    for (const char* what : {"Certificate", "Broker"}) report.skip(what, "not enrolled");
    enrolled = false;
  } else {
    report.pass("Enrolment material present: " + config.mqtt_cert_path + ", " +
                config.mqtt_key_path + ", " + config.mqtt_ca_path);
  }

  const std::string enrol_again =
      "enrol anew: remove the data folder's mqtt/ folder and run `sudo quorvin install`";
  if (enrolled) {
    const CertsPtr chain = read_certificates(config.mqtt_cert_path);
    const KeyPtr key = read_key(config.mqtt_key_path);
    // The first certificate in the file is taken as the device's own, and the whole file later
    // serves as the source of intermediates. The pointer is borrowed from `chain` and must not be
    // freed.
    X509* cert = sk_X509_num(chain.get()) > 0 ? sk_X509_value(chain.get(), 0) : nullptr;
    if (!cert || !key) {
      report.fail(std::string("Certificate: ") + (cert ? "the key" : "the certificate") +
                      " does not load as PEM",
                  enrol_again);
    } else {
      // A mismatch does not end the section: validity and chain are judged on their own, so
      // several faults show in one run.
      if (X509_check_private_key(cert, key.get()) == 1) {
        report.pass("Certificate matches its key");
      } else {
        ERR_clear_error();
        report.fail("Certificate does not match its key " + config.mqtt_key_path, enrol_again);
      }
      time_t at = static_cast<time_t>(now());
      const ASN1_TIME* not_before = X509_get0_notBefore(cert);
      const ASN1_TIME* not_after = X509_get0_notAfter(cert);
      // X509_cmp_time is positive when the certificate's time lies after `at` and negative when it
      // is at or before it, so a certificate counts as expired from the very second of its end.
      if (X509_cmp_time(not_before, &at) > 0) {
        report.fail("Certificate not valid before " + asn1_time_text(not_before),
                    "check this machine's clock and time zone");
      } else if (X509_cmp_time(not_after, &at) < 0) {
        report.fail("Certificate expired on " + asn1_time_text(not_after),
                    "the agent enrols again by itself with its install key (see its log: "
                    "\"Enrolment again\"); without one, set install_key in config.json");
      } else {
        std::unique_ptr<ASN1_TIME, Freer<ASN1_TIME, ASN1_TIME_free>> then(
            ASN1_TIME_set(nullptr, at));
        int days = 0, seconds = 0;
        // Splits the remaining time into whole days and left-over seconds, of which only the days
        // are shown: 36 hours left read "1 days left", 12 hours "0 days left".
        ASN1_TIME_diff(&days, &seconds, then.get(), not_after);
        const std::string validity = "Certificate valid until " + asn1_time_text(not_after) + ": " +
                                     std::to_string(days) + " days left";
        // A certificate still valid can fail here. The message speaks of less than a tenth of the
        // validity without testing it, relying on failed_renewal to return a record only then.
        // Without facts on record the certificate passes on its dates.
        const auto facts = identity::certificate_on_record(config);
        const auto failed =
            facts ? identity::failed_renewal(*facts, static_cast<std::int64_t>(at)) : std::nullopt;
        if (failed) {
          // The kind of the failed attempt picks the advice: enrolling again depends on the
          // install key, a renewal on the API host's answer.
          const bool enrolment = failed->kind == "enrolment_again";
          report.fail(validity + ", less than a tenth of its validity, and " +
                          (enrolment ? "enrolling again" : "its last renewal") + " failed (" +
                          utc_text(std::chrono::sys_seconds{std::chrono::seconds{failed->at}}) +
                          ": " + failed->reason + ")",
                      enrolment
                          ? "the agent enrols again with its install key at the heartbeat's pace "
                            "(see its log: \"Enrolment again\"): set a valid install_key in "
                            "config.json"
                          : "see the agent's log (\"Certificate renewal\"): the API host must "
                            "answer /.well-known/est/simplereenroll; the agent renews by itself "
                            "once it does");
        } else {
          report.pass(validity);
        }
      }
      // The chain alone: time is the check above.
      const CertsPtr anchors = read_certificates(config.mqtt_ca_path);
      StorePtr store(X509_STORE_new());
      for (int i = 0; i < sk_X509_num(anchors.get()); ++i) {
        // The store takes its own reference to each certificate, so `anchors` still frees its
        // share.
        X509_STORE_add_cert(store.get(), sk_X509_value(anchors.get(), i));
      }
      StoreCtxPtr context(X509_STORE_CTX_new());
      // The context borrows the store, the certificate and the chain; all are declared before it
      // and so outlive it. The flag and the purpose are set after this call because it sets up the
      // context's parameters afresh.
      X509_STORE_CTX_init(context.get(), store.get(), cert, chain.get());
      X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_NO_CHECK_TIME);
      // Requires a chain fit for a TLS client, the role the device certificate plays towards the
      // broker.
      X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_CLIENT);
      if (sk_X509_num(anchors.get()) > 0 && X509_verify_cert(context.get()) == 1) {
        report.pass("Certificate chains to the CA in " + config.mqtt_ca_path);
      } else {
        // An empty CA file gets a reason of its own, since verification was not run and the
        // context holds no error to explain it.
        const std::string why =
            sk_X509_num(anchors.get()) == 0
                ? std::string("no certificate in the CA file")
                : X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
        ERR_clear_error();
        report.fail("Certificate does not chain to the CA in " + config.mqtt_ca_path + ": " + why,
                    enrol_again);
      }
    }
  }

  // 5. The API server: name, TCP, a verified TLS handshake (any HTTP answer), its clock.
  std::optional<std::int64_t> server_time;
  std::int64_t asked_at = 0;
  // A bad URL, an unusable proxy setting and an unreachable server each print their own line and
  // end this section. With a proxy, the proxy's name and port are tested instead of the API
  // host's, as that is the connection this machine makes itself.
  const auto api = https_host(config.api_url);
  if (!api) {
    report.fail("API URL is not an https URL with a host: " + config.api_url,
                "set api_url in " + config_file().string() + " (or run `sudo quorvin install`)");
  } else if (const ProxyLookup lookup = proxy_lookup(report, api->first);
             lookup.usable &&
             (lookup.proxy
                  ? check_reachable(report, "API proxy", lookup.proxy->host, lookup.proxy->port,
                                    seams.timeout, where_set(*lookup.proxy))
                  : check_reachable(report, "API host", api->first, api->second, seams.timeout,
                                    "api_url in " + config_file().string()))) {
    const std::string route = route_of(lookup.proxy);
    try {
      HttpOptions options;
      options.https_only = true;
      // The cast drops fractions: 1500 ms become 1 s and 400 ms would become 0, which the next
      // line raises to 1 s.
      options.wait_timeout = std::chrono::duration_cast<std::chrono::seconds>(seams.timeout);
      if (options.wait_timeout.count() < 1) options.wait_timeout = std::chrono::seconds(1);
      // Taken just before the request, so the time until the server stamps its answer counts as
      // this clock lagging: with equal clocks, a delay of 2 s reads as about 2 s behind, little
      // against the limit.
      asked_at = now();
      const HttpResponse response = http_get(config.api_url, options);
      server_time = parse_http_date(response.date);
      report.pass("API server's certificate verifies (TLS handshake with " + api->first + route +
                  ")");
    } catch (const std::exception& error) {
      report.fail(std::string("API server's TLS handshake failed: ") + error.what() + " (" +
                      route.substr(1) + ")",
                  "the server's certificate must verify against this machine's trust store: add "
                  "a private CA there");
    }
  }

  // 6. The broker: name, TCP, mutual TLS with the device certificate (through the proxy the
  // session would take: its name and TCP, then the tunnel).
  if (enrolled) {
    const ProxyLookup lookup = proxy_lookup(report, config.mqtt_endpoint);
    const std::optional<ProxyChoice>& proxy = lookup.proxy;
    if (lookup.usable &&
        (proxy ? check_reachable(report, "Broker proxy", proxy->host, proxy->port, seams.timeout,
                                 where_set(*proxy))
               : check_reachable(report, "Broker", config.mqtt_endpoint,
                                 static_cast<int>(config.mqtt_port), seams.timeout,
                                 "the enrolment's endpoint (run `sudo quorvin install` to enrol "
                                 "again)"))) {
      std::string why;
      try {
        // Reasons come back as text or as an exception; both end up in `why`, where empty means
        // that the broker accepted.
        why = broker_handshake(config, proxy, seams.timeout);
      } catch (const std::exception& error) {
        why = error.what();
      }
      if (why.empty()) {
        report.pass("Broker accepts the device certificate (mutual TLS)" +
                    (proxy ? route_of(proxy) : std::string()));
      } else {
        report.fail("Broker's mutual-TLS handshake failed: " + why, enrol_again);
      }
    }
  }

  // 7. The clock against the API server's.
  if (!server_time) {
    report.skip("Clock", "no Date from the API server");
  } else {
    // Positive when this machine is ahead. With asked_at 1000 and a server time of 1400 the skew
    // is -400, shown as "400 s behind" and failed; a difference of exactly 300 still passes.
    const std::int64_t skew = asked_at - *server_time;
    const std::int64_t size = skew < 0 ? -skew : skew;
    const std::string text = std::to_string(size) + " s " + (skew < 0 ? "behind" : "ahead of");
    if (size <= CLOCK_SKEW_LIMIT_SECONDS) {
      report.pass("Clock: " + text + " the API server's");
    } else {
      report.fail("Clock: " + text + " the API server's (more than " +
                      std::to_string(CLOCK_SKEW_LIMIT_SECONDS) + " s)",
                  "synchronise this machine's clock (NTP: timedatectl set-ntp true, or the "
                  "system's time settings)");
    }
  }

  // 8. The service.
  const ServiceState service = service_state();
  // Tested before `running`, because a disabled service that runs now would pass as healthy and
  // yet not come back after the next boot.
  if (service.installed && service.disabled) {
    report.fail("Service installed but not started at boot: " + service.detail,
                "systemctl enable --now " + std::string(SERVICE_NAME));
  } else if (service.installed && service.running) {
    report.pass("Service installed and running: " + service.detail);
  } else if (service.installed) {
    report.fail("Service installed but not running: " + service.detail,
                "start it (systemctl start orlimo-quorvin, launchctl load, or services.msc) and "
                "read its log");
  } else {
    report.fail("Service not installed: " + service.detail, "run `sudo quorvin install`");
  }
  return report.ok() ? 0 : 1;
}

}  // namespace quorvin
