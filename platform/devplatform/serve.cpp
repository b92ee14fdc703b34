/*
 * Brings up the development platform and keeps it running until a signal or a broker failure ends
 * it. Keys and certificates are prepared first, then the MQTT broker starts, then the HTTPS server
 * that answers enrolment, manifest, artefact and EST calls on its own threads. The route handlers
 * hold references to locals of serve(), so the server has to be stopped and its thread joined
 * before that function returns. The broker is started and stopped by the main thread; a handler
 * that needs a restart raises SIGHUP and waits on BrokerRestarts. The run info file appears once
 * HTTPS is running and goes first at shutdown.
 */
#include "devplatform/serve.hpp"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "devplatform/broker.hpp"
#include "devplatform/enrolment.hpp"
#include "devplatform/est.hpp"
#include "devplatform/log.hpp"
#include "devplatform/pki.hpp"
#include "devplatform/registry.hpp"
#include "devplatform/releases.hpp"
#include "devplatform/signing.hpp"
#include "devplatform/state.hpp"
#include "quorvin/os/files.hpp"

namespace orlimo::devplatform {

namespace fs = std::filesystem;

namespace {

std::string url_host(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

void send_json(httplib::Response& res, const HttpAnswer& answer) {
  res.status = answer.status;
  res.set_content(quorvin::to_wire_json(answer.body), "application/json");
}

// Prepares the state folder: install key, CA, server and console certificates.
CertificateAuthority prepare_state(const StateLayout& state, const ServeOptions& options) {
  quorvin::make_dirs(state.root, 0700);
  // A key given in the options replaces the stored one at each start. Without one, an existing key
  // is kept, and a random key is made only when the file is missing.
  if (options.install_key) {
    if (options.install_key->empty()) throw std::runtime_error("the install key must not be empty");
    write_install_key(state, *options.install_key);
    log_line("Install key set in " + state.install_key().string());
  } else if (!fs::exists(state.install_key())) {
    write_install_key(state, random_hex(16));
    log_line("Install key generated in " + state.install_key().string());
  }

  // Has to be read before load_or_create(), after which the certificate exists in both cases.
  const bool new_ca = !fs::exists(state.ca_cert());
  CertificateAuthority ca = CertificateAuthority::load_or_create(state.ca_dir());
  if (new_ca) log_line("Local CA created: " + state.ca_cert().string());

  std::vector<std::string> names, addresses = {"127.0.0.1", "::1"};
  for (const std::string& host : {options.hostname, options.listen}) {
    if (is_ip_literal(host)) {
      // The wildcard addresses say where to bind and are not addresses a client checks a
      // certificate against.
      if (host != "0.0.0.0" && host != "::" &&
          std::find(addresses.begin(), addresses.end(), host) == addresses.end()) {
        addresses.push_back(host);
      }
    } else if (host == options.hostname) {
      names.push_back(host);
    }
  }
  if (std::find(names.begin(), names.end(), "localhost") == names.end()) {
    names.push_back("localhost");
  }
  // Issued anew at each start, so a changed hostname or listen address takes effect, while the CA
  // that clients trust is loaded again and stays the same.
  const IssuedCert server = ca.issue_server(names, addresses);
  quorvin::make_dirs(state.server_cert().parent_path(), 0700);
  quorvin::write_file_atomic(state.server_key(), server.key_pem, 0600);
  quorvin::write_file_atomic(state.server_cert(), server.cert_pem, 0644);

  const IssuedCert console = ca.issue_client(kConsoleIdentity);
  quorvin::make_dirs(state.console_cert().parent_path(), 0700);
  quorvin::write_file_atomic(state.console_key(), console.key_pem, 0600);
  quorvin::write_file_atomic(state.console_cert(), console.cert_pem, 0644);
  quorvin::make_dirs(state.releases_dir(), 0755);
  return ca;
}

// Broker restarts asked for by HTTPS calls and done by the main thread. A caller counts its
// request before it raises SIGHUP; the main thread reads the count before it starts the broker,
// so a restart that covers a request began after the request's changes were written.
struct BrokerRestarts {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t requested = 0;
  // The highest request count covered by a successful restart. A caller is served once this
  // reaches the number it drew from `requested`.
  std::uint64_t completed = 0;
  bool stopping = false;

  // From any thread: waits up to 30 s for a restart that began after this call.
  bool request() {
    std::unique_lock hold(mutex);
    // Pending SIGHUPs merge into one, so the count, not the signal, tells callers apart. If two
    // callers draw 1 and 2 before the main thread reads the count, one restart covers both; if it
    // read 1, the second caller's signal brings another restart.
    const std::uint64_t target = ++requested;
    hold.unlock();
    ::kill(::getpid(), SIGHUP);
    hold.lock();
    // The condition is tested before sleeping, so a restart that finished while the lock was free
    // is not missed. The main thread must not call this, as it is the one that completes restarts.
    changed.wait_for(hold, std::chrono::seconds(30),
                     [&] { return completed >= target || stopping; });
    return completed >= target;
  }
  std::uint64_t pending() {
    std::lock_guard hold(mutex);
    return requested;
  }
  void finished(std::uint64_t covered, bool ok) {
    std::lock_guard hold(mutex);
    // The maximum keeps `completed` from going back, which lets stop() pass 0.
    if (ok) completed = std::max(completed, covered);
    // Once set, this stays set: current waiters wake, and later ones return without waiting out
    // the 30 s.
    stopping = stopping || !ok;
    changed.notify_all();
  }
  void stop() { finished(0, false); }
};

}  // namespace

// Returns 0 after SIGINT or SIGTERM, and 1 when the broker fails to restart or exits by itself.
int serve(const ServeOptions& options) {
  const StateLayout state{fs::absolute(options.state)};
  std::error_code ignored;
  // A file left by a run that ended abruptly would announce a platform that is not ready yet.
  fs::remove(state.run_info(), ignored);
  CertificateAuthority ca = prepare_state(state, options);
  const bool new_key = !fs::exists(state.update_key());
  const UpdateSigner signer =
      UpdateSigner::load_or_create(state.update_key(), state.update_public_key());
  if (new_key) log_line("Update signing key created: " + state.update_key().string());

  // Signals are taken by the main thread only; every thread started from here inherits the
  // blocked set.
  sigset_t signals;
  sigemptyset(&signals);
  // sigtimedwait() below needs these signals blocked. SIGCHLD is among them so that the end of the
  // broker process can wake the loop before its timeout.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&signals, sig);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // Before the broker: it is given the revocation list this writes.
  DeviceRegistry registry(state, ca, options.certificate_lifetime);
  registry.open();

  Broker broker(state, {options.listen, options.mqtt_port, options.mosquitto});
  broker.start();

  httplib::SSLServer server(state.server_cert().c_str(), state.server_key().c_str());
  if (!server.is_valid()) throw std::runtime_error("cannot set up the HTTPS server's TLS");
  request_client_certificates(server.ssl_context(), state.ca_cert().string());
  int api_port = options.api_port;
  // Binding is separate from listening because the real port must be known before the URLs are
  // built: with port 0 the system picks one.
  if (api_port == 0) {
    api_port = server.bind_to_any_port(options.listen);
    if (api_port <= 0) throw std::runtime_error("cannot bind the HTTPS port on " + options.listen);
  } else if (!server.bind_to_port(options.listen.c_str(), api_port)) {
    throw std::runtime_error("cannot bind " + options.listen + ":" + std::to_string(api_port));
  }
  // Uses the hostname, which the server certificate covers, and not the listen address, which may
  // be a wildcard such as 0.0.0.0.
  const std::string api_url =
      "https://" + url_host(options.hostname) + ":" + std::to_string(api_port);
  const std::string manifest_base = api_url + "/downloads/quorvin";

  Enrolment enrolment(state, ca, registry, options.hostname, options.mqtt_port);
  EstService est(state, registry);
  BrokerRestarts restarts;
  ReleaseStore releases(state.releases_dir(), manifest_base);

  // Limits a request body to 1,048,576 bytes (1 MiB).
  server.set_payload_max_length(1 << 20);
  // Every answer carries the server's clock, as an origin server's should (the agent's doctor
  // compares the machine's clock with it).
  server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // Handlers run on several threads, so the variant with a caller-owned result is used. The text
    // takes 29 characters and a null, within the 40 bytes.
    gmtime_r(&now, &utc);
    char date[40];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    res.set_header("Date", date);
  });
  server.Post("/api/v1/quorvin/register", [&](const httplib::Request& req, httplib::Response& res) {
    try {
      send_json(res, enrolment.register_device(req.body));
    } catch (const std::exception& e) {
      log_line(std::string("Enrolment failed: ") + e.what());
      send_json(res, {500, {{"error", "internal error"}}});
    }
  });
  // A manifest signed by hand (scripts/platform sign) is served as it is, with its signature;
  // otherwise the manifest made from the release folders, signed here.
  SignedManifests signed_manifests(signer, options.manifest_validity);
  auto serve_manifest = [&](const std::string& channel, bool signature, httplib::Response& res) {
    const fs::path by_hand = state.releases_dir() / channel / "manifest.json";
    // The name is checked first, so a channel such as ".." does not reach the file system in this
    // branch.
    if (is_safe_name(channel) && fs::exists(by_hand)) {
      const fs::path file = signature ? fs::path(by_hand.string() + ".sig") : by_hand;
      // No fallback to the platform's own signer here: its signature would cover other bytes than
      // the manifest signed by hand.
      if (!fs::exists(file)) {
        send_json(res, {404, {{"error", "no signature for this manifest"}}});
        return;
      }
      res.set_content(quorvin::read_file(file), signature ? "text/plain" : "application/json");
      return;
    }
    const auto manifest = releases.manifest(channel);
    if (!manifest) {
      send_json(res, {404, {{"error", "no releases in this channel"}}});
      return;
    }
    const auto served = signed_manifests.get(channel, *manifest);
    if (signature) {
      res.set_content(served.signature, "text/plain");
    } else {
      res.set_content(served.body, "application/json");
    }
  };
  for (const bool signature : {false, true}) {
    const std::string pattern =
        std::string(R"(/downloads/quorvin/([^/]+)/manifest\.json)") + (signature ? R"(\.sig)" : "");
    // `signature` is captured by value because the loop variable is gone by the time a request
    // arrives.
    server.Get(pattern, [&, signature](const httplib::Request& req, httplib::Response& res) {
      try {
        serve_manifest(req.matches[1], signature, res);
      } catch (const std::exception& e) {
        log_line(std::string("Manifest failed: ") + e.what());
        send_json(res, {500, {{"error", e.what()}}});
      }
    });
  }
  server.Get(R"(/downloads/quorvin/([^/]+)/([^/]+)/([^/]+))", [&](const httplib::Request& req,
                                                                  httplib::Response& res) {
    const auto path = releases.artifact_path(req.matches[1], req.matches[2], req.matches[3]);
    std::error_code error;
    // With the error code, a file that vanishes after the lookup gives a 404 instead of an
    // exception.
    const auto size = path ? fs::file_size(*path, error) : 0;
    if (!path || error) {
      send_json(res, {404, {{"error", "no such artefact"}}});
      return;
    }
    // The provider below runs after this handler has returned and must be copyable, which a stream
    // is not; the shared pointer keeps the file open until the transfer ends.
    auto file = std::make_shared<std::ifstream>(*path, std::ios::binary);
    const std::size_t rate = options.artifact_bytes_per_second;
    res.set_content_provider(
        size, "application/octet-stream",
        [file, rate](size_t offset, size_t length, httplib::DataSink& sink) {
          char buffer[65536];
          // At a limited rate, a tenth of a second's share at a time.
          const size_t piece =
              rate == 0 ? sizeof buffer : std::clamp<size_t>(rate / 10, 1, sizeof buffer);
          if (rate != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
          file->seekg(static_cast<std::streamoff>(offset));
          file->read(buffer, static_cast<std::streamsize>(std::min(length, piece)));
          // Nothing read means the file became shorter than the size already announced, so the
          // transfer is broken off.
          if (file->gcount() <= 0) return false;
          // A client that went away ends the transfer.
          return sink.write(buffer, static_cast<size_t>(file->gcount()));
        });
  });
  add_est_routes(server, est, registry, [&restarts] { return restarts.request(); });
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    log_line("HTTPS " + req.method + " " + req.path + " -> " + std::to_string(res.status));
  });

  // Started after the signals were blocked, so it and its workers inherit the mask. The wait that
  // follows keeps the run info from being published before requests are accepted.
  std::thread http_thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  quorvin::Json info = quorvin::Json::object();
  info["pid"] = ::getpid();
  info["api_url"] = api_url;
  info["manifest_base_url"] = manifest_base;
  info["mqtt_endpoint"] = options.hostname;
  info["mqtt_port"] = options.mqtt_port;
  info["listen"] = options.listen;
  info["ca_cert"] = state.ca_cert().string();
  info["install_key_file"] = state.install_key().string();
  info["update_signing_key"] = state.update_public_key().string();
  info["console_cert"] = state.console_cert().string();
  info["console_key"] = state.console_key().string();
  info["crl"] = state.crl().string();
  info["certificate_lifetime_seconds"] = options.certificate_lifetime.count();
  quorvin::make_dirs(state.run_info().parent_path(), 0755);
  // Written atomically, so a reader that polls for the file does not see half of it. It holds the
  // paths of the keys, not the keys.
  quorvin::write_file_atomic(state.run_info(), quorvin::to_indented_json(info) + "\n", 0644);
  log_line("Platform ready: API " + api_url + ", MQTT " + options.hostname + ":" +
           std::to_string(options.mqtt_port) + ", CA " + state.ca_cert().string());

  int result = 0;
  for (;;) {
    // A timeout or SIGCHLD matches no signal case and falls through to the broker check, which
    // therefore runs about once a second even without a signal.
    timespec wait{1, 0};
    const int sig = sigtimedwait(&signals, nullptr, &wait);
    if (sig == SIGINT || sig == SIGTERM) {
      log_line(std::string("Stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
      break;
    }
    if (sig == SIGHUP) {
      log_line("Restarting the broker on SIGHUP");
      // A SIGHUP sent from outside leaves the count as it was, and the restart is done all the
      // same.
      const std::uint64_t covered = restarts.pending();
      broker.stop();
      try {
        broker.start();
      } catch (const std::exception& e) {
        log_line(std::string("Broker restart failed: ") + e.what());
        // The waiting callers are not told here; restarts.stop() below wakes them and their
        // request() returns false.
        result = 1;
        break;
      }
      restarts.finished(covered, true);
    }
    int status = 0;
    if (broker.exited(status)) {
      log_line("The broker exited unexpectedly (wait status " + std::to_string(status) +
               "); stopping");
      result = 1;
      break;
    }
  }
  fs::remove(state.run_info(), ignored);
  // Must come before the server is stopped: a handler still waiting in request() would otherwise
  // hold up the join for up to 30 s.
  restarts.stop();
  server.stop();
  http_thread.join();
  broker.stop();
  log_line("Platform stopped");
  return result;
}

}  // namespace orlimo::devplatform
