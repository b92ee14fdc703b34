// The MQTT session through a proxy: an HTTP CONNECT proxy (through the session's loopback
// bridge) and a SOCKS5 proxy, both with credentials, in front of a real broker; the broker's
// name checked end to end; refusals named without the credentials.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quorvin/common/proxy.hpp"
#include "quorvin/mqtt/proxy_tunnel.hpp"
#include "quorvin/mqtt/session.hpp"
#include "quorvin/os/net_socket.hpp"
#include "support/broker.hpp"
#include "support/environment.hpp"
#include "support/log_capture.hpp"
#include "support/tcp_proxy.hpp"

namespace quorvin {
namespace {

using namespace std::chrono_literals;
using test_support::Broker;
using test_support::BrokerOptions;
using test_support::LogCapture;
using test_support::MqttPeer;
using test_support::ProxyRules;
using test_support::ScopedEnvironment;
using test_support::TcpProxy;
using test_support::TestPki;
using ::testing::HasSubstr;

const std::string PROXY_DEVICE = "d-proxy";
const std::string PASSWORD = "pr0xy-s3cret";

// Each test puts a proxy with credentials in front of a real broker, names it through the
// configured proxy URL and runs once for HTTP and once for SOCKS5. The certificates are shared by
// the suite, while the log capture belongs to one test.
class MqttProxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  // The configured proxy URL is set through a free function and outlives the fixture object.
  // Clearing it here, which also happens after a failed ASSERT, keeps a later test from connecting
  // through a proxy that is gone.
  void TearDown() override { set_configured_proxy_url(""); }

  std::unique_ptr<QuorvinMQTTClient> make_client(int port) {
    MqttOptions options;
    options.retry_first = 200ms;
    options.retry_cap = 1s;
    const auto pem = [](const char* name) { return (*pki_ / name).string(); };
    return std::make_unique<QuorvinMQTTClient>(
        MqttSettings{"localhost", port, PROXY_DEVICE, pem("client.pem"), pem("client.key"),
                     pem("ca.pem")},
        CommandCallback{}, options);
  }

  // A proxy of this kind that asks for credentials and tunnels localhost:`port` to `to`.
  static std::unique_ptr<TcpProxy> proxy_for(bool socks5, int port, int to) {
    // `port` is the one the client asks for and `to` the one the proxy really connects to. Equal
    // values give an honest proxy; different ones let a test divert the tunnel without the client
    // being told.
    ProxyRules rules;
    rules.socks5 = socks5;
    rules.routes = {{"localhost:" + std::to_string(port), to}};
    rules.username = "agent";
    rules.password = PASSWORD;
    return std::make_unique<TcpProxy>(rules);
  }

  // The password goes into the URL as it stands, so a test must not use one with characters that a
  // URL needs escaped, such as "@" or "/".
  static std::string url_of(bool socks5, const TcpProxy& proxy, const std::string& password) {
    return std::string(socks5 ? "socks5" : "http") + "://agent:" + password +
           "@127.0.0.1:" + std::to_string(proxy.port());
  }

  // Goes through the lines captured so far, from DEBUG up, so it has to be called after the
  // traffic whose log it is to judge.
  void expect_no_password_logged() const {
    for (const auto& line : log_.lines()) EXPECT_THAT(line, Not(HasSubstr(PASSWORD)));
  }

  static TestPki* pki_;
  LogCapture log_{"DEBUG"};
  // Whatever proxy the machine's environment names stays out of the way.
  ScopedEnvironment environment_{
      {{"https_proxy", ""}, {"HTTPS_PROXY", ""}, {"all_proxy", ""}, {"ALL_PROXY", ""}}};
};

TestPki* MqttProxy::pki_ = nullptr;

// Runs one whole session through each kind of proxy. It checks what the proxy was asked for, what
// the log says of the route, and that a message published through the tunnel reaches a peer
// connected directly to the broker.
TEST_F(MqttProxy, ConnectsThroughEitherKindWithOnlyATunnelToTheBrokersName) {
  Broker broker(*pki_);
  MqttPeer peer(*pki_, broker.port());
  peer.subscribe_device(PROXY_DEVICE);
  for (const bool socks5 : {false, true}) {
    SCOPED_TRACE(socks5 ? "socks5" : "http");
    const auto proxy = proxy_for(socks5, broker.port(), broker.port());
    // Set before the client is made and connected, so that the choice of proxy is in place for its
    // first attempt.
    set_configured_proxy_url(url_of(socks5, *proxy, PASSWORD));
    auto client = make_client(broker.port());
    client->connect();
    ASSERT_TRUE(client->wait_connected(10s)) << broker.log();
    const std::string target = "localhost:" + std::to_string(broker.port());
    // Compares the whole list, so it also shows that a single request was made: no second attempt,
    // and no request for anything but the broker's name and port.
    EXPECT_EQ(proxy->requests(),
              std::vector<std::string>{socks5 ? "SOCKS5 CONNECT " + target
                                              : "CONNECT " + target + " HTTP/1.1"});
    EXPECT_TRUE(log_.has("quorvin.mqtt INFO: Connecting to MQTT broker " + target +
                         " through the proxy " + (socks5 ? "socks5" : "http") +
                         "://127.0.0.1:" + std::to_string(proxy->port()) + " (proxy_url)"));
    // Before the tunnel opened the proxy saw nothing of the session: the MQTT handshake,
    // client id included, went inside TLS.
    EXPECT_THAT(proxy->request_bytes(), Not(HasSubstr(PROXY_DEVICE)));
    const std::string topic = "orlimo/quorvin/" + PROXY_DEVICE + "/heartbeat";
    // One peer serves both rounds, so in the second round this topic already holds the first
    // round's heartbeat. Waiting for one more than the count so far keeps that old message from
    // passing for the new one.
    const std::size_t before = peer.messages_on(topic).size();
    client->publish("HEARTBEAT", Json::object());
    EXPECT_TRUE(peer.wait_for(topic, before + 1));
    client->disconnect();
  }
  expect_no_password_logged();
}

// The client asks for the broker by name and the proxy quietly connects it to another one. The
// session must notice from the certificate, since the tunnel itself opens normally.
TEST_F(MqttProxy, AnImpostorBehindTheProxyIsRefusedByTheBrokersName) {
  Broker broker(*pki_);
  BrokerOptions impostor_options;
  // Both brokers take their files from the same TestPki; the impostor presents the "wronghost"
  // pair instead of the default.
  impostor_options.server_cert = "wronghost.pem";
  impostor_options.server_key = "wronghost.key";
  Broker impostor(*pki_, impostor_options);
  for (const bool socks5 : {false, true}) {
    SCOPED_TRACE(socks5 ? "socks5" : "http");
    // The proxy sends the tunnel for the broker's name to the impostor.
    const auto proxy = proxy_for(socks5, broker.port(), impostor.port());
    set_configured_proxy_url(url_of(socks5, *proxy, PASSWORD));
    auto client = make_client(broker.port());
    client->connect();
    // Only the start of the message is given, as the text after "certificate verify failed: " is
    // the reason in detail.
    ASSERT_TRUE(
        log_.wait_for("quorvin.mqtt ERROR: MQTT connection failed: certificate verify "
                      "failed: ",
                      10000));
    EXPECT_FALSE(client->is_connected());
    // The impostor never logged the device's client id, so the session stopped at the TLS
    // handshake and sent no MQTT greeting.
    EXPECT_EQ(impostor.log_count("as " + PROXY_DEVICE), 0);
    client->disconnect();
    // Both rounds wait for the same text, so the first round's line would satisfy the second at
    // once. The client is disconnected before this, so that a retry of its own does not write the
    // line again afterwards.
    log_.clear();
  }
}

// The tunnel is refused because of the password, and the error has to name the proxy and the
// target while leaving user and password out of the proxy's address.
TEST_F(MqttProxy, ARefusedTunnelIsNamedWithoutTheCredentials) {
  Broker broker(*pki_);
  const std::string target = "localhost:" + std::to_string(broker.port());
  for (const bool socks5 : {false, true}) {
    SCOPED_TRACE(socks5 ? "socks5" : "http");
    const auto proxy = proxy_for(socks5, broker.port(), broker.port());
    // The wrong password contains the right one, so a search for the right one would find either
    // in a line.
    set_configured_proxy_url(url_of(socks5, *proxy, "wrong-" + PASSWORD));
    auto client = make_client(broker.port());
    client->connect();
    const std::string shown =
        std::string(socks5 ? "socks5" : "http") + "://127.0.0.1:" + std::to_string(proxy->port());
    // The two kinds fail with different detail. The HTTP proxy answers with a status line, which
    // is quoted, so the 407 shows; for SOCKS5 the message says only that the tunnel did not open,
    // with the proxy's address in brackets.
    const std::string line = socks5
                                 ? "quorvin.mqtt ERROR: MQTT connection failed: the proxy " +
                                       shown + " (127.0.0.1) did not open the tunnel to " + target
                                 : "quorvin.mqtt ERROR: MQTT connection failed: the proxy " +
                                       shown + " refused the tunnel to " + target +
                                       ": HTTP/1.1 407 Proxy Authentication Required";
    EXPECT_TRUE(log_.wait_for(line, 10000)) << ::testing::PrintToString(log_.lines());
    EXPECT_FALSE(client->is_connected());
    client->disconnect();
    log_.clear();
  }
  expect_no_password_logged();
}

// The blocking tunnel of `doctor`'s broker check: both client protocols, by the broker's name.
TEST_F(MqttProxy, TheCheckOpensTheSameTunnelAndNamesARefusal) {
  Broker broker(*pki_);
  const std::string target = "localhost:" + std::to_string(broker.port());
  for (const bool socks5 : {false, true}) {
    SCOPED_TRACE(socks5 ? "socks5" : "http");
    const auto proxy = proxy_for(socks5, broker.port(), broker.port());
    const ProxyChoice good = parse_proxy_url(url_of(socks5, *proxy, PASSWORD), "proxy_url");
    // open_tunnel hands back a connected socket that the caller must close. Only the opening of
    // the tunnel is tested here, so it is closed without any TLS or MQTT on it.
    close_socket(mqtt::open_tunnel(good, "localhost", broker.port(), 5s));
    EXPECT_EQ(proxy->requests().back(),
              socks5 ? "SOCKS5 CONNECT " + target : "CONNECT " + target + " HTTP/1.1");
    // The URL is parsed directly and not set as the configured one, so this test leaves no state
    // behind for TearDown to clear.
    const ProxyChoice bad = parse_proxy_url(url_of(socks5, *proxy, "nope"), "proxy_url");
    try {
      // Wrapped in close_socket so that a tunnel that opens against expectation is still closed
      // before the failure is recorded.
      close_socket(mqtt::open_tunnel(bad, "localhost", broker.port(), 5s));
      ADD_FAILURE() << "no refusal";
    } catch (const mqtt::ProxyError& error) {
      // shown() is the form of the proxy's address meant for messages; the next check makes sure
      // that the password did not come along with it.
      EXPECT_THAT(error.what(), HasSubstr("the proxy " + bad.shown()));
      EXPECT_THAT(error.what(), Not(HasSubstr("nope")));
    }
  }
}

}  // namespace
}  // namespace quorvin
