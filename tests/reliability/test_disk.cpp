// A full disk under the running agent: the data folder lies on a small tmpfs mounted in a private
// mount namespace of this test program, filled up before a configuration change through a real
// broker, an enrolment that writes PEM files, and an UPDATE command that stages an artefact.
// Each must fail with a clear error, lose nothing, leave the agent running, and succeed once
// space is freed. Figures go to lines that begin with "FIGURE".
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

#include "quorvin/agent/agent.hpp"
#include "quorvin/common/errors.hpp"
#include "quorvin/config/paths.hpp"
#include "quorvin/os/executable.hpp"
#include "quorvin/os/process.hpp"
#include "quorvin/update/updater.hpp"
#include "support/broker.hpp"
#include "support/expected.hpp"
#include "support/https_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Broker;
using test_support::HttpsServer;
using test_support::LogCapture;
using test_support::MqttPeer;
using test_support::quiet_seams;
using test_support::Reply;
using test_support::slurp;
using test_support::spit;
using test_support::TempDir;
using test_support::TestPki;
using test_support::TrustedHttpsServer;
using test_support::use_broker;

// Written once by main, before RUN_ALL_TESTS, and read by SetUp. It stays false when the process
// may not create a mount namespace, and then each test in this fixture is skipped instead of
// failed.
bool private_mounts = false;

const std::string kDevice = "dev-1";
const std::string kPrefix = "orlimo/quorvin/dev-1/";
// The text stops after the opening quote, so a check for one particular file appends its path and
// a closing quote. The enrolment test uses the bare prefix because the file that fails depends on
// the free space. 28 is ENOSPC on Linux.
const std::string kFull = "[Errno 28] No space left on device: '";

void figure(const std::string& text) { std::cout << "FIGURE " << text << std::endl; }

// Maps each path relative to `dir` to the file's whole content, so comparing two snapshots finds a
// changed, lost or extra file, including a temporary file left behind. Folders are not recorded:
// an empty one that a failed download leaves does not count as a difference.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), dir).string()] = slurp(entry.path());
  }
  return files;
}

// A 1 MiB tmpfs holding the data folder, and a filler file that takes its free space.
class SmallDisk {
 public:
  SmallDisk() {
    // The tmpfs covers the empty temporary folder. The size option is what makes writes fail with
    // ENOSPC after 1 MiB. If the constructor throws here, the destructor does not run, but the
    // members already built are still destroyed.
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
      throw std::runtime_error("cannot mount a tmpfs");
    }
    set_data_dir_for_testing(disk_ / "quorvin");
  }
  // The body runs before the members are destroyed, so the mount is detached before `mount_point_`
  // goes. MNT_DETACH lets the unmount succeed even while something still holds a file on the disk
  // open.
  ~SmallDisk() {
    set_data_dir_for_testing({});
    ::umount2(disk_.c_str(), MNT_DETACH);
  }
  fs::path data() const { return disk_ / "quorvin"; }

  // Fills the disk, then gives back `spare` bytes.
  void fill(size_t spare = 0) {
    // O_TRUNC starts the filler from nothing, so fill can be called again with another `spare`.
    // The ASSERT macros below return only from fill itself and do not stop the calling test by
    // themselves.
    const int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    size_t size = 0;
    for (;;) {
      const ssize_t written = ::write(fd, block.data(), block.size());
      // A short write still counts towards `size`; the next write then fails and ends the loop. No
      // other call may come between this one and the errno check below.
      if (written <= 0) break;
      size += static_cast<size_t>(written);
    }
    ASSERT_EQ(errno, ENOSPC);
    // Cutting the tail off the filler is what frees the room: with spare = 204800 the file loses
    // its last 200 KiB. The comparison keeps the unsigned subtraction from wrapping when `spare`
    // exceeds what was written; the filler then becomes empty.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size > spare ? size - spare : 0)), 0);
    ::close(fd);
  }
  // A filler that does not exist is no error for fs::remove, so this may be called twice.
  void free_space() { fs::remove(filler_); }

 private:
  // The order of these three members matters, as each initialiser reads the one before it. The
  // filler lies beside the data folder, not in it, so snapshots of data() never contain it.
  TempDir mount_point_;
  fs::path disk_ = mount_point_.path();
  fs::path filler_ = disk_ / "filler";
};

class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp passes over the test body, but TearDown still runs, so TearDown must cope
    // with a null `agent` and `disk`.
    if (!private_mounts) GTEST_SKIP() << "needs a private mount namespace (root)";
    // This must come before config.save(), because the constructor redirects the data folder to
    // the small disk.
    disk = std::make_unique<SmallDisk>();
    config.device_id = kDevice;
    use_broker(config, broker, pki);
    config.api_url = server.url();
    config.update_manifest_base_url = server.url("/downloads/quorvin");
    config.save();
    set_executable_path_for_testing(install / "quorvin");
    platform = std::make_unique<MqttPeer>(pki, broker.port(), "platform");
    platform->subscribe_device(kDevice);
  }
  void TearDown() override {
    // The session is closed and the agent destroyed before the disk is unmounted, so that no agent
    // thread works on a data folder that has gone.
    if (agent) agent->mqtt_client().disconnect();
    agent.reset();
    set_executable_path_for_testing(std::nullopt);
    disk.reset();
  }

  void connect() {
    // Only the MQTT session is started, not the agent's main loop. The wait for the subscription
    // matters because a command published before it could miss the agent.
    agent = std::make_unique<QuorvinAgent>(config, quiet_seams());
    agent->mqtt_client().connect();
    ASSERT_TRUE(agent->mqtt_client().wait_connected(10s));
    ASSERT_TRUE(broker.wait_subscribed(kDevice));
  }

  // The agent answers a PING: it is alive and its command thread is free.
  void expect_alive() {
    // The PONGs already received are counted first, so that an answer to an earlier PING cannot
    // satisfy the wait.
    const size_t pongs = platform->messages_on(kPrefix + "pong").size();
    platform->send_command(kDevice, R"({"type": "ping"})");
    EXPECT_TRUE(platform->wait_for(kPrefix + "pong", pongs + 1, 20s));
  }

  // The COMMAND_RESULT payloads for one command id, as "STATUS message".
  std::vector<std::string> results(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& message : platform->messages_on(kPrefix + "event")) {
      const Json event = parse_json(message.payload)["payload"];
      if (event.value("event_type", "") == "COMMAND_RESULT" &&
          event.value("command_id", "") == id) {
        out.push_back(event["status"].get<std::string>() + " " +
                      event["message"].get<std::string>());
      }
    }
    return out;
  }
  std::string dump() const {
    std::string out;
    for (const auto& message : platform->messages())
      out += message.topic + " " + message.payload + "\n";
    return out;
  }
  bool wait_result(const std::string& id, const std::string& result) const {
    // 400 rounds with a pause of 25 ms give about 10 s. Each round reads all results again and
    // needs an exact match of status and message.
    for (int i = 0; i < 400; ++i) {
      for (const auto& seen : results(id)) {
        if (seen == result) return true;
      }
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  // A pointer, because the mount may only be attempted after SetUp has checked `private_mounts`.
  std::unique_ptr<SmallDisk> disk;
  TestPki pki;
  Broker broker{pki};
  TrustedHttpsServer server;
  TempDir install;
  QuorvinConfig config;
  LogCapture logs{"DEBUG"};
  std::unique_ptr<QuorvinAgent> agent;
  std::unique_ptr<MqttPeer> platform;
};

TEST_F(FullDiskTest, ConfigUpdateFailsClearlyKeepsTheFileAndSucceedsOnceSpaceIsFreed) {
  connect();
  const auto before = snapshot(disk->data());
  disk->fill();
  platform->send_command(kDevice, R"({"type": "config_update", "command_id": "c1", "payload": )"
                                  R"({"config": {"heartbeat_interval_seconds": 45}}})");
  ASSERT_TRUE(logs.wait_for(
      "Failed to process MQTT message: " + kFull + (disk->data() / "config.json").string() + "'",
      20000));
  EXPECT_EQ(snapshot(disk->data()), before);  // nothing lost, nothing half-written
  // This failure is reported in the log only; no COMMAND_RESULT is published for it.
  EXPECT_TRUE(results("c1").empty());
  expect_alive();

  disk->free_space();
  // The same patch goes out under a new id, so its result cannot be confused with one for the
  // first attempt.
  platform->send_command(kDevice, R"({"type": "config_update", "command_id": "c2", "payload": )"
                                  R"({"config": {"heartbeat_interval_seconds": 45}}})");
  ASSERT_TRUE(wait_result("c2", "SUCCESS Applied 1 key(s)")) << dump();
  EXPECT_EQ(parse_json(slurp(disk->data() / "config.json"))["heartbeat_interval"], 45);
  expect_alive();
  figure("full disk, CONFIG_UPDATE through a real broker: the save failed with \"" + kFull +
         ".../config.json'\" in the session's error line, config.json and device_id unchanged, "
         "no temporary file, PING answered; after freeing space the same change was applied "
         "and saved");
}

TEST_F(FullDiskTest, EnrolmentPemWritesFailClearlyKeepTheOldSetAndSucceedOnceSpaceIsFreed) {
  // An earlier enrolment's set.
  {
    // This agent never connects to the broker: registration goes over HTTPS. Storing a set
    // directly gives the failed attempts below something to preserve.
    agent = std::make_unique<QuorvinAgent>(config, quiet_seams());
    agent->_persist_mqtt_material(Json::object({{"endpoint", "old.example"},
                                                {"client_cert", "old cert\n"},
                                                {"private_key", "old key\n"},
                                                {"ca_cert", "old ca\n"}}));
  }
  const Json answer =
      Json::object({{"message", "ok"},
                    {"mqtt", Json::object({{"endpoint", "new.example"},
                                           {"port", 8884},
                                           {"client_cert", std::string(20000, 'c') + "\n"},
                                           {"private_key", std::string(20000, 'k') + "\n"},
                                           {"ca_cert", std::string(20000, 'a') + "\n"}})}});
  server.handle("/api/v1/quorvin/register", [&](const test_support::RecordedRequest&) {
    return Reply::json(to_wire_json(answer));
  });
  const auto before = snapshot(disk->data());
  // The disk full, then room for part of the PEM set: the failure comes at one of the files or
  // at the save that follows them.
  int failures = 0;
  // Sizes in KiB. Each new PEM has 20001 bytes, five 4 KiB pages, so the three need 60 KiB: 24 has
  // room for one, 48 for two, and 60 for all three with nothing left for config.json.
  for (const size_t spare : {0, 24, 48, 60, 64, 68}) {
    SCOPED_TRACE(spare);
    disk->fill(spare * 1024);
    logs.clear();
    const bool stored = agent->register_();
    // Space is freed before the result is looked at, so the registration after the loop has room
    // even when the loop ends early.
    disk->free_space();
    if (stored) break;
    ++failures;
    EXPECT_TRUE(logs.contains("quorvin.agent ERROR: Registration failed: " + kFull));
    EXPECT_EQ(snapshot(disk->data()), before);
    // The endpoint in memory must also still be the old one, not just the files. The lock is
    // released at the end of each round, before register_ runs again.
    std::lock_guard hold(config.lock);
    EXPECT_EQ(config.mqtt_endpoint, "old.example");
  }
  // 0, 24 and 48 KiB are each less than the 60 KiB the PEM files need, so at least these three
  // attempts must fail.
  EXPECT_GE(failures, 3);
  EXPECT_TRUE(agent->register_());
  const auto after = snapshot(disk->data());
  EXPECT_EQ(after.at("mqtt/client.key"), answer["mqtt"]["private_key"].get<std::string>());
  EXPECT_EQ(parse_json(after.at("config.json"))["mqtt_endpoint"], "new.example");
  figure("full disk, enrolment: " + std::to_string(failures) +
         " registrations with the disk full or with room for part of the PEM set failed with "
         "\"Registration failed: " +
         kFull +
         "...'\"; config.json, device_id and the old "
         "client.crt, client.key and ca.pem unchanged each time, no temporary file; after "
         "freeing space the new set and endpoint were stored");
}

TEST_F(FullDiskTest, UpdateStagingFailsClearlyFreesItsPartialDownloadAndSucceedsLater) {
  constexpr std::uint64_t kSize = 400000;
  const std::string name = "quorvin-0.3.0";
  Reply artefact;
  artefact.generated_size = kSize;
  server.serve("/artifacts/" + name, artefact);
  const Json manifest = Json::object(
      {{"latest", "0.3.0"},
       {"artifacts", Json::object({{current_platform_key(),
                                    Json::object({{"url", server.url("/artifacts/" + name)},
                                                  {"sha256", HttpsServer::generated_sha256(kSize)},
                                                  {"size_bytes", kSize}})}})}});
  server.serve("/downloads/quorvin/stable/manifest.json", Reply::json(to_wire_json(manifest)));
  connect();
  const auto before = snapshot(disk->data());

  // Room for half the artefact: the download starts and the disk fills under it.
  disk->fill(200 * 1024);
  platform->send_command(kDevice, R"({"type": "update", "command_id": "u1", "payload": )"
                                  R"({"version": "0.3.0"}})");
  const fs::path download = disk->data() / "updates" / "downloads" / (name + ".download");
  const std::string failure = "FAILED Apply failed: " + kFull + download.string() + "'";
  ASSERT_TRUE(wait_result("u1", failure));
  // Comparing the whole list also shows that neither message was sent twice and that no other
  // result came between them.
  EXPECT_EQ(results("u1"),
            (std::vector<std::string>{"IN_PROGRESS Applying update to 0.3.0", failure}));
  // The failed download gave its space back: config.json can be saved on the same disk.
  EXPECT_EQ(snapshot(disk->data()), before);
  // A failed update must not ask the agent to exit.
  EXPECT_EQ(agent->deferred_exit_code(), 0);
  expect_alive();
  platform->send_command(kDevice, R"({"type": "config_update", "command_id": "c1", "payload": )"
                                  R"({"config": {"heartbeat_interval_seconds": 45}}})");
  EXPECT_TRUE(wait_result("c1", "SUCCESS Applied 1 key(s)"));

  disk->free_space();
  platform->send_command(kDevice, R"({"type": "update", "command_id": "u2", "payload": )"
                                  R"({"version": "0.3.0"}})");
  ASSERT_TRUE(wait_result("u2", "SUCCESS Staged 0.3.0; restarting for swap"));
  const Json pending = parse_json(slurp(disk->data() / "config.json"))["pending_update"];
  EXPECT_EQ(pending["version"], "0.3.0");
  EXPECT_EQ(fs::file_size(pending["artifact_path"].get<std::string>()), kSize);
  // The SUCCESS result can arrive before the exit code is set, so the code is polled for about 5
  // s.
  for (int i = 0; i < 100 && agent->deferred_exit_code() != SENTINEL_EXIT_CODE; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(agent->deferred_exit_code(), SENTINEL_EXIT_CODE);
  figure(
      "full disk, UPDATE command: staging into a disk with 200 KiB free for a 400 kB "
      "artefact failed with the result \"FAILED Apply failed: " +
      kFull + ".../updates/downloads/" + name +
      ".download'\" after IN_PROGRESS, the partial download "
      "was removed, config.json unchanged, PING answered and a CONFIG_UPDATE saved on the "
      "same disk; after freeing space the same UPDATE was staged, recorded and the agent "
      "stopped for the swap (exit code 85)");
}

}  // namespace
}  // namespace quorvin

// A new namespace starts as a copy whose mounts may still propagate to the parent. Marking the
// whole tree private stops that, and the flag becomes true only if both steps succeed.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread exists: a mount namespace of this process alone, so that the small disks
  // the tests mount are seen by nothing else.
  quorvin::private_mounts = ::unshare(CLONE_NEWNS) == 0 &&
                            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return RUN_ALL_TESTS();
}
