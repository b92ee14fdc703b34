// Enrolment against a local HTTPS server trusted only through the test seam.
#include <gtest/gtest.h>

#include "quorvin/agent/agent.hpp"
#include "quorvin/os/files.hpp"
#include "support/expected.hpp"
#include "support/https_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

using test_support::file_mode;
using test_support::LogCapture;
using test_support::Reply;
using test_support::slurp;

// The agent appends this path to api_url. The server's handler and the request lookups use the
// same text.
const char* const kPath = "/api/v1/quorvin/register";

// Passed through quiet_seams in place of the machine's own inventory, so the request body can be
// compared byte for byte. The member order here is the order in which the members close the body.
Json fixed_inventory() {
  return parse_json(
      R"({"hostname": "h1", "platform": "linux", "os_version": "6.1", "cpu_model": "cpu",
          "ram_mb": 1024, "disk_gb": 10, "ip_addresses": ["10.0.0.2"], "mac_address": "aa"})");
}

// The mqtt member of an enrolment answer. With `with_pem` false it carries just the endpoint and
// port, the shape of an answer that brings no new certificate files.
Json material(bool with_pem = true) {
  Json mqtt = Json::object({{"endpoint", "broker.example"}, {"port", 8884}});
  if (with_pem) {
    mqtt["client_cert"] = "-----CERT-----\n";
    mqtt["private_key"] = "-----KEY-----\n";
    mqtt["ca_cert"] = "-----CA-----\n";
  }
  return mqtt;
}

// The agent works on the fixture's config itself, not on a copy, so tests read the outcome of an
// enrolment from `config` after register_() returns. The saved file, the mqtt folder under `data`
// and the captured log show the rest.
class RegisterTest : public ::testing::Test {
 protected:
  test_support::TempDataDir data;
  test_support::TrustedHttpsServer server;
  QuorvinConfig config;
  LogCapture logs{"DEBUG"};

  void SetUp() override {
    config.device_id = "dev-1";
    config.api_url = server.url();
    config.install_key = "SECRET-KEY";
    config.company_name = "Caf\xc3\xa9";
  }

  // The handler keeps its own copy of the reply, so it may outlive this call. A later call takes
  // the place of the earlier answer, which the looping tests depend on.
  void answer(Reply reply) {
    server.handle(
        kPath, [reply](const test_support::RecordedRequest&) { return reply; }, "POST");
  }

  // The agent is gone when this returns. A test that also asks is_registered() builds its own.
  bool enrol() {
    QuorvinAgent agent(config, test_support::quiet_seams(fixed_inventory));
    return agent.register_();
  }
};

TEST_F(RegisterTest, SendsTheBodyInItsOrderAndStoresFirstEnrolment) {
  answer(Reply::json(to_wire_json(Json::object({{"message", "welcome"}, {"mqtt", material()}}))));
  ASSERT_TRUE(enrol());

  // One enrolment makes exactly one request.
  const auto requests = server.requests_for(kPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // Compared as text and not as parsed JSON, so the member order counts: the agent's own fields
  // first, then the inventory. Empty contact fields are sent as "" and not left out.
  EXPECT_EQ(requests[0].body,
            R"({"device_id": "dev-1", "quorvin_version": "0.2.1", "install_key": "SECRET-KEY", )"
            R"("company_name": "Caf\u00e9", "contact_name": "", "contact_email": "", )"
            R"("contact_phone": "", "company_address": "", "hostname": "h1", )"
            R"("platform": "linux", "os_version": "6.1", "cpu_model": "cpu", "ram_mb": 1024, )"
            R"("disk_gb": 10, "ip_addresses": ["10.0.0.2"], "mac_address": "aa"})");

  const auto folder = data.path() / "mqtt";
  // The folder is open to its owner alone and so are the three files, since one of them is the
  // private key.
  EXPECT_EQ(file_mode(folder), 0700u);
  for (const char* name : {"client.crt", "client.key", "ca.pem"}) {
    EXPECT_EQ(file_mode(folder / name), 0600u) << name;
  }
  EXPECT_EQ(slurp(folder / "client.key"), "-----KEY-----\n");
  // Read back from disk: the endpoint, port and paths must be saved, not just set in memory.
  const QuorvinConfig saved = QuorvinConfig::load();
  EXPECT_EQ(saved.mqtt_endpoint, "broker.example");
  EXPECT_EQ(saved.mqtt_port, 8884);
  EXPECT_EQ(saved.mqtt_cert_path, (folder / "client.crt").string());
  EXPECT_EQ(saved.mqtt_key_path, (folder / "client.key").string());
  EXPECT_EQ(saved.mqtt_ca_path, (folder / "ca.pem").string());
  EXPECT_TRUE(logs.has("quorvin.agent INFO: Registration successful: welcome"));
  EXPECT_TRUE(logs.contains("MQTT cert material written to " + folder.string()));
  // The log is captured at DEBUG, so this covers the detailed lines as well: neither the install
  // key nor the private key may appear in one.
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("SECRET-KEY"), std::string::npos) << line;
    EXPECT_EQ(line.find("-----KEY-----"), std::string::npos) << line;
  }
}

TEST_F(RegisterTest, AnswersWithoutNewMaterialKeepFilesAndPaths) {
  struct Case {
    const char* name;
    Json answer;
    std::int64_t port;
    const char* endpoint;
    const char* line;
  };
  // An incomplete set of PEMs counts as no material: nothing is written and the old paths stay,
  // while the endpoint and port are still taken over.
  Json two_of_three = material();
  two_of_three.erase("ca_cert");
  Json port_text = Json::object({{"endpoint", "b2"}, {"port", "9001"}});
  // Each row gives the answer, then the port, endpoint and log line expected after it. Without an
  // mqtt member the port becomes 8883 and the endpoint stays; a port given as the text "9001" is
  // taken as the number 9001.
  const Case cases[] = {
      {"no mqtt member", Json::object(), 8883, "old.example",
       "MQTT endpoint set to <unset> (no new cert material in response)"},
      {"endpoint and port", Json::object({{"mqtt", material(false)}}), 8884, "broker.example",
       "MQTT endpoint set to broker.example (no new cert material in response)"},
      {"two of three PEMs", Json::object({{"mqtt", two_of_three}}), 8884, "broker.example",
       "MQTT endpoint set to broker.example"},
      {"port as text", Json::object({{"mqtt", port_text}}), 9001, "b2", "MQTT endpoint set to b2"},
  };
  for (const auto& c : cases) {
    // Set again for each row, because the row before changed them. The odd port 1234 shows that an
    // expected 8883 was really assigned and not left over.
    config.mqtt_endpoint = "old.example";
    config.mqtt_port = 1234;
    config.mqtt_cert_path = "/old/cert";
    logs.clear();
    answer(Reply::json(to_wire_json(c.answer)));
    QuorvinAgent agent(config, test_support::quiet_seams(fixed_inventory));
    EXPECT_TRUE(agent.register_()) << c.name;
    EXPECT_TRUE(agent.is_registered()) << c.name;
    EXPECT_EQ(config.mqtt_port, c.port) << c.name;
    EXPECT_EQ(config.mqtt_endpoint, c.endpoint) << c.name;
    EXPECT_EQ(config.mqtt_cert_path, "/old/cert") << c.name;
    EXPECT_TRUE(logs.contains(c.line)) << c.name;
    EXPECT_TRUE(logs.contains("Registration successful: OK")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(data.path() / "mqtt")) << c.name;
    EXPECT_EQ(QuorvinConfig::load().mqtt_port, c.port) << c.name;
  }
}

TEST_F(RegisterTest, RefusalsAndBadAnswersChangeNothing) {
  struct Case {
    const char* name;
    Reply reply;
    const char* line;
  };
  // The last row has a usable endpoint "e" next to a port that is no number; the endpoint must
  // still be "" afterwards, so nothing is taken over before the whole answer is accepted.
  const Case cases[] = {
      {"403", Reply::status_only(403, R"({"error": "bad install key"})"),
       R"(quorvin.agent ERROR: Registration failed (HTTP 403): {"error": "bad install key"})"},
      {"not json", Reply::text("<html>"), "quorvin.agent ERROR: Registration failed: "},
      {"not an object", Reply::json("[1]"), "quorvin.agent ERROR: Registration failed: "},
      {"mqtt not an object", Reply::json(R"({"mqtt": "x"})"),
       "quorvin.agent ERROR: Registration failed: "},
      {"bad port", Reply::json(R"({"mqtt": {"endpoint": "e", "port": "eighty"}})"),
       "quorvin.agent ERROR: Registration failed: "},
  };
  // The config is not reset between rows, so a change made by one refused answer would also show
  // in the rows after it.
  for (const auto& c : cases) {
    logs.clear();
    answer(c.reply);
    QuorvinAgent agent(config, test_support::quiet_seams(fixed_inventory));
    EXPECT_FALSE(agent.register_()) << c.name;
    EXPECT_FALSE(agent.is_registered()) << c.name;
    EXPECT_TRUE(logs.contains(c.line)) << c.name << "\n" << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(config.mqtt_port, 8883) << c.name;
    EXPECT_EQ(config.mqtt_endpoint, "") << c.name;
    EXPECT_FALSE(std::filesystem::exists(config_file())) << c.name;
  }
}

TEST_F(RegisterTest, UnusableAddressesFailWithoutEscaping) {
  // The address with the trailing slash has to stay last: the check after the loop looks at the
  // server's latest request. No handler is set here, so that address fails too, although it
  // reaches the server.
  for (const std::string& url : {std::string(), std::string("api.example"),
                                 std::string("https://127.0.0.1:1"), server.url() + "/"}) {
    logs.clear();
    config.api_url = url;
    EXPECT_FALSE(enrol()) << url;
    EXPECT_TRUE(logs.contains("quorvin.agent ERROR: Registration failed")) << url;
  }
  // A trailing slash gives two slashes before "api".
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests().back().path, "//api/v1/quorvin/register");
}

TEST_F(RegisterTest, APlainHttpAddressIsRefusedBeforeTheKeyLeaves) {
  config.api_url = "http://127.0.0.1:" + std::to_string(server.port());
  EXPECT_FALSE(enrol());
  EXPECT_TRUE(logs.contains("quorvin.agent ERROR: Registration failed: refusing a URL that is "
                            "not https: http://127.0.0.1:"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RegisterTest, ServerFromAnUnknownCaIsRefused) {
  test_support::HttpsServer stranger(test_support::test_pki_dir() / "other-server.pem",
                                     test_support::test_pki_dir() / "other-server.key");
  // An answer of {} would count as a successful enrolment, so a failure here can come only from
  // the server's certificate.
  stranger.handle(
      kPath, [](const test_support::RecordedRequest&) { return Reply::json("{}"); }, "POST");
  config.api_url = stranger.url();
  EXPECT_FALSE(enrol());
  // The connection is given up before the request is sent, so the install key does not reach this
  // server.
  EXPECT_TRUE(stranger.requests().empty());
  EXPECT_TRUE(logs.contains("Registration failed: "));
}

TEST_F(RegisterTest, FailedProvisioningLeavesRecordAndFilesAsTheyWere) {
  // An earlier enrolment.
  answer(Reply::json(to_wire_json(Json::object({{"mqtt", material()}}))));
  ASSERT_TRUE(enrol());
  // The saved file's exact bytes, to show later that the failed enrolment did not rewrite it.
  const std::string before = slurp(config_file());
  const auto key_file = data.path() / "mqtt" / "client.key";

  // The next answer has a new endpoint and material whose CA is not a text: the certificate
  // and key would already be replaced when the CA fails.
  Json bad = material();
  bad["endpoint"] = "new.example";
  bad["client_cert"] = "-----NEW CERT-----\n";
  bad["private_key"] = "-----NEW KEY-----\n";
  bad["ca_cert"] = 42;
  answer(Reply::json(to_wire_json(Json::object({{"mqtt", bad}}))));
  // The second agent starts from what the first enrolment saved, as a restarted process would.
  config = QuorvinConfig::load();
  QuorvinAgent agent(config, test_support::quiet_seams(fixed_inventory));
  EXPECT_FALSE(agent.register_());
  EXPECT_EQ(config.mqtt_endpoint, "broker.example");
  EXPECT_EQ(slurp(config_file()), before);
  EXPECT_EQ(slurp(key_file), "-----KEY-----\n");
  EXPECT_EQ(file_mode(key_file), 0600u);
  EXPECT_TRUE(logs.contains("Registration successful: OK"));
}

}  // namespace
}  // namespace quorvin
