// Broker and network faults, and abusive input, against a running agent: its main loop, its
// command thread and its MQTT network thread all at work through a real broker with
// client-certificate TLS. Each test prints its figures (lines starting with "figure:").
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include "quorvin/agent/agent.hpp"
#include "quorvin/os/executable.hpp"
#include "support/broker.hpp"
#include "support/expected.hpp"
#include "support/https_server.hpp"
#include "support/log_capture.hpp"
#include "support/tcp_proxy.hpp"
#include "support/temp_dir.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVIN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORVIN_SANITIZED 1
#endif
#endif

namespace quorvin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::Broker;
using test_support::BrokerOptions;
using test_support::LogCapture;
using test_support::MqttPeer;
using test_support::TcpProxy;
using test_support::TestPki;
using test_support::use_broker;

const std::string kDevice = "dev-1";
const std::string kPrefix = "orlimo/quorvin/dev-1/";
constexpr auto kKeepalive = 5s;  // the least the client library takes
constexpr auto kRetryFirst = 100ms;
constexpr auto kRetryCap = 1s;

#ifdef QUORVIN_SANITIZED
// The sanitizers keep freed memory in quarantine (hundreds of MiB): resident memory says
// nothing about leaks there and is only reported.
constexpr long kRssGrowthKib = std::numeric_limits<long>::max();
#else
constexpr long kRssGrowthKib = 16 * 1024;
#endif
#undef QUORVIN_SANITIZED

int open_fds() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
    --count;  // the folder's own descriptor
  }
  return count;
}

long vm_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long value = 0;
      status >> value;
      return value;
    }
    status.ignore(1 << 16, '\n');
  }
  return -1;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <typename Condition>
bool wait_until(std::chrono::milliseconds timeout, Condition condition) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// "first/last/max" of a series of samples, for the figures.
template <typename T>
std::string spread(const std::vector<T>& values) {
  if (values.empty()) return "none";
  return fmt::format("first {} last {} max {}", values.front(), values.back(),
                     *std::max_element(values.begin(), values.end()));
}

void figure(const std::string& text) { std::printf("figure: %s\n", text.c_str()); }

// The burst below passes ten thousand messages through the broker each way; the broker's own
// per-client bound (1000 waiting) must not be what drops them.
BrokerOptions lenient_queues() {
  BrokerOptions options;
  options.max_queued_messages = 20000;
  return options;
}

class NetFaults : public ::testing::Test {
 protected:
  test_support::TempDataDir data;
  TestPki pki;
  Broker broker{pki, lenient_queues()};
  std::atomic<int> session_port{0};  // the MQTT port enrolment answers with
  test_support::TrustedHttpsServer server;
  test_support::TempDir install;
  QuorvinConfig config;
  LogCapture logs{"INFO"};
  std::unique_ptr<QuorvinAgent> agent;
  std::thread loop;
  std::unique_ptr<MqttPeer> platform;

  void SetUp() override {
    // Enrolment confirms the endpoint the session runs with (a different one would start a
    // new session).
    server.handle(
        "/api/v1/quorvin/register",
        [this](const test_support::RecordedRequest&) {
          return test_support::Reply::json(
              R"({"message": "ok", "mqtt": {"endpoint": "localhost", "port": )" +
              std::to_string(session_port.load()) + "}}");
        },
        "POST");
    config.device_id = kDevice;
    config.api_url = server.url();
    config.update_manifest_base_url = server.url("/downloads/quorvin/");
    use_broker(config, broker, pki);
    config.heartbeat_interval = 1;
    config.telemetry_interval = 1;
    test_support::spit(install / "quorvin", "old build\n");
    set_executable_path_for_testing(install / "quorvin");
    platform = std::make_unique<MqttPeer>(pki, broker.port(), "platform");
    platform->subscribe_device(kDevice);
  }

  void TearDown() override {
    if (loop.joinable()) {
      agent->request_stop();
      loop.join();
    } else if (agent) {
      agent->mqtt_client().disconnect();
    }
    set_executable_path_for_testing(std::nullopt);
  }

  // Short back-off and the shortest keep-alive, so that faults show within seconds.
  static MqttOptions mqtt_options() {
    MqttOptions options;
    options.retry_first = kRetryFirst;
    options.retry_cap = kRetryCap;
    options.keepalive = kKeepalive;
    return options;
  }

  // Runs the whole agent (start sequence and main loop, a heartbeat and telemetry every second)
  // on a thread of its own, with its session on `port`.
  void start_agent(int port) {
    config.mqtt_port = port;
    session_port = port;
    AgentSeams seams = test_support::quiet_seams();
    seams.collect_metrics = [] { return Json::object({{"cpu_percent", 1.5}}); };
    seams.sleep = [](double) { std::this_thread::sleep_for(100ms); };
    seams.mqtt = mqtt_options();
    agent = std::make_unique<QuorvinAgent>(config, seams);
    loop = std::thread([this] { agent->start(); });
    ASSERT_TRUE(broker.wait_subscribed(kDevice, 1, 30s));
  }

  size_t count(const std::string& fragment) const {
    size_t n = 0;
    for (const auto& line : logs.lines()) n += line.find(fragment) != std::string::npos;
    return n;
  }

  std::vector<Json> payloads(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& message : platform->messages_on(kPrefix + type)) {
      out.push_back(parse_json(message.payload)["payload"]);
    }
    return out;
  }

  // Sends a PING and waits for its PONG.
  bool ping(const std::string& id, std::chrono::milliseconds timeout = 30s) {
    platform->send_command(kDevice, R"({"type": "ping", "request_id": ")" + id + "\"}");
    return wait_until(timeout, [&] {
      for (const auto& pong : payloads("pong")) {
        if (pong["request_id"] == id) return true;
      }
      return false;
    });
  }

  // Waits for the final command result of `command_id`; its status (IN_PROGRESS on time-out
  // after that, nothing when none came).
  std::optional<std::string> result_of(const std::string& command_id) {
    std::optional<std::string> status;
    wait_until(60s, [&] {
      for (const auto& event : payloads("event")) {
        if (event.value("command_id", "") == command_id) status = event["status"];
      }
      return status.has_value() && *status != "IN_PROGRESS";
    });
    return status;
  }

  // Waits until the agent's session has lost its connection `losses` times in all.
  bool wait_losses(size_t losses, std::chrono::milliseconds timeout) {
    return wait_until(timeout, [&] { return count("Unexpected MQTT disconnect") >= losses; });
  }
};

// The broker killed (SIGKILL) or stopped (SIGTERM) and started again, again and again, while
// the main loop publishes and commands (PING, CONFIG_UPDATE, UPDATE) keep coming: every time
// the session is back and subscribed within the back-off cap plus the keep-alive, a PING gets
// its PONG, and the process's descriptors and memory stay flat.
TEST_F(NetFaults, TwentyFourBrokerRestartsEachFollowedByAReconnectAndAnAnsweredPing) {
  constexpr int kRestarts = 24;
  start_agent(broker.port());
  ASSERT_TRUE(ping("before"));

  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> down_ms(0, 1500);
  std::vector<long> reconnect_ms;
  std::vector<int> fds;
  std::vector<long> rss;
  const long bound_ms = std::chrono::milliseconds(kRetryCap + kKeepalive).count();
  for (int k = 1; k <= kRestarts; ++k) {
    SCOPED_TRACE("restart " + std::to_string(k));
    broker.stop(k % 2 == 1 ? SIGKILL : SIGTERM);
    ASSERT_TRUE(wait_until(15s, [&] { return !agent->mqtt_client().is_connected(); }));
    // Down from a moment to longer than the back-off cap: the session is caught at every point
    // of its back-off.
    std::this_thread::sleep_for(std::chrono::milliseconds(down_ms(random)));
    broker.start();
    const auto listening = Clock::now();
    ASSERT_TRUE(broker.wait_subscribed(kDevice, k + 1, 60s)) << broker.log();
    reconnect_ms.push_back(static_cast<long>(seconds_since(listening) * 1000));
    EXPECT_LE(reconnect_ms.back(), bound_ms);
    // A new platform connection each time (the test peer's own reconnection is not what is
    // under test here).
    platform.reset();
    platform = std::make_unique<MqttPeer>(pki, broker.port(), "platform");
    platform->subscribe_device(kDevice);

    const std::string n = std::to_string(k);
    if (k % 3 == 1) {
      // A patch on the command thread while the main loop reads the intervals.
      platform->send_command(kDevice,
                             R"({"type": "config_update", "command_id": "c-)" + n +
                                 R"(", "payload": {"config": {"telemetry_interval_seconds": )" +
                                 std::to_string(1 + k % 2) + "}}}");
      EXPECT_EQ(result_of("c-" + n), "SUCCESS");
    } else if (k % 3 == 2) {
      // An update whose manifest is missing: a failed result, and the agent runs on.
      platform->send_command(kDevice,
                             R"({"type": "update", "command_id": "u-)" + n +
                                 R"(", "payload": {"version": "9.9.9", "manifest_url": ")" +
                                 server.url("/downloads/quorvin/stable/manifest.json") + "\"}}");
      EXPECT_EQ(result_of("u-" + n), "FAILED");
    }
    ASSERT_TRUE(ping("r-" + n));
    ASSERT_TRUE(agent->is_running());
    fds.push_back(open_fds());
    rss.push_back(vm_rss_kib());
  }

  EXPECT_TRUE(agent->is_running());
  EXPECT_EQ(agent->deferred_exit_code(), 0);
  EXPECT_EQ(count("Subscribed to " + kPrefix + "commands"), static_cast<size_t>(kRestarts + 1));
  // Flat: a descriptor or a connection's worth of memory kept per restart would show here.
  EXPECT_LE(fds.back(), fds.front() + 3) << spread(fds);
  EXPECT_LE(*std::max_element(fds.begin(), fds.end()), fds.front() + 6) << spread(fds);
  EXPECT_LE(rss.back() - rss.front(), kRssGrowthKib) << spread(rss);
  figure(
      fmt::format("{} broker restarts; subscribed again after the broker listened (ms): {}; "
                  "bound {} ms",
                  kRestarts, spread(reconnect_ms), bound_ms));
  figure("open descriptors after each restart: " + spread(fds));
  figure("VmRSS KiB after each restart: " + spread(rss));
}

// A broker stopped (SIGSTOP) for longer than the keep-alive: the session notices by itself,
// keeps trying without hanging on attempts that get no answer, and is back soon after the
// broker continues.
TEST_F(NetFaults, AStalledBrokerIsNoticedAndTheSessionComesBackAfterItContinues) {
  start_agent(broker.port());
  ASSERT_TRUE(ping("before"));
  const size_t losses = count("Unexpected MQTT disconnect");

  broker.signal(SIGSTOP);
  struct Continue {
    Broker& broker;
    ~Continue() { broker.signal(SIGCONT); }
  } continue_at_exit{broker};
  const auto stopped = Clock::now();
  ASSERT_TRUE(wait_losses(losses + 1, 4 * kKeepalive));
  const double noticed = seconds_since(stopped);
  // The connection is given up once nothing came for one and a half keep-alives.
  EXPECT_LE(noticed, std::chrono::duration<double>(kKeepalive * 1.5 + 1s).count());
  // Stay stopped while new attempts reach the frozen broker and get no answer.
  std::this_thread::sleep_for(kKeepalive + kRetryCap + 1s);
  EXPECT_TRUE(agent->is_running());

  broker.signal(SIGCONT);
  const auto resumed = Clock::now();
  ASSERT_TRUE(broker.wait_subscribed(kDevice, 2, 60s)) << broker.log();
  const double back = seconds_since(resumed);
  EXPECT_LE(back, std::chrono::duration<double>(kRetryCap + kKeepalive).count());
  ASSERT_TRUE(platform->wait_connected(20s));
  EXPECT_TRUE(ping("after"));
  EXPECT_TRUE(agent->is_running());
  figure(
      fmt::format("broker stopped {:.1f} s: loss noticed after {:.1f} s (keep-alive {} s); "
                  "subscribed again {:.2f} s after it continued",
                  seconds_since(stopped) - back, noticed, kKeepalive.count(), back));
}

// A link that dies without either end noticing (the proxy passes nothing and closes nothing):
// the keep-alive finds it, attempts into the dead link are cut short, and once the link works
// again the session is back within the back-off cap plus the keep-alive.
TEST_F(NetFaults, AHalfOpenLinkIsFoundByTheKeepAliveAndLeftForANewConnection) {
  TcpProxy proxy(broker.port());
  start_agent(proxy.port());
  ASSERT_TRUE(ping("before"));
  const size_t losses = count("Unexpected MQTT disconnect");

  proxy.go_dark();
  const auto dark = Clock::now();
  ASSERT_TRUE(wait_losses(losses + 1, 4 * kKeepalive));
  const double noticed = seconds_since(dark);
  EXPECT_LE(noticed, std::chrono::duration<double>(kKeepalive * 1.5 + 1s).count());
  // A new attempt goes into the dead link and hangs there longer than the keep-alive.
  ASSERT_TRUE(wait_until(20s, [&] { return proxy.accepted() >= 2; }));
  std::this_thread::sleep_for(kKeepalive + kRetryCap + 1s);
  EXPECT_TRUE(agent->is_running());
  const int attempts_in_the_dark = proxy.accepted() - 1;
  EXPECT_GE(attempts_in_the_dark, 2);  // the first stuck attempt was given up

  proxy.restore();
  const auto restored = Clock::now();
  ASSERT_TRUE(broker.wait_subscribed(kDevice, 2, 60s)) << broker.log();
  const double back = seconds_since(restored);
  // A stuck attempt is cut a keep-alive after it began, the next waits at most the cap; a
  // little over for the handshake on a loaded machine.
  EXPECT_LE(back, std::chrono::duration<double>(kRetryCap + kKeepalive + 3s).count());
  EXPECT_TRUE(ping("after"));
  EXPECT_TRUE(agent->is_running());
  figure(
      fmt::format("half-open link: loss noticed after {:.1f} s (keep-alive {} s); {} attempt(s) "
                  "into the dead link; subscribed again {:.1f} s after it worked again",
                  noticed, kKeepalive.count(), attempts_in_the_dark, back));
}

// Oversized, deeply nested and malformed commands through the broker: each is refused with the
// session's error line (or answered, when it is a well-formed command), nothing crashes, and
// the next command is handled as usual.
TEST_F(NetFaults, AbusiveCommandsAreRefusedOneByOneAndTheSessionGoesOn) {
  constexpr int kDepth = 100000;
  const std::string deep_array = std::string(kDepth, '[') + std::string(kDepth, ']');
  std::string deep_object;
  for (int k = 0; k < kDepth; ++k) deep_object += R"({"a": )";
  // Appended in two steps: `"1" + std::string&&` trips GCC 12's false -Wrestrict at -O3.
  deep_object += "1";
  deep_object += std::string(kDepth, '}');
  const std::string mib(1 << 20, 'x');
  struct Case {
    std::string name;
    std::string bytes;
    std::string answer;  // the PONG's request id, or the error line's fragment
    bool answered;
  };
  const std::vector<Case> cases = {
      {"a 1 MiB ping", R"({"type": "ping", "request_id": "big", "pad": ")" + mib + "\"}", "big",
       true},
      {"1 MiB that is not JSON", mib, "parse error", false},
      {"arrays nested 100,000 deep", deep_array, "nested deeper than 256 levels", false},
      {"a ping whose payload is nested 100,000 deep",
       R"({"type": "ping", "request_id": "deep", "payload": )" + deep_array + "}",
       "nested deeper than 256 levels", false},
      {"a patch nested 100,000 deep",
       R"({"type": "config_update", "command_id": "c-deep", "payload": {"config": )" + deep_object +
           "}}",
       "nested deeper than 256 levels", false},
      {"brackets inside a string do not nest",
       R"({"type": "ping", "request_id": "brackets", "pad": ")" + std::string(kDepth, '[') +
           std::string(kDepth, '{') + "\"}",
       "brackets", true},
      {"an invalid start byte outside strings", "{\"type\": \"ping\", \"request_id\": \"u1\"}\xff",
       "invalid start byte", false},
      {"a cut sequence in a string", "{\"type\": \"ping\", \"request_id\": \"\xc3(\"}",
       "invalid continuation byte", false},
      {"an overlong form in a string", "{\"type\": \"ping\", \"request_id\": \"\xc0\xaf\"}",
       "invalid start byte", false},
      {"an encoded surrogate in a string", "{\"type\": \"ping\", \"request_id\": \"\xed\xa0\x80\"}",
       "invalid continuation byte", false},
      {"a code point beyond U+10FFFF", "{\"type\": \"ping\", \"request_id\": \"\xf4\x90\x80\x80\"}",
       "invalid continuation byte", false},
      {"a cut sequence at the end", "{\"type\": \"ping\"}\xe2\x82", "unexpected end of data",
       false},
      {"an escaped lone surrogate", R"({"type": "ping", "request_id": "\udc80"})", "surrogate",
       false},
  };
  start_agent(broker.port());
  const long rss_before = vm_rss_kib();
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    const size_t errors = count("Failed to process MQTT message: ");
    const size_t pongs = payloads("pong").size();
    platform->send_command(kDevice, c.bytes);
    // A PING sent behind it proves the agent is done with it.
    ASSERT_TRUE(ping("after-" + std::to_string(k)));
    const auto answers = payloads("pong");
    if (c.answered) {
      ASSERT_EQ(answers.size(), pongs + 2);
      EXPECT_EQ(answers[pongs]["request_id"], c.answer);
      EXPECT_EQ(count("Failed to process MQTT message: "), errors);
    } else {
      EXPECT_EQ(answers.size(), pongs + 1);
      EXPECT_EQ(count("Failed to process MQTT message: "), errors + 1);
      std::string refusal;
      for (const auto& line : logs.lines()) {
        if (line.find("Failed to process MQTT message: ") != std::string::npos) refusal = line;
      }
      EXPECT_NE(refusal.find(c.answer), std::string::npos) << refusal;
    }
  }
  // Nothing is published back for a refused command.
  EXPECT_TRUE(payloads("event").empty());
  EXPECT_TRUE(agent->is_running());
  figure(fmt::format("{} abusive commands: VmRSS KiB before {} after {}", cases.size(), rss_before,
                     vm_rss_kib()));
}

// Ten thousand PINGs in a row: ten thousand PONGs, in the order the PINGs were sent.
TEST_F(NetFaults, TenThousandCommandsInABurstAreAnsweredInArrivalOrder) {
  constexpr int kCommands = 10000;
  start_agent(broker.port());
  const long rss_before = vm_rss_kib();
  const auto sent = Clock::now();
  for (int k = 0; k < kCommands; ++k) {
    platform->send_command(kDevice, R"({"type": "ping", "request_id": )" + std::to_string(k) + "}");
  }
  const double sending = seconds_since(sent);
  ASSERT_TRUE(platform->wait_for(kPrefix + "pong", kCommands, 300s))
      << platform->messages_on(kPrefix + "pong").size() << " PONGs";
  const double answered = seconds_since(sent);
  const auto pongs = payloads("pong");
  ASSERT_EQ(pongs.size(), static_cast<size_t>(kCommands));
  int out_of_order = 0;
  for (int k = 0; k < kCommands; ++k) out_of_order += pongs[k]["request_id"] != k;
  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(count("Dropped a command"), 0u);
  const long rss_after = vm_rss_kib();
  EXPECT_LE(rss_after - rss_before, kRssGrowthKib);
  EXPECT_TRUE(agent->is_running());
  figure(
      fmt::format("{} PINGs sent in {:.1f} s, all PONGs in order after {:.1f} s; VmRSS KiB "
                  "before {} after {}",
                  kCommands, sending, answered, rss_before, rss_after));
}

// The queue of commands waiting for the command thread is bounded in number and in bytes: what
// arrives beyond the bound is dropped, the first drop is logged as an error, and the next
// command taken says how many were dropped. The commands taken keep their order.
TEST_F(NetFaults, AFullCommandQueueDropsWhatArrivesAndSaysSo) {
  MqttOptions options = mqtt_options();
  options.queue_max_commands = 3;
  options.queue_max_bytes = 4096;
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = true;
  std::vector<int> handled;
  QuorvinMQTTClient client(
      MqttSettings{"localhost", broker.port(), kDevice, (pki / "client.pem").string(),
                   (pki / "client.key").string(), (pki / "ca.pem").string()},
      [&](const Json& command) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !hold; });
        handled.push_back(command["n"].get<int>());
        changed.notify_all();
      },
      options);
  client.connect();
  ASSERT_TRUE(broker.wait_subscribed(kDevice));
  const auto command = [&](int n, size_t pad = 0) {
    platform->send_command(kDevice, R"({"type": "x", "n": )" + std::to_string(n) + R"(, "pad": ")" +
                                        std::string(pad, ' ') + "\"}");
  };
  const auto handled_now = [&] {
    std::lock_guard lock(mutex);
    return handled;
  };
  const auto release = [&](bool value) {
    std::lock_guard lock(mutex);
    hold = !value;
    changed.notify_all();
  };

  struct Release {
    std::function<void(bool)> release;
    ~Release() { release(true); }
  } release_at_exit{release};
  // Bytes of command(n, pad).
  const auto size_of = [](int n, size_t pad = 0) { return 31 + std::to_string(n).size() + pad; };

  command(0);  // in hand, held
  ASSERT_TRUE(logs.wait_for("Received command: x"));
  for (int n = 1; n <= 10; ++n) command(n);  // 1 to 3 wait, 4 to 10 are dropped
  command(11);
  // The session takes messages one after another: once it has acknowledged the twelfth, it
  // has dealt with the first eleven.
  ASSERT_TRUE(broker.wait_log("Received PUBACK from " + kDevice, 12)) << broker.log();
  EXPECT_EQ(count("quorvin.mqtt ERROR: Dropped a command of "), 1u);
  EXPECT_TRUE(logs.has(fmt::format(
      "quorvin.mqtt ERROR: Dropped a command of {} bytes: 3 commands ({} bytes) are already "
      "waiting, the most this agent queues",
      size_of(4), size_of(1) + size_of(2) + size_of(3))));
  release(true);
  // The queue has room again only once the command thread has taken what waited.
  ASSERT_TRUE(wait_until(20s, [&] { return handled_now().size() >= 4; }));
  command(12);
  ASSERT_TRUE(
      wait_until(20s, [&] { return !handled_now().empty() && handled_now().back() == 12; }));
  // Number 11 came just before or just after the queue had room again.
  const auto taken = handled_now();
  const bool eleven_taken = std::find(taken.begin(), taken.end(), 11) != taken.end();
  EXPECT_EQ(taken, eleven_taken ? (std::vector<int>{0, 1, 2, 3, 11, 12})
                                : (std::vector<int>{0, 1, 2, 3, 12}));
  // The network thread says so once the command is queued: maybe only after the command
  // thread has already handled it.
  EXPECT_TRUE(logs.wait_for(
      fmt::format("quorvin.mqtt WARNING: The command queue takes commands again; {} command(s) "
                  "were dropped while it was full",
                  eleven_taken ? 7 : 8)));

  // One command larger than the byte bound is dropped even with nothing waiting.
  command(13, 5000);
  command(14);
  ASSERT_TRUE(wait_until(20s, [&] { return handled_now().back() == 14; }));
  EXPECT_TRUE(logs.has(fmt::format(
      "quorvin.mqtt ERROR: Dropped a command of {} bytes: 0 commands (0 bytes) are already "
      "waiting, the most this agent queues",
      size_of(13, 5000))));
  EXPECT_TRUE(
      logs.wait_for("quorvin.mqtt WARNING: The command queue takes commands again; 1 "
                    "command(s) were dropped while it was full"));
  EXPECT_EQ(count("quorvin.mqtt ERROR: Dropped a command of "), 2u);
  client.disconnect();
}

}  // namespace
}  // namespace quorvin
