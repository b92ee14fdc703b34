// `quorvin doctor` in-process against a local HTTPS server, a real mutual-TLS broker, a test PKI
// made with OpenSSL for the run and a stand-in systemctl; each check made to fail on purpose.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

#include "quorvin/cli/doctor.hpp"
#include "quorvin/identity/attempt_record.hpp"
#include "quorvin/os/files.hpp"
#include "quorvin/service/service.hpp"
#include "quorvin/update/signature.hpp"
#include "support/broker.hpp"
#include "support/environment.hpp"
#include "support/https_server.hpp"
#include "support/tcp_proxy.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

using test_support::ScopedEnvironment;
using test_support::slurp;
using test_support::spit;

// Builds the fixed form of an HTTP Date header, always in GMT: time 0 gives "Thu, 01 Jan 1970
// 00:00:00 GMT". Those 29 characters and the terminating null fit well within the 40 bytes.
std::string http_date(std::time_t at) {
  std::tm utc{};
  gmtime_r(&at, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// 3,400 days on: the test PKI's ten-year client certificate has less than a tenth left.
constexpr std::int64_t kNearItsEnd = std::int64_t{3400} * 86400;

// What one run of the command returned and printed. The search is for a substring, so an
// expectation can stop before a path, port or date that changes from run to run.
struct Outcome {
  int status;
  std::string text;
  bool has(const std::string& part) const { return text.find(part) != std::string::npos; }
};

// Members are initialised in the order they are declared, so `pki` must stay ahead of `broker`,
// which is built from it. SetUp then writes a healthy installation to disk, a test damages one
// part of it, and doctor() runs the command over the result.
class DoctorTest : public ::testing::Test {
 public:  // the failure cases below reach in through a reference
  test_support::TempDataDir data;
  test_support::TestPki pki;
  test_support::Broker broker{pki};
  test_support::TrustedHttpsServer api;
  test_support::TempDir system;  // the service manager's files and the stand-in systemctl
  // Read when the fixture is built, before SetUp changes PATH. Each further SetUp therefore
  // prepends to the original value rather than to its own earlier result, and TearDown can put the
  // original back.
  std::string saved_path = std::getenv("PATH");
  // One fixed instant serves both as the server's Date and as the base of the command's clock. The
  // difference between them is then exactly the offset given to doctor(), however long the test
  // takes.
  std::time_t started = std::time(nullptr);
  QuorvinConfig config;

  // The table-driven test calls this again before each case, so each step has to work over what an
  // earlier call left behind: directories that exist, files to overwrite, a configuration already
  // saved.
  void SetUp() override {
    // The healthy run passes with this 404, so the API checks need a completed handshake and a
    // Date, not a successful status.
    api.handle("/", [this](const test_support::RecordedRequest&) {
      auto reply = test_support::Reply::status_only(404);
      reply.headers = {{"Date", http_date(started)}};
      return reply;
    });
    const auto mqtt = data.path() / "mqtt";
    make_dirs(mqtt, 0700);
    // The modes are set outright, so the permission check starts from 0700 whatever the
    // directories had before.
    set_mode(data.path(), 0700);
    set_mode(mqtt, 0700);
    material("client.pem", "client.key", "ca.pem");
    config.device_id = "dev-1";
    config.api_url = api.url();
    config.mqtt_endpoint = "localhost";
    config.mqtt_port = broker.port();
    // The three paths stay the same throughout; cases change what the files hold through
    // material(), not the configuration that names them.
    config.mqtt_cert_path = (mqtt / "client.crt").string();
    config.mqtt_key_path = (mqtt / "client.key").string();
    config.mqtt_ca_path = (mqtt / "ca.pem").string();
    // The command is handed only a stream and its seams, never this object, so it sees the
    // configuration as saved. A test that changes a field must call save() again before doctor().
    config.save();

    // This setting outlives the fixture object, which is why TearDown resets it.
    set_service_root_for_testing(system.path());
    // On a real machine the presence of /run/systemd/system marks a system booted with systemd;
    // here the directory exists beneath the test's own root.
    std::filesystem::create_directories(system / "run/systemd/system");
    // No unit file where `quorvin install` writes one: the package's lies elsewhere, and only
    // systemd's answers count. "unit-state" holds what is-enabled answers (else "enabled").
    spit(system / "systemctl",
         "#!/bin/sh\n"
         "dir=$(dirname \"$0\")\n"
         "case \"$1\" in\n"
         "  is-enabled)\n"
         "    state=enabled; [ -e \"$dir/unit-state\" ] && state=$(cat \"$dir/unit-state\")\n"
         "    echo \"$state\"; [ \"$state\" = enabled ] ;;\n"
         "  is-active) [ -e \"$dir/stopped\" ] && { echo inactive; exit 3; }; echo active ;;\n"
         "  *) exit 1 ;;\n"
         "esac\n");
    // It must be executable for a PATH search to accept it, and being in the first directory it
    // comes before the machine's own systemctl. Two marker files steer it: with "stopped" present,
    // is-active prints inactive and exits 3; with "unit-state" holding "disabled", is-enabled
    // prints that and exits 1.
    std::filesystem::permissions(system / "systemctl", std::filesystem::perms::owner_all);
    ::setenv("PATH", (system.path().string() + ":" + saved_path).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path.c_str(), 1);
    set_service_root_for_testing({});
  }

  // The enrolment's files from the PKI's files of these names.
  void material(const std::string& cert, const std::string& key, const std::string& ca) {
    // All three files are written on each call, even when only one differs, so no certificate, key
    // or CA from an earlier case can mix with the new ones.
    const auto mqtt = data.path() / "mqtt";
    write_file_atomic(mqtt / "client.crt", slurp(pki / cert), 0600);
    write_file_atomic(mqtt / "client.key", slurp(pki / key), 0600);
    write_file_atomic(mqtt / "ca.pem", slurp(pki / ca), 0600);
  }

  // The keeper's record of its last attempt, made for the certificate of serial `serial`.
  void last_attempt(const std::string& kind, bool succeeded, const std::string& serial) {
    // 1797710400 is 2026-12-19T20:00:00Z, the time the expected failure lines print. The error
    // text stays empty for an attempt that succeeded.
    identity::save_attempt_record(
        {kind, 1797710400, succeeded, succeeded ? "" : "refused (HTTP 503): busy", serial});
  }
  // The serial comes from the PKI's client.pem, not from the installed client.crt. It identifies
  // the installed certificate only while material() was last called with "client.pem".
  std::string client_serial() const {
    return identity::certificate_facts(slurp(pki / "client.pem")).serial_hex;
  }

  // Runs the command in this process and captures its output. A positive offset puts the machine's
  // clock ahead of the server: 600 is reported as 600 s ahead, -301 as 301 s behind. The offset
  // also moves the moment at which certificate validity is judged, which is how a test brings the
  // end of a certificate nearer.
  Outcome doctor(std::int64_t clock_offset = 0) {
    DoctorSeams seams;
    seams.now = [this, clock_offset] { return static_cast<std::int64_t>(started) + clock_offset; };
    seams.timeout = std::chrono::milliseconds(3000);
    std::ostringstream out;
    const int status = cmd_doctor(out, seams);
    return {status, out.str()};
  }
};

TEST_F(DoctorTest, EverythingHoldsAgainstTheServerTheBrokerAndTheService) {
  const Outcome result = doctor();
  EXPECT_EQ(result.status, 0) << result.text;
  // Besides the status, no line may carry the failure mark, so a check that failed without
  // affecting the status would still be noticed.
  EXPECT_FALSE(result.has("✗")) << result.text;
  // Entries that end in a line break pin the line to its end; the others stop where an address,
  // port, path or date follows.
  for (const char* line :
       {"  ✓ Configuration loads: ", "  ✓ Permissions: ", "  ✓ Device id: dev-1\n",
        "  ✓ Enrolment material present: ", "  ✓ Certificate matches its key\n",
        "  ✓ Certificate valid until ", "  ✓ Certificate chains to the CA in ",
        "  ✓ API host localhost resolves: ", "  ✓ API host accepts TCP on port ",
        "  ✓ API server's certificate verifies",
        "  ✓ Broker localhost resolves: ", "  ✓ Broker accepts TCP on port ",
        "  ✓ Broker accepts the device certificate (mutual TLS)\n",
        "  ✓ Clock: 0 s ahead of the API server's\n",
        "  ✓ Service installed and running: systemd unit orlimo-quorvin.service (enabled, "
        "active)\n",
        " directly (no proxy applies))\n"}) {
    EXPECT_TRUE(result.has(line)) << line << "\n" << result.text;
  }
  // The order of the report matters as well as its content. The loop above has shown that these
  // texts are present, so no search returns npos here, which as the largest value would satisfy
  // the comparison on its right-hand side.
  EXPECT_LT(result.text.find("Configuration"), result.text.find("Permissions"));
  EXPECT_LT(result.text.find("Broker accepts the device"), result.text.find("Clock"));
  EXPECT_LT(result.text.find("Clock"), result.text.find("Service"));
  // Days left: the test PKI's certificates last ten years.
  EXPECT_TRUE(result.has(" days left\n")) << result.text;
}

// One way to break it, the line that must fail, and each fails with status 1 and a fix.
TEST_F(DoctorTest, EachCheckFailsOnPurposeWithItsFix) {
  // Each entry damages the healthy set-up through the fixture reference it receives. `line` may be
  // the start of the failing line or a later part of it, since the loop looks for the fix after
  // the next line break. An entry without an offset runs with the clocks equal.
  const struct {
    std::string name;
    std::function<void(DoctorTest&)> breaks;
    std::string line;
    std::int64_t clock_offset = 0;
  } cases[] = {
      {"wrong CA", [](DoctorTest& t) { t.material("client.pem", "client.key", "other-ca.pem"); },
       "  ✗ Certificate does not chain to the CA in "},
      {"expired",
       [](DoctorTest& t) { t.material("expired-client.pem", "expired-client.key", "ca.pem"); },
       "  ✗ Certificate expired on 2021-01-01 00:00:00 UTC\n"},
      {"key not matching", [](DoctorTest& t) { t.material("client.pem", "stray.key", "ca.pem"); },
       "  ✗ Certificate does not match its key "},
      {"certificate the broker does not take",
       [](DoctorTest& t) { t.material("other-client.pem", "other-client.key", "ca.pem"); },
       "  ✗ Broker's mutual-TLS handshake failed: the broker refused the device certificate"},
      {"broker down", [](DoctorTest& t) { t.broker.stop(); }, "  ✗ Broker refuses TCP: "},
      {"clock ahead", [](DoctorTest&) {}, "  ✗ Clock: 600 s ahead of the API server's", 600},
      // The test PKI's client certificate lasts ten years: 3,400 days on, less than a tenth.
      {"renewal failed", [](DoctorTest& t) { t.last_attempt("renewal", false, t.client_serial()); },
       " days left, less than a tenth of its validity, and its last renewal failed "
       "(2026-12-19T20:00:00Z: refused (HTTP 503): busy)\n",
       kNearItsEnd},
      {"clock behind", [](DoctorTest&) {}, "  ✗ Clock: 301 s behind the API server's", -301},
      {"secret readable by others", [](DoctorTest&) { set_mode(config_file(), 0644); },
       "has mode 0644 (others may read it)"},
      {"service stopped", [](DoctorTest& t) { spit(t.system / "stopped", ""); },
       "  ✗ Service installed but not running: "},
      {"service not installed",
       [](DoctorTest& t) {
         spit(t.system / "unit-state",
              "Failed to get unit file state for orlimo-quorvin.service: No such file or "
              "directory");
         spit(t.system / "stopped", "");
       },
       "  ✗ Service not installed: "},
      {"service not started at boot",
       [](DoctorTest& t) { spit(t.system / "unit-state", "disabled"); },
       "  ✗ Service installed but not started at boot: systemd unit orlimo-quorvin.service "
       "(disabled, active)\n"},
      {"updates folder others can write",
       [](DoctorTest&) {
         // The directories are created first and opened up afterwards: the process's umask would
         // trim a mode given at creation, whereas permissions() sets 0777 exactly.
         make_dirs(data_dir() / "updates" / "downloads");
         std::filesystem::permissions(data_dir() / "updates" / "downloads",
                                      std::filesystem::perms::all);
       },
       "/updates/downloads has mode 0777: the group or others can write it"},
      {"outbox others can write",
       [](DoctorTest&) {
         // The same two steps as for the downloads folder, on a directory directly beneath the
         // data directory.
         make_dirs(data_dir() / "outbox");
         std::filesystem::permissions(data_dir() / "outbox", std::filesystem::perms::all);
       },
       "/outbox has mode 0777: the group or others can write it"},
      {"no device id",
       [](DoctorTest& t) {
         // The id is taken away in both places, the saved configuration and the device_id file.
         t.config.device_id = "";
         t.config.save();
         // Removing a file that does not exist is no error here, so the case does not depend on
         // the file having been written.
         std::filesystem::remove(data_dir() / "device_id");
       },
       "  ✗ Device id: none stored\n"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to each failure message, as the expectations below are the same lines
    // of code for the whole table.
    SCOPED_TRACE(c.name);
    SetUp();  // a whole, healthy set-up again
    // SetUp does not start the broker, and the "broker down" case leaves it stopped; without this
    // the later cases would run with a second fault.
    if (!broker.running()) broker.start();
    std::filesystem::remove(system / "stopped");
    std::filesystem::remove(system / "unit-state");
    c.breaks(*this);
    const Outcome result = doctor(c.clock_offset);
    // The status alone cannot tell which check failed, so the expected line is looked up as well.
    EXPECT_EQ(result.status, 1) << result.text;
    const auto at = result.text.find(c.line);
    // This has to stop the test. If the line were missing, `at` would be npos, the search for the
    // line break would give npos too, and adding 1 would wrap to 0, comparing the start of the
    // report instead.
    ASSERT_NE(at, std::string::npos) << result.text;
    const auto next = result.text.find('\n', at);
    // The fix must stand on the very next line: six spaces and the five characters of "fix: " make
    // the 11 compared.
    EXPECT_EQ(result.text.substr(next + 1, 11), "      fix: ") << result.text;
  }
}

// Near its end the certificate fails only when the record says its last attempt, for this
// certificate, failed; the line says what failed and the fix fits the attempt.
TEST_F(DoctorTest, ACertificateNearItsEndFailsOnlyAfterAFailedAttempt) {
  // The certificate and the clock are the same for all entries; only the record of the last
  // attempt differs, so it alone decides between ✓ and ✗.
  const struct {
    const char* name;
    std::function<void(DoctorTest&)> record;
    const char* line;
  } cases[] = {
      {"no attempt on record", [](DoctorTest&) {}, "  ✓ Certificate valid until "},
      {"the last renewal succeeded",
       [](DoctorTest& t) { t.last_attempt("renewal", true, t.client_serial()); },
       "  ✓ Certificate valid until "},
      {"a failure for the certificate before this one",
       [](DoctorTest& t) { t.last_attempt("renewal", false, "0A1B"); },
       "  ✓ Certificate valid until "},
      {"enrolling again failed",
       [](DoctorTest& t) { t.last_attempt("enrolment_again", false, t.client_serial()); },
       ", and enrolling again failed (2026-12-19T20:00:00Z: refused (HTTP 503): busy)\n"
       "      fix: the agent enrols again with its install key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp is not repeated in this loop, so the record of the case before would otherwise still
    // be there. The first case depends on there being none.
    std::filesystem::remove(identity::attempt_record_file());
    c.record(*this);
    // Of about 3,650 days some 250 are left, below the 365 that make a tenth. The exit status is
    // not checked here, because the same shifted clock is also compared with the server's Date.
    const Outcome result = doctor(kNearItsEnd);
    EXPECT_TRUE(result.has(c.line)) << result.text;
  }
}

TEST_F(DoctorTest, AnAPIServerWithAnUntrustedCertificateFailsItsHandshake) {
  // The certificate comes from the fixture's own PKI, whose CA is configured for the broker. Trust
  // in that CA must not extend to the API server.
  test_support::HttpsServer untrusted(pki / "server.pem", pki / "server.key");  // the broker's CA
  config.api_url = untrusted.url();
  config.save();
  const Outcome result = doctor();
  EXPECT_EQ(result.status, 1);
  // The TCP check still passes, which places the failure in the handshake and not in reaching the
  // host.
  EXPECT_TRUE(result.has("  ✓ API host accepts TCP on port ")) << result.text;
  EXPECT_TRUE(result.has("  ✗ API server's TLS handshake failed: ")) << result.text;
  // The clock check takes its reference from the API server's answer, so with no answer it is
  // reported as skipped and not as a second failure.
  EXPECT_TRUE(result.has("  - Clock: skipped (no Date from the API server)\n")) << result.text;
}

// The proxy variables as the test wants them, all others cleared (empty counts as unset).
std::vector<std::pair<std::string, std::string>> proxy_environment(
    std::vector<std::pair<std::string, std::string>> wanted) {
  std::vector<std::pair<std::string, std::string>> all;
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
    all.emplace_back(name, "");
  }
  // The wanted values must come after the empty ones: the pairs are applied in order and the last
  // setting of a name wins. With only HTTPS_PROXY wanted, the result has seven pairs, and the
  // seventh replaces the first.
  all.insert(all.end(), wanted.begin(), wanted.end());
  return all;
}

TEST_F(DoctorTest, TheAPIChecksTakeTheProxyTheAgentWouldTakeAndSaySo) {
  test_support::TcpProxy proxy = test_support::TcpProxy::connect_proxy();
  // Holds no credentials, so the expected lines built from it match only if the command leaves
  // them out of the proxy's URL.
  const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
  {
    // Set for this block only; the closing brace restores the variables before the next block sets
    // its own.
    ScopedEnvironment scoped(proxy_environment({{"HTTPS_PROXY", "http://agent:hidden@" + at}}));
    const Outcome result = doctor();
    EXPECT_EQ(result.status, 0) << result.text;
    EXPECT_TRUE(result.has("  ✓ API proxy 127.0.0.1 resolves: ")) << result.text;
    EXPECT_TRUE(result.has("  ✓ API proxy accepts TCP on port " + std::to_string(proxy.port())))
        << result.text;
    EXPECT_TRUE(
        result.has("  ✓ API server's certificate verifies (TLS handshake with localhost "
                   "through the proxy http://" +
                   at + " (HTTPS_PROXY))\n"))
        << result.text;
    EXPECT_TRUE(result.has("  ✓ Clock: ")) << result.text;
    // With a proxy in use the machine need not resolve or reach the API host itself, so the lines
    // about the host give way to lines about the proxy.
    EXPECT_FALSE(result.has("API host")) << result.text;
    EXPECT_FALSE(result.has("hidden")) << result.text;  // the proxy's credentials
    // The broker's check goes through the same proxy, as the session does.
    EXPECT_TRUE(result.has("  ✓ Broker proxy 127.0.0.1 resolves: ")) << result.text;
    EXPECT_TRUE(
        result.has("  ✓ Broker accepts the device certificate (mutual TLS) through the "
                   "proxy http://" +
                   at + " (HTTPS_PROXY)\n"))
        << result.text;
    // The comparison is exact: one tunnel for the API, then one for the broker. The checks that
    // only resolve the proxy and connect to it leave no request behind.
    EXPECT_EQ(proxy.requests(),
              (std::vector<std::string>{
                  "CONNECT localhost:" + std::to_string(api.port()) + " HTTP/1.1",
                  "CONNECT localhost:" + std::to_string(broker.port()) + " HTTP/1.1"}));
  }
  {
    // NO_PROXY naming the host's domain (or the host): straight to the server.
    ScopedEnvironment scoped(proxy_environment(
        {{"https_proxy", "http://" + at}, {"no_proxy", "example.test, .localhost"}}));
    const Outcome result = doctor();
    EXPECT_EQ(result.status, 0) << result.text;
    EXPECT_TRUE(result.has("  ✓ API host localhost resolves: ")) << result.text;
    EXPECT_TRUE(result.has(" directly (no proxy applies))\n")) << result.text;
    // Still the two requests of the block above, so neither check used the proxy this time.
    EXPECT_EQ(proxy.requests().size(), 2u);
  }
  int closed_port = 0;
  {
    // The proxy lives only until the closing brace. Its port number is kept as one on which
    // nothing listens any more.
    test_support::TcpProxy gone = test_support::TcpProxy::connect_proxy();
    closed_port = gone.port();
  }
  {
    // The server is up, but the agent could not reach it through its proxy: that is the answer.
    ScopedEnvironment scoped(
        proxy_environment({{"ALL_PROXY", "http://127.0.0.1:" + std::to_string(closed_port)}}));
    const Outcome result = doctor();
    EXPECT_EQ(result.status, 1) << result.text;
    EXPECT_TRUE(result.has("  ✗ API proxy refuses TCP: ")) << result.text;
    // The advice names the proxy's address and not the API server's, as the proxy is what this
    // machine failed to reach.
    EXPECT_TRUE(
        result.has("fix: check that the server runs and that firewalls and proxies let "
                   "this machine reach 127.0.0.1:" +
                   std::to_string(closed_port)))
        << result.text;
    EXPECT_TRUE(result.has("  - Clock: skipped (no Date from the API server)\n")) << result.text;
  }
}

TEST_F(DoctorTest, AConfiguredSocksProxyCarriesBothChecksAndItsPasswordIsNeverShown) {
  // The environment names a different proxy, on port 9. The success below shows that the
  // configured proxy_url is preferred to it.
  ScopedEnvironment scoped(proxy_environment({{"HTTPS_PROXY", "http://127.0.0.1:9"}}));
  test_support::ProxyRules rules;
  rules.socks5 = true;
  rules.username = "agent";
  rules.password = "hidden-pw";
  // The proxy is asked for "localhost:<port>" by name, so the routes are keyed by that text and
  // lead to the local port of each server.
  for (const int port : {api.port(), broker.port()}) {
    rules.routes["localhost:" + std::to_string(port)] = port;
  }
  test_support::TcpProxy proxy(rules);
  const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
  config.proxy_url = "socks5://agent:hidden-pw@" + at;
  config.save();
  const Outcome result = doctor();
  EXPECT_EQ(result.status, 0) << result.text;
  for (const std::string& line :
       {std::string("  ✓ API proxy 127.0.0.1 resolves: "),
        "with localhost through the proxy socks5://" + at + " (proxy_url))\n",
        std::string("  ✓ Broker proxy 127.0.0.1 resolves: "),
        "  ✓ Broker accepts the device certificate (mutual TLS) through the proxy socks5://" + at +
            " (proxy_url)\n"}) {
    EXPECT_TRUE(result.has(line)) << line << "\n" << result.text;
  }
  EXPECT_FALSE(result.has("hidden-pw")) << result.text;
  // Both requests carry the name localhost and not an address, so resolving it is left to the
  // proxy.
  EXPECT_EQ(proxy.requests(), (std::vector<std::string>{
                                  "SOCKS5 CONNECT localhost:" + std::to_string(api.port()),
                                  "SOCKS5 CONNECT localhost:" + std::to_string(broker.port())}));

  // A proxy_url that cannot be used fails, naming why but not what it holds.
  config.proxy_url = "https://agent:hidden-pw@" + at;
  // The address and credentials are those of the running proxy, so the https scheme is the only
  // thing wrong with this setting.
  config.save();
  const Outcome unusable = doctor();
  EXPECT_EQ(unusable.status, 1);
  EXPECT_TRUE(unusable.has("  ✗ Proxy setting unusable: the proxy of proxy_url must be "))
      << unusable.text;
  // The error must not quote the rejected URL, since that would print the password in a report
  // people pass on.
  EXPECT_FALSE(unusable.has("hidden-pw")) << unusable.text;
}

TEST_F(DoctorTest, WithoutAConfigurationTheRestIsSkipped) {
  // Only the file goes; the certificate files, the broker and the servers stay as they were. The
  // checks below are skipped for want of settings, not because something else is broken.
  std::filesystem::remove(config_file());
  const Outcome result = doctor();
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.has("  ✗ Configuration: no file at " + config_file().string() +
                         "\n      fix: run `sudo quorvin install`"))
      << result.text;
  EXPECT_TRUE(result.has("  - Service: skipped (the configuration did not load)\n")) << result.text;
  EXPECT_TRUE(result.has("  - Broker: skipped (the configuration did not load)\n")) << result.text;
  EXPECT_FALSE(result.has("✓ Broker")) << result.text;
}

// Once a signed manifest was taken, a missing update key stops every update: doctor says so.
TEST_F(DoctorTest, AMissingUpdateKeyAfterASignedManifestFails) {
  EXPECT_TRUE(
      doctor().has("  ✓ Update signing key: none pinned, update manifests are taken unsigned\n"));
  // This file is the only difference between the two runs: no key is present in either. Once it
  // holds a serial, here 3 for "stable", the missing key turns from an accepted state into a
  // failure.
  spit(data.path() / UPDATE_CHANNEL_SERIALS_FILE, "{\"stable\": 3}\n");
  const Outcome result = doctor();
  EXPECT_EQ(result.status, 1);
  const std::string key = (data.path() / UPDATE_SIGNING_KEY_FILE).string();
  EXPECT_TRUE(result.has("  ✗ Update signing key: The update signing key " + key +
                         " is missing although signed manifests were accepted before; every "
                         "update is refused\n      fix: put the platform's update signing key "
                         "back at " +
                         key + "\n"))
      << result.text;
}

}  // namespace
}  // namespace quorvin
