// The agent's identity duties against a local EST server: the start's copy check, renewal at
// its moment, enrolment again after expiry or a broker's refusal, and a clock the platform
// contradicts.
#include <gtest/gtest.h>

#include <filesystem>

#include "quorvin/common/trust.hpp"
#include "quorvin/config/config.hpp"
#include "quorvin/identity/attempt_record.hpp"
#include "quorvin/identity/certificate.hpp"
#include "quorvin/identity/est_wire.hpp"
#include "quorvin/identity/keeper.hpp"
#include "quorvin/identity/lifecycle.hpp"
#include "support/https_server.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvin::identity {
namespace {

namespace fs = std::filesystem;
using quorvin::test_support::HttpsServer;
using quorvin::test_support::RecordedRequest;
using quorvin::test_support::Reply;
using quorvin::test_support::run_process;
using quorvin::test_support::slurp;
using quorvin::test_support::spit;
using quorvin::test_support::TempDataDir;
using quorvin::test_support::TempDir;
using quorvin::test_support::test_pki_dir;

// Signs the request with the test CA for a day and answers as the platform does.
Reply keeper_issue(const RecordedRequest& request) {
  TempDir work;
  spit(work / "request.der", base64_decode(request.body));
  const fs::path ca = test_pki_dir();
  const auto signed_cert = run_process(
      {"openssl", "x509", "-req", "-inform", "DER", "-in", (work / "request.der").string(), "-CA",
       (ca / "ca.pem").string(), "-CAkey", (ca / "ca.key").string(), "-CAcreateserial", "-CAserial",
       (work / "serial").string(), "-days", "1", "-out", (work / "issued.pem").string()});
  if (signed_cert.status != 0) return Reply::status_only(400, signed_cert.err);
  const auto pkcs7 = run_process({"openssl", "crl2pkcs7", "-nocrl", "-outform", "DER", "-certfile",
                                  (work / "issued.pem").string()});
  return Reply::text(base64_encode(pkcs7.out, 64), "application/pkcs7-mime");
}

// An enrolled agent's data folder (the PKI's client pair, valid ten years) and a platform that
// takes its client certificates and answers both EST calls.
struct Scene {
  TempDataDir data;
  HttpsServer server{test_pki_dir() / "server.pem", test_pki_dir() / "server.key",
                     test_pki_dir() / "ca.pem", true};
  QuorvinConfig config;
  std::int64_t clock = 0;
  Fingerprint machine = {{"machine_id", "aaaa"}};
  std::optional<ServerClock> server_clock;
  CertificateFacts facts = certificate_facts(slurp(test_pki_dir() / "client.pem"));
  std::unique_ptr<IdentityKeeper> keeper;

  Scene() {
    set_test_trust_anchor(test_pki_dir() / "ca.pem");
    config.device_id = "test-device";
    config.install_key = "the-install-key";
    config.api_url = server.url();
    fs::create_directories(data.path() / "mqtt");
    config.mqtt_cert_path = (data.path() / "mqtt" / "client.crt").string();
    config.mqtt_key_path = (data.path() / "mqtt" / "client.key").string();
    config.save();
    spit(config.mqtt_cert_path, slurp(test_pki_dir() / "client.pem"));
    spit(config.mqtt_key_path, slurp(test_pki_dir() / "client.key"));
    server.handle("/.well-known/est/simplereenroll", keeper_issue, "POST");
    clock = facts.not_before + 60;
    KeeperSeams seams;
    seams.now = [this] { return clock; };
    seams.jitter = [] { return 0.0; };
    seams.fingerprint = [this] { return machine; };
    seams.server_clock = [this] { return server_clock; };
    keeper = std::make_unique<IdentityKeeper>(config, seams);
  }
  ~Scene() { set_test_trust_anchor({}); }
  DutyOutcome run() { return keeper->run_due(60, nullptr); }
  std::string key() const { return slurp(config.mqtt_key_path); }
};

TEST(IdentityKeeper, RenewsWhenAThirdIsLeftAndNotBefore) {
  Scene scene;
  EXPECT_EQ(scene.keeper->check_at_start(), StartVerdict::proceed);
  scene.keeper->enrolled();
  EXPECT_EQ(load_fingerprint(fingerprint_file()), scene.machine);
  const std::int64_t at = renewal_threshold(scene.facts);
  EXPECT_EQ(scene.keeper->next_due(), at);
  scene.clock = at - 1;
  EXPECT_EQ(scene.run(), DutyOutcome::nothing);
  EXPECT_TRUE(scene.server.requests().empty());

  scene.clock = at;
  const std::string old_key = scene.key();
  EXPECT_EQ(scene.run(), DutyOutcome::pair_replaced);
  EXPECT_NE(scene.key(), old_key);
  EXPECT_TRUE(key_matches_certificate(slurp(scene.config.mqtt_cert_path), scene.key()));
  // The one-day certificate now sets the schedule.
  ASSERT_TRUE(scene.keeper->certificate());
  EXPECT_LT(scene.keeper->certificate()->lifetime(), 2 * DAY_SECONDS);
  EXPECT_EQ(scene.server.requests().size(), 1u);
}

TEST(IdentityKeeper, RefusalsBackOffAndA404WaitsADay) {
  Scene scene;
  scene.keeper->enrolled();
  scene.server.handle(
      "/.well-known/est/simplereenroll",
      [](const RecordedRequest&) { return Reply::status_only(503, "busy"); }, "POST");
  quorvin::test_support::LogCapture logs;
  scene.clock = renewal_threshold(scene.facts);
  EXPECT_EQ(scene.run(), DutyOutcome::nothing);
  EXPECT_TRUE(logs.contains("Certificate renewal refused (HTTP 503): busy"));
  EXPECT_EQ(scene.keeper->next_due(), scene.clock + 60);
  EXPECT_EQ(scene.run(), DutyOutcome::nothing);  // not yet due again: no request
  EXPECT_EQ(scene.server.requests().size(), 1u);
  scene.server.handle(
      "/.well-known/est/simplereenroll",
      [](const RecordedRequest&) { return Reply::status_only(404, "no"); }, "POST");
  scene.clock += 60;
  EXPECT_EQ(scene.run(), DutyOutcome::nothing);
  EXPECT_EQ(scene.keeper->next_due(), scene.clock + DAY_SECONDS);
}

TEST(IdentityKeeper, EnrolsAgainAfterExpiryOrARefusalAtTheHeartbeatPace) {
  Scene scene;
  scene.keeper->enrolled();
  int enrolments = 0;
  scene.server.handle("/.well-known/est/simpleenroll", [&](const RecordedRequest& r) {
    ++enrolments;
    if (r.header("Authorization") != "Basic " + base64_encode("test-device:the-install-key")) {
      return Reply::status_only(401, "wrong install key");
    }
    return keeper_issue(r);
  });
  // The broker says revoked while the certificate is valid by the clock.
  scene.keeper->broker_refused("TLS alert from the broker: certificate revoked");
  EXPECT_EQ(scene.run(), DutyOutcome::pair_replaced);
  EXPECT_EQ(enrolments, 1);

  // Expired, with a wrong key: refused, said so, and asked again only a heartbeat later.
  scene.config.install_key = "wrong";
  scene.clock = scene.keeper->certificate()->not_after + 10;
  EXPECT_EQ(scene.run(), DutyOutcome::nothing);
  EXPECT_NE(scene.keeper->blocked().find("HTTP 401"), std::string::npos);
  scene.clock += 59;
  EXPECT_EQ(scene.run(), DutyOutcome::nothing);
  EXPECT_EQ(enrolments, 2);
  scene.clock += 1;
  scene.run();
  EXPECT_EQ(enrolments, 3);
  // Without an install key nothing is asked, and the reason is kept for doctor.
  scene.config.install_key.clear();
  scene.clock += 60;
  scene.run();
  EXPECT_EQ(enrolments, 3);
  EXPECT_NE(scene.keeper->blocked().find("no install key"), std::string::npos);
}

// Every attempt leaves its outcome for doctor: a refusal, then a success, then an enrolment again
// that cannot be made for want of an install key.
TEST(IdentityKeeper, EachAttemptLeavesItsOutcomeOnRecord) {
  Scene scene;
  scene.keeper->enrolled();
  scene.server.handle(
      "/.well-known/est/simplereenroll",
      [](const RecordedRequest&) { return Reply::status_only(503, "busy"); }, "POST");
  scene.clock = renewal_threshold(scene.facts);
  scene.run();
  auto last = load_attempt_record();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, "renewal");
  EXPECT_EQ(last->at, scene.clock);
  EXPECT_FALSE(last->succeeded);
  EXPECT_EQ(last->reason, "refused (HTTP 503): busy");
  EXPECT_EQ(last->certificate_serial, scene.facts.serial_hex);

  scene.server.handle("/.well-known/est/simplereenroll", keeper_issue, "POST");
  scene.clock += 60;
  ASSERT_EQ(scene.run(), DutyOutcome::pair_replaced);
  last = load_attempt_record();
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->succeeded);
  EXPECT_EQ(last->reason, "");
  // No secret in the record: neither the key nor the install key.
  const std::string text = slurp(attempt_record_file());
  EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(text.find("the-install-key"), std::string::npos);

  scene.config.install_key.clear();
  scene.clock = scene.keeper->certificate()->not_after + 10;
  scene.run();
  last = load_attempt_record();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, "enrolment_again");
  EXPECT_FALSE(last->succeeded);
  EXPECT_NE(last->reason.find("no install key"), std::string::npos) << last->reason;
  EXPECT_EQ(last->certificate_serial, scene.keeper->certificate()->serial_hex);
}

TEST(IdentityKeeper, AClockThePlatformContradictsStartsNothing) {
  Scene scene;
  scene.keeper->enrolled();
  quorvin::test_support::LogCapture logs;
  // Ten minutes fast, and past the expiry by this clock only.
  scene.clock = scene.facts.not_after + 100;
  const std::int64_t platform = scene.clock - 600 - 200;
  char date[64];
  const std::time_t t = static_cast<std::time_t>(platform);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&t));
  scene.keeper->observe_server_date(date);
  EXPECT_TRUE(logs.contains("The system clock is 800 s ahead of the platform's"));
  for (int i = 0; i < 5; ++i) {
    scene.clock += 60;
    EXPECT_EQ(scene.run(), DutyOutcome::nothing);
  }
  EXPECT_TRUE(scene.server.requests().empty());
  EXPECT_FALSE(scene.keeper->next_due());
  // An HTTPS answer elsewhere in the process (an enrolment) with the right time trusts the
  // clock again: the expired certificate is enrolled again.
  scene.server.handle("/.well-known/est/simpleenroll", keeper_issue, "POST");
  scene.server_clock = ServerClock{1000, 1010};
  EXPECT_EQ(scene.run(), DutyOutcome::pair_replaced);
}

TEST(IdentityKeeper, ACopiedDataFolderBecomesANewDeviceOrHolds) {
  for (const bool with_key : {true, false}) {
    SCOPED_TRACE(with_key ? "with an install key" : "without one");
    Scene scene;
    if (!with_key) scene.config.install_key.clear();
    scene.keeper->enrolled();  // recorded on machine "aaaa"
    scene.machine = {{"machine_id", "bbbb"}};
    quorvin::test_support::LogCapture logs;
    const StartVerdict verdict = scene.keeper->check_at_start();
    EXPECT_TRUE(logs.contains("recorded machine_id=aaaa; this machine machine_id=bbbb"));
    if (with_key) {
      EXPECT_EQ(verdict, StartVerdict::identity_reset);
      EXPECT_NE(scene.config.device_id, "test-device");
      const auto event = scene.keeper->reset_event();
      ASSERT_TRUE(event);
      EXPECT_EQ((*event)["previous_device_id"], "test-device");
      EXPECT_EQ((*event)["reason"], "machine fingerprint changed (machine_id)");
      EXPECT_TRUE(fs::exists(previous_identity_dir() / "test-device" / "client.key"));
      // The next enrolment records this machine.
      scene.keeper->enrolled();
      EXPECT_EQ(load_fingerprint(fingerprint_file()), scene.machine);
    } else {
      EXPECT_EQ(verdict, StartVerdict::hold);
      EXPECT_EQ(scene.config.device_id, "test-device");
      EXPECT_NE(scene.keeper->hold_reason().find("no install key"), std::string::npos);
      EXPECT_EQ(scene.run(), DutyOutcome::nothing);
    }
  }
}

}  // namespace
}  // namespace quorvin::identity
