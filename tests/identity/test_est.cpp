// The EST calls against a local HTTPS server that asks for client certificates and signs
// requests with the test CA, as the platform does.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/http.hpp"
#include "quorvin/common/trust.hpp"
#include "quorvin/identity/certificate.hpp"
#include "quorvin/identity/est.hpp"
#include "quorvin/identity/est_wire.hpp"
#include "quorvin/identity/refresh.hpp"
#include "quorvin/os/files.hpp"
#include "support/https_server.hpp"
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
using quorvin::test_support::TempDir;
using quorvin::test_support::test_pki_dir;

std::string est_pki(const std::string& name) { return slurp(test_pki_dir() / name); }

// Signs the request in an EST body with the test CA, for `days`, and answers with the
// certs-only PKCS#7 (base64 DER), as the platform does.
Reply issue(const RecordedRequest& request, const std::string& days = "30") {
  // The openssl tool works on files, so the request, the serial file and the certificate live
  // here. Naming the serial file keeps the tool from creating one beside the shared test CA.
  TempDir work;
  // The body travels as base64, while the tool is told to expect DER.
  spit(work / "request.der", base64_decode(request.body));
  const fs::path ca = test_pki_dir();
  const auto signed_cert = run_process(
      {"openssl", "x509", "-req", "-inform", "DER", "-in", (work / "request.der").string(), "-CA",
       (ca / "ca.pem").string(), "-CAkey", (ca / "ca.key").string(), "-CAcreateserial", "-CAserial",
       (work / "serial").string(), "-days", days, "-out", (work / "issued.pem").string()});
  // A request that cannot be signed turns into a 400 carrying the tool's message, so a failing
  // test shows the cause as the refusal text.
  if (signed_cert.status != 0) return Reply::status_only(400, signed_cert.err);
  // The CA certificate goes into the answer as well, so the client has to pick the one for its
  // key.
  const auto pkcs7 =
      run_process({"openssl", "crl2pkcs7", "-nocrl", "-outform", "DER", "-certfile",
                   (work / "issued.pem").string(), "-certfile", (ca / "ca.pem").string()});
  Reply reply = Reply::text(base64_encode(pkcs7.out, 64) + "\n", "application/pkcs7-mime");
  reply.headers.emplace_back("Content-Transfer-Encoding", "base64");
  // A fixed time, so the tests can compare the parsed server clock with an exact number.
  reply.headers.emplace_back("Date", "Sat, 19 Dec 2026 16:00:00 GMT");
  return reply;
}

// A server that verifies client certificates from the test CA, and trusts its own CA.
struct MutualServer : HttpsServer {
  // The third argument is the CA that client certificates are checked against. The trust anchor is
  // set for the whole process, which is why the destructor clears it before the next test.
  MutualServer()
      : HttpsServer(test_pki_dir() / "server.pem", test_pki_dir() / "server.key",
                    test_pki_dir() / "ca.pem") {
    set_test_trust_anchor(test_pki_dir() / "ca.pem");
  }
  ~MutualServer() { set_test_trust_anchor({}); }
};

// Has no CA for client certificates, so it suits first enrolment, where the device signs in with
// an install key. It sets and clears the trust anchor in the same way.
struct PlainServer : HttpsServer {
  PlainServer() : HttpsServer(test_pki_dir() / "server.pem", test_pki_dir() / "server.key") {
    set_test_trust_anchor(test_pki_dir() / "ca.pem");
  }
  ~PlainServer() { set_test_trust_anchor({}); }
};

// Fills in what both calls need: a fresh key, a request signed with it, and a short wait. How the
// device signs in is left to the test: the current pair for renewal, or the device id and install
// key for enrolment.
EstRequest request_for(const std::string& api_url, const std::string& device_id) {
  EstRequest request;
  request.api_url = api_url;
  request.new_key_pem = new_key_like(est_pki("client.key"));
  request.request_base64 = certification_request(request.new_key_pem, device_id);
  request.wait_timeout = std::chrono::seconds(5);
  return request;
}

TEST(EstUrl, IsTheOriginOfTheApiUrl) {
  // The scheme, host and port stay; the path, the query and any user name are dropped. A URL
  // without a scheme or without a host is an error.
  EXPECT_EQ(est_url("https://api.example:8443/base/path?x=1", "simplereenroll"),
            "https://api.example:8443/.well-known/est/simplereenroll");
  EXPECT_EQ(est_url("https://api.example", "simpleenroll"),
            "https://api.example/.well-known/est/simpleenroll");
  EXPECT_EQ(est_url("https://user@api.example/x", "simpleenroll"),
            "https://api.example/.well-known/est/simpleenroll");
  EXPECT_THROW(est_url("api.example", "simpleenroll"), ValueError);
  EXPECT_THROW(est_url("https:///x", "simpleenroll"), ValueError);
}

TEST(Est, ReenrolSignsInWithTheCurrentCertificateAndGetsOneForTheNewKey) {
  MutualServer server;
  server.handle(
      "/.well-known/est/simplereenroll", [](const RecordedRequest& r) { return issue(r); }, "POST");
  EstRequest request = request_for(server.url("/api/v1"), "device-42");
  // The current pair is for the TLS handshake alone; the request was made with the new key.
  request.current_certificate_pem = est_pki("client.pem");
  request.current_key_pem = est_pki("client.key");
  const EstAnswer answer = simple_reenroll(request);
  ASSERT_EQ(answer.status, 200) << answer.refusal;
  EXPECT_TRUE(key_matches_certificate(answer.certificate_pem, request.new_key_pem));
  // The name comes from the request. The device signed in as test-device, so the two names show
  // which certificate is which.
  EXPECT_EQ(certificate_facts(answer.certificate_pem).common_name, "device-42");
  ASSERT_TRUE(answer.server_time);
  // The Date header of issue, 16:00:00 GMT on 19 December 2026, in epoch seconds.
  EXPECT_EQ(*answer.server_time, 1797696000);
  // Kept for the clock check of the whole process.
  ASSERT_TRUE(latest_server_clock());
  EXPECT_EQ(latest_server_clock()->server, 1797696000);

  const auto sent = server.requests_for("/.well-known/est/simplereenroll");
  // One call makes one request, with no attempt beforehand without a certificate.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].client_common_name, "test-device");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/pkcs10");
  EXPECT_EQ(sent[0].body, request.request_base64);
  // Renewal relies on the client certificate, so no password header may go along.
  EXPECT_FALSE(sent[0].header("Authorization"));
  // Neither key travels.
  EXPECT_EQ(sent[0].body.find("PRIVATE"), std::string::npos);
  for (const auto& [name, value] : sent[0].headers) {
    EXPECT_EQ(value.find("PRIVATE"), std::string::npos) << name;
  }
}

TEST(Est, RefusalsAndFailuresAreToldApart) {
  MutualServer server;
  EstRequest request = request_for(server.url(), "device-42");
  request.current_certificate_pem = est_pki("client.pem");
  request.current_key_pem = est_pki("client.key");
  // A platform without the call.
  EstAnswer answer = simple_reenroll(request);
  // No handler is registered yet, so the server answers 404. A refusal over HTTP comes back as an
  // answer with a status and text, not as an exception.
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.refusal, "not found");
  EXPECT_TRUE(answer.certificate_pem.empty());
  // A 2xx whose certificate is not for the new key is no answer to take.
  server.handle("/.well-known/est/simplereenroll", [](const RecordedRequest&) {
    // The certificate is genuine but belongs to client.key, while the request was made with a
    // fresh key.
    return Reply::text(
        base64_encode(run_process({"openssl", "crl2pkcs7", "-nocrl", "-outform", "DER", "-certfile",
                                   (test_pki_dir() / "client.pem").string()})
                          .out),
        "application/pkcs7-mime");
  });
  // ValueError stands for an answer that arrived but cannot be used; HttpError below means that no
  // answer came. Callers can tell the two apart by type.
  EXPECT_THROW(simple_reenroll(request), ValueError);
  // A certificate the server does not accept (another CA's): no answer at all.
  request.current_certificate_pem = est_pki("other-client.pem");
  // Changed together with the certificate: a mismatched pair could fail before the server had a
  // chance to refuse it.
  request.current_key_pem = est_pki("other-client.key");
  EXPECT_THROW(simple_reenroll(request), HttpError);
  // Never over plain HTTP.
  request.api_url = "http://127.0.0.1:1";
  EXPECT_THROW(simple_reenroll(request), HttpError);
}

TEST(Est, EnrolAgainUsesBasicWithTheDeviceIdAndInstallKey) {
  PlainServer server;
  server.handle("/.well-known/est/simpleenroll", [](const RecordedRequest& r) {
    // The credentials are the device id and the install key joined by a colon, in base64. Anything
    // else gets the 401 that the second half of the test expects.
    if (r.header("Authorization") != "Basic " + base64_encode("device-42:the-install-key")) {
      return Reply::status_only(401, "wrong install key");
    }
    return issue(r);
  });
  EstRequest request = request_for(server.url(), "device-42");
  request.device_id = "device-42";
  request.install_key = "the-install-key";
  const EstAnswer answer = simple_enroll(request);
  ASSERT_EQ(answer.status, 200) << answer.refusal;
  EXPECT_TRUE(key_matches_certificate(answer.certificate_pem, request.new_key_pem));
  // The server saw no client certificate, so the header alone signed the device in.
  EXPECT_TRUE(server.requests()[0].client_common_name.empty());

  // Everything else in the request stays the same, so the refusal can be put down to the install
  // key.
  request.install_key = "wrong";
  const EstAnswer refused = simple_enroll(request);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.refusal, "wrong install key");
}

TEST(Est, AStopEndsTheCall) {
  PlainServer server;
  Reply slow = Reply::text("x");
  // The answer stalls from the start, so the call has to be ended from the client's side.
  slow.stall_after = 0;
  server.handle("/.well-known/est/simpleenroll", [slow](const RecordedRequest&) { return slow; });
  EstRequest request = request_for(server.url(), "device-42");
  std::atomic<int> asked{0};
  // Says no three times and yes on the fourth, so the stop arrives while the call is under way.
  // The counter is atomic, so the callback may run on another thread.
  request.should_stop = [&] { return ++asked > 3; };
  // The type matters: a stop must be told apart from the five-second wait running out.
  EXPECT_THROW(simple_enroll(request), HttpCancelledError);
}

TEST(RefreshPair, RenewsWithANewKeyAndInstallsTheAnswer) {
  MutualServer server;
  server.handle(
      "/.well-known/est/simplereenroll", [](const RecordedRequest& r) { return issue(r); }, "POST");
  TempDir dir;
  // Renewal needs a pair on disk to sign in with, so one is put in place first.
  spit(dir / "client.crt", est_pki("client.pem"));
  spit(dir / "client.key", est_pki("client.key"));
  RefreshRequest request;
  request.api_url = server.url();
  request.device_id = "test-device";
  request.cert_path = dir / "client.crt";
  request.key_path = dir / "client.key";
  // The second round signs in with the pair that the first one installed, so an installed
  // certificate that did not work would show up here.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string key_before = slurp(dir / "client.key");
    const EstAnswer answer = refresh_pair(request);
    ASSERT_EQ(answer.status, 200) << answer.refusal;
    const std::string key_after = slurp(dir / "client.key");
    EXPECT_NE(key_after, key_before);
    // Both files are read back from disk: replacing just one of them would leave a pair that no
    // longer matches.
    EXPECT_TRUE(key_matches_certificate(slurp(dir / "client.crt"), key_after));
    // The new key never went out; the previous pair signed in.
    const auto sent = server.requests().back();
    EXPECT_EQ(sent.body.find("PRIVATE"), std::string::npos);
    // The name stays the same over both rounds because the device id of the request equals the
    // common name of the first certificate.
    EXPECT_EQ(sent.client_common_name, "test-device");
  }
  // A refusal installs nothing.
  server.handle(
      "/.well-known/est/simplereenroll",
      [](const RecordedRequest&) { return Reply::status_only(403, "revoked"); }, "POST");
  const std::string cert = slurp(dir / "client.crt");
  // A refusal is returned with its status and does not throw, so callers have to look at the
  // status before relying on a new pair.
  EXPECT_EQ(refresh_pair(request).status, 403);
  EXPECT_EQ(slurp(dir / "client.crt"), cert);
  // After a refusal, no client.key.next may remain beside the pair.
  EXPECT_FALSE(fs::exists(dir / "client.key.next"));
}

TEST(RefreshPair, EnrolsAgainWithoutAUsablePair) {
  PlainServer server;
  server.handle(
      "/.well-known/est/simpleenroll", [](const RecordedRequest& r) { return issue(r); }, "POST");
  TempDir dir;
  RefreshRequest request;
  request.api_url = server.url();
  request.device_id = "device-7";
  request.install_key = "k";
  request.cert_path = dir / "client.crt";
  request.key_path = dir / "client.key";
  // The kind is still the default, renewal, and the directory holds no pair yet.
  EXPECT_THROW(refresh_pair(request), ValueError);  // nothing to renew with
  // The same request now takes the other way in, with the device id and the install key, and needs
  // no files to begin with.
  request.kind = RefreshKind::enrol_again;
  ASSERT_EQ(refresh_pair(request).status, 200);
  EXPECT_TRUE(key_matches_certificate(slurp(dir / "client.crt"), slurp(dir / "client.key")));
  // With no earlier certificate to take a name from, the common name comes from the device id.
  EXPECT_EQ(certificate_facts(slurp(dir / "client.crt")).common_name, "device-7");
}

}  // namespace
}  // namespace quorvin::identity
