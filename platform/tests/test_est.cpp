// Certificate renewal and recovery at the development platform: both EST calls through curl
// with real client certificates, their refusals, revocation as the broker sees it, the
// ledger of issued certificates and the certificates' lifetime setting.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "devplatform/pki.hpp"
#include "devplatform/registry.hpp"
#include "quorvin/common/json_util.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using orlimo::devplatform::certificate_facts;
using quorvin::Json;
using quorvin::test_support::run_process;
using quorvin::test_support::slurp;
using quorvin::test_support::spit;
using quorvin::test_support::TempDir;

namespace {

// Used in three places that must agree: the platform's start, the registration call and the Basic
// password of simpleenroll.
constexpr const char* kInstallKey = "est-install-key-0815";
constexpr const char* kReenroll = "/.well-known/est/simplereenroll";
constexpr const char* kEnroll = "/.well-known/est/simpleenroll";

// Binds a loopback socket to port 0, lets the kernel choose a number and reads it back with
// getsockname. Needed for the broker, because --mqtt-port does not take 0 as --api-port does.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

struct Reply {
  // Stays 0 when no HTTP response arrived, for example after a failed TLS handshake; body then
  // holds curl's error text.
  long status = 0;
  // authenticate keeps the whole WWW-Authenticate line, name included, and is empty if the header
  // was not sent.
  std::string body, content_type, authenticate;
};

// libcurl may deliver a body in several pieces, so each is appended. Returning anything but the
// full byte count would make it abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Called once for each header line. Header names ignore case, so only the first 17 characters, the
// length of the name with its colon, are lowered for the comparison; the stored line keeps its
// spelling. A later match replaces an earlier one.
size_t collect_header(char* data, size_t size, size_t count, void* out) {
  const std::string line(data, size * count);
  const std::string name = "www-authenticate:";
  std::string lowered = line.substr(0, name.size());
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered == name) *static_cast<std::string*>(out) = line;
  return size * count;
}

// How a request authenticates itself.
struct Credentials {
  // An empty cert means the request presents no client certificate; key is then not looked at.
  std::string cert, key;  // client certificate files
  // "name:password" for Basic authentication; empty sends no Authorization header at all.
  std::string user_password;
};

// Makes one request on a fresh handle, so no connection or client certificate carries over from an
// earlier call. It does not throw on a transport error: the caller sees it as an unexpected status
// with curl's message in the body.
Reply post(const std::string& url, const fs::path& ca, const std::string& body,
           const Credentials& credentials = {},
           const std::string& content_type = "application/pkcs10") {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + content_type).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  // Switches off the default certificate folder, leaving the platform's own CA file as what the
  // server is checked against.
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer here, so body must live until the transfer is done. Setting
  // this option also makes the request a POST, even with an empty body as in the revoke calls.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.authenticate);
  if (!credentials.cert.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSLCERT, credentials.cert.c_str());
    curl_easy_setopt(curl, CURLOPT_SSLKEY, credentials.key.c_str());
  }
  if (!credentials.user_password.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERPWD, credentials.user_password.c_str());
  }
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // The string belongs to the handle, so it is copied before curl_easy_cleanup; it is null when
  // the response had no Content-Type.
  char* type = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
  if (type) reply.content_type = type;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) reply.body = curl_easy_strerror(code);
  return reply;
}

std::string base64(const std::string& bytes) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock writes:
  // 4 bytes need 4 * 2 + 1 = 9. The call returns 8, and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string pem_of_key(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // data points into the BIO's own memory, so the text has to be copied before BIO_free.
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

// A new key and a certificate request (DER) signed with it.
struct Request {
  std::string key_pem, der;
};

// Takes ownership of key and frees it, so a caller must not use the key afterwards. Each common
// name becomes a CN entry of its own, which is how the test builds a subject with two.
Request make_request(const std::vector<std::string>& common_names, EVP_PKEY* key) {
  X509_REQ* request = X509_REQ_new();
  X509_NAME* name = X509_REQ_get_subject_name(request);
  for (const auto& cn : common_names) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  }
  // The signature covers the public key and the subject, so both must be set before signing.
  X509_REQ_set_pubkey(request, key);
  X509_REQ_sign(request, key, EVP_sha256());
  // With a null pointer i2d_X509_REQ allocates the buffer itself, which is why it is released with
  // OPENSSL_free. The length is passed on because DER may contain zero bytes.
  unsigned char* der = nullptr;
  const int length = i2d_X509_REQ(request, &der);
  Request made{pem_of_key(key), std::string(reinterpret_cast<char*>(der), length)};
  OPENSSL_free(der);
  X509_REQ_free(request);
  EVP_PKEY_free(key);
  return made;
}

Request ec_request(const std::string& cn, const char* curve = "P-256") {
  return make_request({cn}, EVP_EC_gen(curve));
}

// The certificates of a base64 DER certs-only PKCS#7, as PEM.
std::vector<std::string> certs_of(const std::string& base64_body) {
  // The base64 filter sits in front of the memory BIO, so d2i_PKCS7_bio reads decoded bytes.
  // BIO_free_all releases the whole chain.
  BIO* b64 = BIO_new(BIO_f_base64());
  BIO* source = BIO_new_mem_buf(base64_body.data(), static_cast<int>(base64_body.size()));
  BIO_push(b64, source);
  PKCS7* p7 = d2i_PKCS7_bio(b64, nullptr);
  BIO_free_all(b64);
  std::vector<std::string> pems;
  // A body that is no signed PKCS#7, such as an error message, gives an empty list. The refusal
  // test relies on this to show that no certificate came back.
  if (!p7 || !PKCS7_type_is_signed(p7)) return pems;
  // The stack and its certificates belong to p7, so they are written out as PEM before PKCS7_free
  // and not freed one by one.
  STACK_OF(X509)* certs = p7->d.sign->cert;
  for (int i = 0; certs && i < sk_X509_num(certs); ++i) {
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, sk_X509_value(certs, i));
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    pems.emplace_back(data, static_cast<size_t>(size));
    BIO_free(out);
  }
  PKCS7_free(p7);
  return pems;
}

bool key_matches(const std::string& cert_pem, const std::string& key_pem) {
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // Text that does not parse leaves a null pointer and so gives false; both free functions below
  // accept null.
  const bool ok = cert && key && X509_check_private_key(cert, key) == 1;
  EVP_PKEY_free(key);
  X509_free(cert);
  return ok;
}

// A broker session with a device certificate, its network loop on its own thread.
class Session {
 public:
  // Connects and waits up to ten seconds for an answer, so accepted() can be asked straight after
  // construction. A failed connection does not throw: connack_ stays -1 and accepted() is false.
  Session(const fs::path& ca, const Credentials& files, int port) {
    mosquitto_lib_init();
    // A null id lets the library choose one, which needs the clean session asked for by true. The
    // last argument comes back to both callbacks as self.
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_tls_set(mosq_, ca.c_str(), nullptr, files.cert.c_str(), files.key.c_str(), nullptr);
    mosquitto_connect_callback_set(
        mosq_, [](mosquitto*, void* self, int rc) { static_cast<Session*>(self)->connack_ = rc; });
    mosquitto_disconnect_callback_set(
        mosq_, [](mosquitto*, void* self, int) { static_cast<Session*>(self)->lost_ = true; });
    if (mosquitto_connect(mosq_, "localhost", port, 30) == MOSQ_ERR_SUCCESS) {
      mosquitto_loop_start(mosq_);
      // A broker that refuses the certificate may close the connection without ever sending a
      // CONNACK, so a loss ends the wait too.
      wait_for([&] { return connack_ >= 0 || lost_; }, 10);
    }
  }
  ~Session() {
    // The loop thread must have ended before the client is destroyed, because its callbacks write
    // to this object.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
    mosquitto_lib_cleanup();
  }
  // lost_ is never cleared, so a session that was dropped once does not count as accepted again,
  // even if the library's loop reconnects by itself.
  bool accepted() const { return connack_ == 0 && !lost_; }
  bool dropped_within(double seconds) {
    return wait_for([&] { return lost_.load(); }, seconds);
  }

 private:
  template <typename F>
  static bool wait_for(F done, double seconds) {
    // The steady clock keeps the deadline unaffected by changes to the system time. The condition
    // is checked every 20 ms and once more at the end, so a change during the last sleep still
    // counts.
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (!done() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }
  mosquitto* mosq_ = nullptr;
  // -1 until the broker answers, then the CONNACK code, where 0 means accepted. Atomic, like
  // lost_, because the loop thread writes it while the test thread reads.
  std::atomic<int> connack_{-1};
  std::atomic<bool> lost_{false};
};

// A platform started with scripts/platform, as the agent's tests start it.
class Platform {
 public:
  explicit Platform(long lifetime_seconds) : mqtt_port_(free_port()), lifetime_(lifetime_seconds) {
    start();
  }
  ~Platform() { stop(); }

  // Also used to start again after stop(): state folder and broker port stay the same, while the
  // HTTPS port is chosen anew. That is why api_ is read from platform.json each time.
  void start() {
    const auto started = script({"start", state().string(), "--api-port", "0", "--mqtt-port",
                                 std::to_string(mqtt_port_), "--install-key", kInstallKey,
                                 "--certificate-lifetime", std::to_string(lifetime_)});
    if (started.status != 0) throw std::runtime_error("platform start: " + started.err);
    api_ = quorvin::parse_json(slurp(state() / "run" / "platform.json"))["api_url"];
  }
  void stop() { script({"stop", state().string()}); }

  fs::path state() const { return dir_ / "state"; }
  fs::path ca() const { return state() / "ca" / "ca.pem"; }
  int mqtt_port() const { return mqtt_port_; }
  std::string url(const char* path) const { return api_ + path; }
  const TempDir& dir() const { return dir_; }

  // Enrols a device through the registration call; its certificate files.
  Credentials enrol(const std::string& device_id) {
    const Json body = {{"device_id", device_id}, {"install_key", kInstallKey}};
    CURL* curl = curl_easy_init();
    std::string answer;
    // Held in a named variable because libcurl does not copy the POST body; a temporary would be
    // gone before the transfer.
    const std::string text = quorvin::to_wire_json(body);
    const std::string register_url = url("/api/v1/quorvin/register");
    curl_easy_setopt(curl, CURLOPT_URL, register_url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca().c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    const Json mqtt = quorvin::parse_json(answer)["mqtt"];
    return save(device_id + "-0", mqtt["client_cert"], mqtt["private_key"]);
  }

  // Files go beside the state folder, not into it. A second save under the same name would
  // overwrite the first, hence the -0 and -1 endings in the tests.
  Credentials save(const std::string& name, const std::string& cert, const std::string& key) {
    const fs::path cert_file = dir_ / (name + ".pem"), key_file = dir_ / (name + ".key");
    spit(cert_file, cert);
    spit(key_file, key);
    return {cert_file.string(), key_file.string(), ""};
  }

  // Goes through the real command line, so the tests see the exit status and the JSON that main's
  // revoke command prints.
  quorvin::test_support::ProcessResult revoke(const std::string& device_id) {
    return run_process(
        {DEVPLATFORM_BINARY, "console", "--state", state().string(), "revoke", device_id}, "",
        60000);
  }

  // The ledger's record of a serial; null when there is none.
  Json ledger(const std::string& serial) const {
    const fs::path file = state() / "certificates" / (serial + ".json");
    return fs::exists(file) ? quorvin::parse_json(slurp(file)) : Json();
  }
  // Counts directory entries, one file per issued certificate, so an unchanged number means that
  // nothing was issued.
  size_t ledger_size() const {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(state() / "certificates"), fs::directory_iterator()));
  }

 private:
  quorvin::test_support::ProcessResult script(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {DEVPLATFORM_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, "", 60000, {{"DEVPLATFORM_BIN", DEVPLATFORM_BINARY}});
  }

  // Declared first and so destroyed last: the destructor's stop() still finds the state folder.
  TempDir dir_;
  int mqtt_port_;
  long lifetime_;
  std::string api_;
};

// One platform with ten-minute certificates for the tests that need them to stay valid.
std::unique_ptr<Platform> shared;
// Started by the first test that asks for it and then kept, so these tests must use device ids of
// their own.
Platform& platform() {
  if (!shared) shared = std::make_unique<Platform>(600);
  return *shared;
}
class Environment : public ::testing::Environment {
 public:
  // Stops the platform after the last test, while the program is still running normally; does
  // nothing if no test started it. GoogleTest owns the Environment object.
  void TearDown() override { shared.reset(); }
};
const auto* environment = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

TEST(EstReenroll, IssuesANewCertificateForTheDeviceAndRecordsIt) {
  Platform& p = platform();
  const Credentials current = p.enrol("est-renew");
  const Request request = ec_request("est-renew");
  // Taken before the request, so it is at most the issue time. not_after should lie 600 seconds
  // later, and the tolerance of 5 covers the time the call takes.
  const std::time_t before = std::time(nullptr);
  const Reply reply = post(p.url(kReenroll), p.ca(), base64(request.der), current);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.content_type, "application/pkcs7-mime; smime-type=certs-only");
  const std::vector<std::string> certs = certs_of(reply.body);
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_TRUE(key_matches(certs[0], request.key_pem));
  const auto facts = certificate_facts(certs[0]);
  EXPECT_EQ(facts.common_name, "est-renew");
  EXPECT_NE(facts.serial, certificate_facts(slurp(current.cert)).serial);
  // The lifetime setting: ten minutes from issue.
  EXPECT_NEAR(static_cast<double>(facts.not_after - before), 600, 5);

  // Every certificate on the ledger, with what it says.
  const Json record = p.ledger(facts.serial);
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["device_id"], "est-renew");
  EXPECT_EQ(record["issued_through"], "simplereenroll");
  EXPECT_EQ(record["not_after"], orlimo::devplatform::iso_utc(facts.not_after));
  EXPECT_EQ(record["not_before"], orlimo::devplatform::iso_utc(facts.not_before));
  // The first certificate has its own record, told apart by the call that issued it.
  EXPECT_EQ(p.ledger(certificate_facts(slurp(current.cert)).serial)["issued_through"], "register");

  // The new certificate renews in turn and is accepted by the broker.
  const Credentials renewed = p.save("est-renew-1", certs[0], request.key_pem);
  EXPECT_EQ(post(p.url(kReenroll), p.ca(), base64(ec_request("est-renew").der), renewed).status,
            200);
  EXPECT_TRUE(Session(p.ca(), renewed, p.mqtt_port()).accepted());
}

TEST(EstReenroll, RefusesWhatItCannotTrustAndIssuesNothing) {
  Platform& p = platform();
  const Credentials device = p.enrol("est-refuse");
  TempDir pki;
  ASSERT_EQ(
      run_process({QUORVIN_TEST_SCRIPTS "/make-pki", pki.path().string(), "est-refuse"}).status, 0);
  // Issued by a different CA but presented with a request that is otherwise in order, so the
  // refusal can only come from the certificate.
  const Credentials foreign{(pki / "other-client.pem").string(),
                            (pki / "other-client.key").string(), ""};
  const Credentials console{(p.state() / "console" / "console.pem").string(),
                            (p.state() / "console" / "console.key").string(), ""};
  // The signature is the last field of the DER. Flipping one bit of its value leaves the lengths
  // intact, so the request still parses and fails at verification.
  std::string tampered = ec_request("est-refuse").der;
  tampered[tampered.size() - 5] ^= 0x01;  // inside the signature
  EVP_PKEY* weak = EVP_RSA_gen(1024);

  struct Case {
    const char* what;
    Credentials credentials;
    std::string body;
    std::string content_type;
    long status;
  };
  // The expected codes separate the reasons: 401 without a client certificate from this CA, 403
  // for one that is not a device's, 400 for a bad request body and 415 for the wrong content type.
  // The console case asks for the console's own name, so a subject mismatch cannot explain its
  // 403.
  const std::vector<Case> cases = {
      {"no client certificate",
       {},
       base64(ec_request("est-refuse").der),
       "application/pkcs10",
       401},
      {"a certificate from another CA", foreign, base64(ec_request("est-refuse").der),
       "application/pkcs10", 401},
      {"the console's certificate", console, base64(ec_request("orlimo:console").der),
       "application/pkcs10", 403},
      {"another device's subject", device, base64(ec_request("est-other").der),
       "application/pkcs10", 400},
      {"two common names", device,
       base64(make_request({"est-refuse", "x"}, EVP_EC_gen("P-256")).der), "application/pkcs10",
       400},
      {"a 1024-bit RSA key", device, base64(make_request({"est-refuse"}, weak).der),
       "application/pkcs10", 400},
      {"a curve not accepted", device, base64(ec_request("est-refuse", "secp256k1").der),
       "application/pkcs10", 400},
      {"a signature that does not verify", device, base64(tampered), "application/pkcs10", 400},
      {"a body that is not base64", device, "not base64!", "application/pkcs10", 400},
      {"DER where base64 belongs", device, ec_request("est-refuse").der.substr(0, 40),
       "application/pkcs10", 400},
      {"another content type", device, base64(ec_request("est-refuse").der), "application/json",
       415},
  };
  // Counted after the enrolment, whose certificate is on the ledger already. The refusals that
  // follow must leave the number as it is.
  const size_t issued = p.ledger_size();
  for (const Case& c : cases) {
    const Reply reply = post(p.url(kReenroll), p.ca(), c.body, c.credentials, c.content_type);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    EXPECT_TRUE(certs_of(reply.body).empty()) << c.what;
  }
  EXPECT_EQ(p.ledger_size(), issued);
}

TEST(EstRevocation, TheBrokerDropsAndRefusesTheDeviceUntilItEnrolsWithTheInstallKey) {
  Platform& p = platform();
  const Credentials device = p.enrol("est-revoked");
  const Credentials bystander = p.enrol("est-bystander");
  // Opened before the revocation, to show that a session already running is cut off too, not just
  // new ones refused.
  Session held(p.ca(), device, p.mqtt_port());
  ASSERT_TRUE(held.accepted());
  const std::string serial = certificate_facts(slurp(device.cert)).serial;

  // Only the console's certificate may revoke.
  for (const Credentials& caller : {bystander, Credentials{}}) {
    EXPECT_EQ(post(p.url("/console/v1/devices/est-revoked/revoke"), p.ca(), "", caller,
                   "application/json")
                  .status,
              403);
  }
  ASSERT_FALSE(p.ledger(serial).contains("revoked_at"));

  const auto revoked = p.revoke("est-revoked");
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  // One, because the device has been enrolled once and never renewed.
  EXPECT_EQ(quorvin::parse_json(revoked.out)["revoked_certificates"], 1);
  EXPECT_TRUE(held.dropped_within(10));
  EXPECT_FALSE(Session(p.ca(), device, p.mqtt_port()).accepted());
  EXPECT_TRUE(Session(p.ca(), bystander, p.mqtt_port()).accepted());
  EXPECT_TRUE(p.ledger(serial).contains("revoked_at"));
  EXPECT_EQ(p.revoke("est-no-such-device").status, 1);

  // The same request is sent again in several calls below. Refusing it does not use it up, so a
  // later 200 shows that only the credentials made the difference.
  const std::string body = base64(ec_request("est-revoked").der);
  // A revoked certificate gets 403, whereas an expired one gets 401 in the lifetime test.
  EXPECT_EQ(post(p.url(kReenroll), p.ca(), body, device).status, 403);
  // simpleenroll: Basic with the device id and the install key, nothing else.
  for (const std::string& user_password :
       {std::string(), std::string("est-revoked:wrong-key"), std::string("est-revoked:"),
        std::string("est-bystander-x:") + kInstallKey}) {
    Credentials basic;
    basic.user_password = user_password;
    const Reply reply = post(p.url(kEnroll), p.ca(), body, basic);
    // Only the last entry has the right key, but for a device id that was never enrolled, so it
    // gets 403. No credentials, a wrong key and an empty key all get 401.
    EXPECT_EQ(reply.status, user_password.ends_with(kInstallKey) ? 403 : 401) << user_password;
    if (reply.status == 401) {
      EXPECT_NE(reply.authenticate.find("Basic"), std::string::npos);
    }
  }
  Credentials basic;
  // The request names est-revoked, which would be a 400 by itself. The expected 403 shows that a
  // device still holding a valid certificate is turned away before the subject is compared.
  basic.user_password = std::string("est-bystander:") + kInstallKey;
  EXPECT_EQ(post(p.url(kEnroll), p.ca(), body, basic).status, 403) << "a valid certificate";
  // From here the credentials are good and stay in use for the recovery. Only the subject is wrong
  // in this call, hence 400.
  basic.user_password = std::string("est-revoked:") + kInstallKey;
  EXPECT_EQ(post(p.url(kEnroll), p.ca(), base64(ec_request("est-bystander").der), basic).status,
            400);

  const Request request = ec_request("est-revoked");
  const Reply reply = post(p.url(kEnroll), p.ca(), base64(request.der), basic);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::vector<std::string> certs = certs_of(reply.body);
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(certificate_facts(certs[0]).common_name, "est-revoked");
  EXPECT_EQ(p.ledger(certificate_facts(certs[0]).serial)["issued_through"], "simpleenroll");
  const Credentials recovered = p.save("est-revoked-1", certs[0], request.key_pem);
  EXPECT_TRUE(Session(p.ca(), recovered, p.mqtt_port()).accepted());
  // Recovery issues a new certificate and does not lift the revocation of the old one.
  EXPECT_FALSE(Session(p.ca(), device, p.mqtt_port()).accepted());
  // Recovered, it renews with its certificate again.
  EXPECT_EQ(post(p.url(kReenroll), p.ca(), body, recovered).status, 200);
}

TEST(EstReenroll, AStateFolderFromBeforeTheLedgerHasItsDevicesRecordedAtStart) {
  // A platform of its own, because the test stops it and deletes part of its state, which would
  // disturb the shared one.
  Platform p(600);
  const Credentials device = p.enrol("est-older");
  p.stop();
  // The platform must be stopped first, as the missing records are made up at start. The device's
  // own record stays in the state folder, and its certificate files lie outside it.
  fs::remove_all(p.state() / "certificates");
  p.start();
  const std::string serial = certificate_facts(slurp(device.cert)).serial;
  EXPECT_EQ(p.ledger(serial)["issued_through"], "on record");
  EXPECT_EQ(p.ledger(serial)["device_id"], "est-older");
  EXPECT_EQ(post(p.url(kReenroll), p.ca(), base64(ec_request("est-older").der), device).status,
            200);
}

TEST(EstLifetime, ShortCertificatesExpireAndAreRecoveredThroughSimpleenroll) {
  // Ten seconds is the shortest lifetime the command line accepts. The two calls that expect
  // "still valid" and "never enrolled" have to be made before it runs out.
  Platform p(10);
  const Credentials device = p.enrol("est-short");
  const auto facts = certificate_facts(slurp(device.cert));
  // Issued at second T, the certificate runs from T - 1 to T + 10, which makes 11.
  EXPECT_EQ(facts.not_after - facts.not_before, 11) << "ten seconds, one of them back-dated";
  Credentials basic;
  basic.user_password = std::string("est-short:") + kInstallKey;
  const std::string body = base64(ec_request("est-short").der);
  EXPECT_EQ(post(p.url(kEnroll), p.ca(), body, basic).status, 403) << "still valid";
  basic.user_password = std::string("est-stranger:") + kInstallKey;
  EXPECT_EQ(post(p.url(kEnroll), p.ca(), body, basic).status, 403) << "never enrolled";

  // not_after itself still belongs to the validity period, so the loop waits until the clock is
  // past it: with not_after at 100 it ends at 101.
  while (std::time(nullptr) <= facts.not_after) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(post(p.url(kReenroll), p.ca(), body, device).status, 401) << "expired";
  EXPECT_FALSE(Session(p.ca(), device, p.mqtt_port()).accepted());
  // Back to the enrolled device, with the same key and request that got 403 while the certificate
  // was valid. Its expiry alone opens the way.
  basic.user_password = std::string("est-short:") + kInstallKey;
  const Reply reply = post(p.url(kEnroll), p.ca(), body, basic);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // at(0) throws if no certificate came back, which fails the test instead of reading past the
  // end.
  const auto renewed = certificate_facts(certs_of(reply.body).at(0));
  EXPECT_EQ(renewed.not_after - renewed.not_before, 11);
  EXPECT_GT(renewed.not_after, facts.not_after);
}
