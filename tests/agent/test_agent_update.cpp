// Updates: the periodic check, the UPDATE command through a real broker, and the report of the
// swap at start. Manifests and artefacts come from a local HTTPS server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "quorvin/agent/agent.hpp"
#include "quorvin/common/sha256.hpp"
#include "quorvin/config/paths.hpp"
#include "quorvin/mqtt/outbox.hpp"
#include "quorvin/os/executable.hpp"
#include "quorvin/os/files.hpp"
#include "quorvin/os/process.hpp"
#include "quorvin/os/stop_signal.hpp"
#include "quorvin/update/trial.hpp"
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
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The id is spelled out again in kUpdatePrefix, so the two have to change together.
const std::string kUpdateDevice = "dev-1";
const std::string kUpdatePrefix = "orlimo/quorvin/dev-1/";
const std::string kEvents = kUpdatePrefix + "event";
// The one size behind the generated artefact, the size_bytes of a manifest entry and the expected
// digest, so that the three agree unless a test alters one on purpose.
constexpr std::uint64_t kUpdateSize = 200000;

// "STATUS message" for a command result, the event type with its payload for other events.
std::string summary(const Json& event) {
  const std::string type = event.value("event_type", "");
  // Other events are given as their whole wire text, so a comparison also fixes the member order
  // and the absence of further members.
  if (type != "COMMAND_RESULT") return to_wire_json(event);
  return event["status"].get<std::string>() + " " + event["message"].get<std::string>();
}

// Joins a real broker, an HTTPS server for manifests and artefacts, and a platform peer that
// records what the device publishes. The usual path is publish_release(), then command() or a
// direct _run_update_check(), then sync() and events_from() to read the events. The agent works on
// the fixture's config itself, which is why tests can inspect config.pending_update afterwards.
class UpdateTest : public ::testing::Test {
 protected:
  test_support::TempDataDir data;
  TestPki pki;
  Broker broker{pki};
  TrustedHttpsServer server;
  TempDir install;  // the folder of the agent's executable
  QuorvinConfig config;
  LogCapture logs{"DEBUG"};
  // Declared after config, to which the agent refers, and therefore destroyed before it.
  std::unique_ptr<QuorvinAgent> agent;
  std::unique_ptr<MqttPeer> platform;
  // The number of PINGs sent by sync(), which is also the number of PONGs it expects on the topic
  // in total. A PING sent by other means would upset that count.
  std::size_t pings = 0;

  void SetUp() override {
    config.device_id = kUpdateDevice;
    use_broker(config, broker, pki);
    config.api_url = "https://127.0.0.1:1";  // nothing listens: enrolment fails at once
    // The base ends in a slash, while the served paths have a single slash before the channel: the
    // agent must not double it.
    config.update_manifest_base_url = server.url("/downloads/quorvin/");
    spit(install / "quorvin", "old build\n");
    // Points the swap and the rollback at a file in the temporary folder instead of the running
    // test program. The setting holds for the process, so TearDown takes it back.
    set_executable_path_for_testing(install / "quorvin");
    // Subscribed before an agent exists, so that none of its events are missed.
    platform = std::make_unique<MqttPeer>(pki, broker.port(), "platform");
    platform->subscribe_device(kUpdateDevice);
  }

  void TearDown() override {
    // Ends the session while the broker is still up; the members are destroyed only after this.
    if (agent) agent->mqtt_client().disconnect();
    set_executable_path_for_testing(std::nullopt);
  }

  // An agent whose session is up, as while its main loop runs.
  void connect_agent() {
    // start() is not called, so there is no main loop and no periodic check: a test calls
    // _run_update_check() itself when it wants one.
    agent = std::make_unique<QuorvinAgent>(config, quiet_seams());
    agent->mqtt_client().connect();
    ASSERT_TRUE(agent->mqtt_client().wait_connected(10s));
    // Being connected is not enough. A command published before the agent's subscription is in
    // place would not reach it.
    ASSERT_TRUE(broker.wait_subscribed(kUpdateDevice));
  }

  std::string manifest_path(const std::string& channel) const {
    return "/downloads/quorvin/" + channel + "/manifest.json";
  }
  std::string manifest_url(const std::string& channel) const {
    return server.url(manifest_path(channel));
  }
  // The artefact entry for this host, naming an artefact served (or not) under /artifacts.
  Json entry(const std::string& name) const {
    return Json::object({{"url", server.url("/artifacts/" + name)},
                         {"sha256", HttpsServer::generated_sha256(kUpdateSize)},
                         {"size_bytes", kUpdateSize}});
  }
  // A manifest with a single artefact, filed under this host's platform key. `latest` and the
  // artefact name are independent, so a test can make them disagree.
  Json manifest(const std::string& latest, const std::string& name) const {
    return Json::object(
        {{"latest", latest}, {"artifacts", Json::object({{current_platform_key(), entry(name)}})}});
  }
  void serve_manifest(const std::string& channel, const Json& body) {
    server.serve(manifest_path(channel), Reply::json(to_wire_json(body)));
  }
  // The body is generated from its size alone, the same size from which entry() takes the digest.
  void serve_artifact(const std::string& name) {
    Reply reply;
    reply.generated_size = kUpdateSize;
    server.serve("/artifacts/" + name, reply);
  }
  // A release of `version` on `channel`: its manifest and its artefact quorvin-<version>.
  void publish_release(const std::string& channel, const std::string& version) {
    // The last part of the artefact's URL becomes the name of the staged file, so 0.3.0 is found
    // later as updates/pending/quorvin-0.3.0.
    serve_artifact("quorvin-" + version);
    serve_manifest(channel, manifest(version, "quorvin-" + version));
  }

  // The payloads of the events from index `first` on, counted from the start of the test. It reads
  // what has arrived so far and does not wait, so call sync() or wait_for() first.
  std::vector<Json> events_from(std::size_t first) const {
    std::vector<Json> out;
    const auto messages = platform->messages_on(kEvents);
    for (std::size_t i = first; i < messages.size(); ++i) {
      out.push_back(parse_json(messages[i].payload)["payload"]);
    }
    return out;
  }

  // Sends a PING and waits for its PONG. Commands are handled one at a time and the device's
  // messages arrive in order, so everything published before is then in.
  void sync() {
    // The id differs for each call, but the wait goes by number: the third call waits until three
    // PONGs are in. The 30 s have to cover whatever earlier commands still have to do, a download
    // included.
    const std::string id = "sync-" + std::to_string(++pings);
    platform->send_command(kUpdateDevice, R"({"type": "PING", "request_id": ")" + id + R"("})");
    ASSERT_TRUE(platform->wait_for(kUpdatePrefix + "pong", pings, 30s)) << id;
  }

  // Sends a command as the platform would and gives the events it led to.
  std::vector<Json> command(const Json& message) {
    // Taken before the command is sent; otherwise a quick answer could be counted as old and left
    // out.
    const std::size_t before = platform->messages_on(kEvents).size();
    platform->send_command(kUpdateDevice, to_wire_json(message));
    sync();
    return events_from(before);
  }

  std::vector<std::string> summaries(const std::vector<Json>& events) const {
    std::vector<std::string> out;
    for (const auto& event : events) out.push_back(summary(event));
    return out;
  }

  // The number of captured lines that contain the fragment, not the number of times it occurs.
  std::size_t count(const std::string& fragment) const {
    std::size_t n = 0;
    for (const auto& line : logs.lines()) n += line.find(fragment) != std::string::npos;
    return n;
  }

  // Every captured line, for a failure's message.
  std::string dump() const {
    std::string out;
    for (const auto& line : logs.lines()) out += line + "\n";
    return out;
  }

  fs::path pending_dir() const { return data.path() / "updates" / "pending"; }
  // The folder may not exist yet when no download got that far, which counts as nothing staged.
  bool nothing_staged() const { return !fs::exists(pending_dir()) || fs::is_empty(pending_dir()); }

  Json saved_config() const { return parse_json(slurp(data.path() / "config.json")); }
};

// A null payload or command id leaves the member out of the message altogether instead of sending
// null. The type is in lower case here, while the results name the command "UPDATE".
Json update(const Json& payload, const Json& command_id = "c-1") {
  Json message = Json::object({{"type", "update"}});
  if (!command_id.is_null()) message["command_id"] = command_id;
  if (!payload.is_null()) message["payload"] = payload;
  return message;
}

// ---- The UPDATE command -------------------------------------------------------------------

TEST_F(UpdateTest, UpdateCommandFailuresGiveTheirResultAndChangeNothing) {
  connect_agent();
  const std::string host = current_platform_key();
  const std::string artifacts = server.url("/artifacts/");
  // Channels served for the rows below.
  publish_release("stable", "0.3.0");
  // The only artefact belongs to another platform key, so the host's lookup finds none.
  serve_manifest(
      "other-host",
      Json::object({{"latest", "0.3.0"}, {"artifacts", Json::object({{"martian", entry("x")}})}}));
  Json lacking = manifest("0.3.0", "x");
  lacking["artifacts"][host].erase("sha256");
  serve_manifest("lacking", lacking);
  // Wrong in two ways: no artefact, and a `latest` other than the requested 0.3.0. The message
  // that comes back shows which check is made first.
  serve_manifest("both-wrong", Json::object({{"latest", "0.2.9"}, {"artifacts", Json::object()}}));
  serve_manifest("older", manifest("0.2.9", "x"));
  // A number where a text is expected. The nested manifest() call just supplies a valid artefact
  // entry, so `latest` is the sole thing wrong.
  serve_manifest("number",
                 Json::object({{"latest", 3}, {"artifacts", manifest("3", "x")["artifacts"]}}));
  serve_manifest("no-latest", Json::object({{"artifacts", manifest("3", "x")["artifacts"]}}));
  serve_manifest("gone", manifest("0.3.0", "gone"));  // the artefact is not served
  Json wrong_digest = manifest("0.3.0", "quorvin-0.3.0");
  // The artefact itself is served, by publish_release() above; just the digest in this manifest
  // disagrees with it.
  wrong_digest["artifacts"][host]["sha256"] = std::string(64, '0');
  serve_manifest("wrong-digest", wrong_digest);
  Json plain = manifest("0.3.0", "x");
  // The manifest is fetched over https and is valid; it is the artefact's address that is refused.
  plain["artifacts"][host]["url"] = "http://localhost:" + std::to_string(server.port()) + "/x";
  serve_manifest("plain", plain);

  const auto push = [&](const std::string& version, const std::string& url) {
    return Json::object({{"version", version}, {"manifest_url", url}});
  };
  const std::string in_progress = "IN_PROGRESS Applying update to 0.3.0";
  // Every failure after IN_PROGRESS is also reported as UPDATE_FAILED, once, before the result.
  const auto failed = [](const std::string& stage, const std::string& reason) {
    return to_wire_json(Json::object({{"event_type", "UPDATE_FAILED"},
                                      {"target_version", "0.3.0"},
                                      {"stage", stage},
                                      {"reason", reason}}));
  };
  const auto verify_failed = [&](const std::string& reason) { return failed("verify", reason); };
  const std::string query_url = manifest_url("beta") + "?x=1";
  // The address of a manifest that is served, but with the scheme http, so the refusal cannot be
  // put down to a wrong path.
  const std::string plain_manifest =
      "http://localhost:" + std::to_string(server.port()) + manifest_path("stable");
  const std::string got = HttpsServer::generated_sha256(kUpdateSize);
  const std::string zeros(64, '0');

  // `expected` holds the summaries of the events in their order, with none besides. `pending` is
  // put in the config before the command and must still be there unchanged after it.
  struct Row {
    std::string name;
    Json payload;
    std::vector<std::string> expected;
    Json pending = nullptr;
  };
  // The first four rows fail before any work begins and give a single FAILED. The others give
  // three events: IN_PROGRESS, UPDATE_FAILED with its stage, then the result. The stage is
  // "download" as long as the manifest could not be had, and "verify" for the later failures here,
  // even when the artefact itself answers 404. A pushed channel "Missing" is asked for as
  // "missing".
  const std::vector<Row> rows = {
      {"no payload", nullptr, {"FAILED UPDATE command missing 'version'"}},
      {"no version",
       Json::object({{"manifest_url", manifest_url("stable")}}),
       {"FAILED UPDATE command missing 'version'"}},
      {"empty version",
       Json::object({{"version", ""}}),
       {"FAILED UPDATE command missing 'version'"}},
      {"pending other version",
       Json::object({{"version", "0.3.0"}}),
       {"FAILED update_in_progress: 0.2.9 already staged"},
       Json::object({{"version", "0.2.9"}, {"artifact_path", "/x"}, {"staged_at", "t"}})},
      {"query after manifest.json",
       push("0.3.0", query_url),
       {in_progress, failed("download", "manifest_url must end with /manifest.json: " + query_url),
        "FAILED Failed to fetch manifest: manifest_url must end with /manifest.json: " +
            query_url}},
      {"manifest.json alone",
       push("0.3.0", "/manifest.json"),
       {in_progress, failed("download", "Unrecognised manifest_url shape: /manifest.json"),
        "FAILED Failed to fetch manifest: Unrecognised manifest_url shape: /manifest.json"}},
      {"bare channel",
       push("0.3.0", "beta/manifest.json"),
       {in_progress, failed("download", "Unrecognised manifest_url shape: beta/manifest.json"),
        "FAILED Failed to fetch manifest: Unrecognised manifest_url shape: beta/manifest.json"}},
      {"two slashes",
       push("0.3.0", server.url("/downloads//manifest.json")),
       {in_progress,
        failed("download",
               "Unrecognised manifest_url shape: " + server.url("/downloads//manifest.json")),
        "FAILED Failed to fetch manifest: Unrecognised manifest_url shape: " +
            server.url("/downloads//manifest.json")}},
      {"404 manifest",
       push("0.3.0", manifest_url("Missing")),
       {in_progress,
        failed("download",
               "Failed to fetch manifest " + manifest_url("missing") + ": HTTP status 404"),
        "FAILED Failed to fetch manifest: Failed to fetch manifest " + manifest_url("missing") +
            ": HTTP status 404"}},
      {"plain http manifest",
       push("0.3.0", plain_manifest),
       {in_progress,
        failed("download", "Failed to fetch manifest " + plain_manifest +
                               ": refusing a URL that is not https: " + plain_manifest),
        "FAILED Failed to fetch manifest: Failed to fetch manifest " + plain_manifest +
            ": refusing a URL that is not https: " + plain_manifest}},
      {"no entry for the host",
       push("0.3.0", manifest_url("other-host")),
       {in_progress, verify_failed("\"Manifest has no artifact for platform '" + host + "'\""),
        "FAILED Artifact missing: \"Manifest has no artifact for platform '" + host + "'\""}},
      {"entry lacking a field",
       push("0.3.0", manifest_url("lacking")),
       {in_progress, verify_failed("Artifact '" + host + "' missing field: sha256"),
        "FAILED Artifact missing: Artifact '" + host + "' missing field: sha256"}},
      {"artefact checked before latest",
       push("0.3.0", manifest_url("both-wrong")),
       {in_progress, verify_failed("\"Manifest has no artifact for platform '" + host + "'\""),
        "FAILED Artifact missing: \"Manifest has no artifact for platform '" + host + "'\""}},
      {"latest differs",
       push("0.3.0", manifest_url("older")),
       {in_progress, verify_failed("Requested 0.3.0 but manifest latest is '0.2.9'"),
        "FAILED Requested 0.3.0 but manifest latest is '0.2.9'"}},
      {"latest not a text",
       push("0.3.0", manifest_url("number")),
       {in_progress, verify_failed("Requested 0.3.0 but manifest latest is 3"),
        "FAILED Requested 0.3.0 but manifest latest is 3"}},
      {"latest absent",
       push("0.3.0", manifest_url("no-latest")),
       {in_progress, verify_failed("Requested 0.3.0 but manifest latest is null"),
        "FAILED Requested 0.3.0 but manifest latest is null"}},
      {"artefact 404 twice",
       push("0.3.0", manifest_url("gone")),
       {in_progress, verify_failed("download attempt 2 failed: HTTP status 404"),
        "FAILED Apply failed: download attempt 2 failed: HTTP status 404"}},
      {"digest mismatch twice",
       push("0.3.0", manifest_url("wrong-digest")),
       {in_progress,
        verify_failed("sha256 mismatch (attempt 2): expected " + zeros + ", got " + got),
        "FAILED Apply failed: sha256 mismatch (attempt 2): expected " + zeros + ", got " + got}},
      {"plain http artefact",
       push("0.3.0", manifest_url("plain")),
       {in_progress,
        verify_failed("Refusing artifact URL that is not https: http://localhost:" +
                      std::to_string(server.port()) + "/x"),
        "FAILED Apply failed: Refusing artifact URL that is not https: http://localhost:" +
            std::to_string(server.port()) + "/x"}},
  };
  for (const Row& row : rows) {
    {
      // The agent is connected and handles commands on another thread, so the shared config is
      // changed under its lock.
      std::lock_guard hold(config.lock);
      config.pending_update = row.pending;
    }
    // command() returns after the PONG that follows, so the events of one row cannot run into the
    // next.
    const auto events = command(update(row.payload, "c-" + row.name));
    EXPECT_EQ(summaries(events), row.expected) << row.name;
    for (const auto& event : events) {
      if (event["event_type"] != "COMMAND_RESULT") continue;
      EXPECT_EQ(event["command_id"], "c-" + row.name);
      EXPECT_EQ(event["command"], "UPDATE");
      // The details of a staging come with a success alone; neither IN_PROGRESS nor FAILED carries
      // them.
      EXPECT_FALSE(event.contains("detail")) << row.name;
    }
    EXPECT_EQ(agent->deferred_exit_code(), 0) << row.name;
    EXPECT_EQ(config.pending_update, row.pending) << row.name;
    EXPECT_TRUE(nothing_staged()) << row.name;
  }
  // The shape and scheme rows fetched nothing; the pushed channel name was lower-cased.
  EXPECT_EQ(server.requests_for("/manifest.json").size(), 0u);
  EXPECT_EQ(server.requests_for(manifest_path("beta")).size(), 0u);
  // Two rows name this channel's neighbours without reaching the server, while this one is fetched
  // exactly once: a manifest that answers 404 is not asked for again within the same command.
  EXPECT_EQ(server.requests_for(manifest_path("missing")).size(), 1u);
  EXPECT_EQ(server.requests_for(manifest_path("stable")).size(), 0u);
  // A failed command does not save the config either, although this test changed pending_update in
  // memory.
  EXPECT_FALSE(fs::exists(data.path() / "config.json"));
}

TEST_F(UpdateTest, AManifestUrlWithNothingBeforeManifestJsonIsFetchedAndFails) {
  // The host is taken for the channel: https:/localhost:PORT/manifest.json is not reachable.
  connect_agent();
  const auto events = command(
      update(Json::object({{"version", "0.3.0"}, {"manifest_url", server.url("/manifest.json")}})));
  // IN_PROGRESS, UPDATE_FAILED and the result, as for the other addresses that cannot be fetched.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(summary(events[0]), "IN_PROGRESS Applying update to 0.3.0");
  EXPECT_EQ(events[1]["stage"], "download");
  // Only the start is compared, because the text goes on with the server's port, which the test
  // does not fix.
  EXPECT_THAT(
      summary(events[2]),
      StartsWith("FAILED Failed to fetch manifest: Failed to fetch manifest https:/localhost:"));
}

TEST_F(UpdateTest, PushedOlderVersionIsStagedWithAutoUpdateOffAndTheAgentExitsWith85) {
  // Switched off to show that the setting concerns the periodic check and not a command from the
  // platform.
  config.auto_update_enabled = false;
  serve_artifact("quorvin-0.1.0.bin");
  serve_manifest("beta", manifest("0.1.0", "quorvin-0.1.0.bin"));
  agent = std::make_unique<QuorvinAgent>(config, quiet_seams());
  // Set on the loop's thread and polled by the test, hence atomic.
  std::atomic<bool> stopped{false};
  std::thread loop([&] {
    agent->start();
    stopped = true;
  });
  struct Join {  // the loop never outlives the test, whatever fails
    QuorvinAgent& agent;
    std::thread& loop;
    ~Join() {
      agent.request_stop();
      loop.join();
    }
  };
  // Optional, so that the test can end the loop at a chosen point with reset(), while a failed
  // assertion before that still joins the thread.
  std::optional<Join> join;
  join.emplace(*agent, loop);
  ASSERT_TRUE(broker.wait_subscribed(kUpdateDevice));
  platform->send_command(
      kUpdateDevice,
      to_wire_json(update(
          Json::object({{"version", "0.1.0"}, {"manifest_url", manifest_url("Beta")}}), "c-7")));
  // The outcome is asserted only after the loop has been joined, so that a failure message shows
  // the complete log.
  const auto arrived = platform->wait_for(kEvents, 3, 30s);
  // Waits at most 600 times 50 ms, or 30 s, for start() to return by itself.
  for (int i = 0; i < 600 && !stopped; ++i) std::this_thread::sleep_for(50ms);
  // Read before join.reset(), which requests a stop and would end the loop in any case.
  const bool stopped_by_update = stopped;
  join.reset();
  ASSERT_TRUE(arrived) << dump();
  ASSERT_TRUE(stopped_by_update) << "the run flag was not cleared";

  const auto events = events_from(0);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(summary(events[0]), "IN_PROGRESS Applying update to 0.1.0");
  EXPECT_EQ(to_wire_json(events[1]),
            R"({"event_type": "UPDATE_STAGED", "target_version": "0.1.0", "action": "UPDATE", )"
            R"("reason": "pushed by platform operator"})");
  EXPECT_EQ(summary(events[2]), "SUCCESS Staged 0.1.0; restarting for swap");
  EXPECT_EQ(events[2]["command_id"], "c-7");
  ASSERT_TRUE(events[2].contains("detail"));
  // One member, and the comparison with the saved record below shows it to be staged_at.
  EXPECT_EQ(events[2]["detail"].size(), 1u);

  EXPECT_EQ(agent->deferred_exit_code(), SENTINEL_EXIT_CODE);
  EXPECT_FALSE(agent->is_running());
  const Json pending = saved_config()["pending_update"];
  EXPECT_EQ(pending["version"], "0.1.0");
  // The platform is told the same time that is stored with the pending update.
  EXPECT_EQ(pending["staged_at"], events[2]["detail"]["staged_at"]);
  // UTC to the second, closed by "Z" and without fractions.
  EXPECT_TRUE(std::regex_match(pending["staged_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  const fs::path staged = pending_dir() / "quorvin-0.1.0.bin";
  // The path is stored in absolute form, so the next start finds the file whatever its working
  // directory.
  EXPECT_EQ(fs::path(pending["artifact_path"].get<std::string>()), fs::absolute(staged));
  EXPECT_EQ(sha256_of(staged), HttpsServer::generated_sha256(kUpdateSize));
  // The channel segment of the pushed URL was lower-cased.
  EXPECT_EQ(server.requests_for(manifest_path("beta")).size(), 1u);
  EXPECT_TRUE(logs.has("quorvin.agent INFO: Quorvin Agent stopped"));
  EXPECT_EQ(slurp(install / "quorvin"), "old build\n");  // swapped only at the next start
}

TEST_F(UpdateTest, CommandWithoutIdIsStagedSilentlyEvenOverAPendingRecordOfTheSameVersion) {
  config.auto_update_enabled = false;
  // A record of the same version does not block the command. One of another version does: the
  // table of failures above has "update_in_progress" for it.
  config.pending_update =
      Json::object({{"version", AGENT_VERSION}, {"artifact_path", "/old"}, {"staged_at", "t"}});
  publish_release("stable", AGENT_VERSION);  // the running version, from the configured channel
  connect_agent();
  // Null leaves out the command id, and without an id there is no IN_PROGRESS and no result, just
  // the event. That the version is the running one does not stop a pushed update.
  const auto events = command(update(Json::object({{"version", AGENT_VERSION}}), nullptr));
  EXPECT_THAT(summaries(events),
              ElementsAre(R"({"event_type": "UPDATE_STAGED", "target_version": ")" +
                          std::string(AGENT_VERSION) +
                          R"(", "action": "UPDATE", "reason": "pushed by platform operator"})"));
  EXPECT_EQ(agent->deferred_exit_code(), SENTINEL_EXIT_CODE);
  // The old record's "/old" has been replaced by the path of the newly staged file.
  EXPECT_EQ(saved_config()["pending_update"]["artifact_path"],
            fs::absolute(pending_dir() / ("quorvin-" + std::string(AGENT_VERSION))).string());

  // With the agent stopping for that swap, a periodic check that comes due stages nothing.
  publish_release("stable", "9.0.0");
  // Cleared so that the check below can ask for no request at all, not even one for the manifest.
  server.clear_requests();
  agent->_run_update_check();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdateTest, AnUpdateCommandWaitsForARunningCheckAndSeesWhatItStaged) {
  // The order is what is tested: the check is held inside its manifest request, the command
  // arrives meanwhile, and only then may the check go on. The command must wait for it and find
  // 0.3.0 already staged.
  connect_agent();
  serve_artifact("quorvin-0.3.0");
  publish_release("pinned", "0.2.9");
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  // The handler blocks on its own copy of the shared future, which keeps the check in the middle
  // of its fetch until the promise is fulfilled.
  server.handle(manifest_path("stable"), [&, released](const test_support::RecordedRequest&) {
    released.wait();
    return Reply::json(to_wire_json(manifest("0.3.0", "quorvin-0.3.0")));
  });
  std::thread check([&] { agent->_run_update_check(); });
  struct Finish {  // never leave the check blocked or its thread unjoined
    std::promise<void>& release;
    std::thread& check;
    bool released = false;
    void now() {
      // Setting a promise twice throws, and now() runs twice: once from the test and again from
      // the destructor.
      if (!released) release.set_value();
      released = true;
      if (check.joinable()) check.join();
    }
    // `finish` is declared after the thread and so is destroyed before it; a thread destroyed
    // while still joinable would end the whole process.
    ~Finish() { now(); }
  } finish{release, check};

  // Up to 200 times 50 ms, or 10 s, for the check to reach the server. A command sent earlier
  // might be handled before the check has begun.
  for (int i = 0; i < 200 && server.requests_for(manifest_path("stable")).empty(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(server.requests_for(manifest_path("stable")).size(), 1u);
  platform->send_command(kUpdateDevice,
                         to_wire_json(update(Json::object(
                             {{"version", "0.2.9"}, {"manifest_url", manifest_url("pinned")}}))));
  // Shows that the command arrived while the check was still held. Releasing the check earlier
  // could let it finish first, and the waiting would go untested.
  ASSERT_TRUE(logs.wait_for("Handling command: UPDATE (command_id=c-1)", 10000));
  finish.now();

  // The PING queues up behind the UPDATE command, so its PONG means that the command has given its
  // result.
  sync();
  EXPECT_THAT(summaries(events_from(0)),
              ElementsAre(R"({"event_type": "UPDATE_STAGED", "target_version": "0.3.0", )"
                          R"("action": "UPDATE", "reason": "newer version available"})",
                          "FAILED update_in_progress: 0.3.0 already staged"));
  // The refusal comes before the command's own manifest is fetched.
  EXPECT_TRUE(server.requests_for(manifest_path("pinned")).empty());
  EXPECT_EQ(saved_config()["pending_update"]["version"], "0.3.0");
  EXPECT_EQ(agent->deferred_exit_code(), SENTINEL_EXIT_CODE);
}

// ---- The periodic check -------------------------------------------------------------------

TEST_F(UpdateTest, AutoUpdateOffAnnouncesTheNewerVersionAtEachCheckAndDownloadsNothing) {
  config.auto_update_enabled = false;
  publish_release("stable", "0.3.0");
  connect_agent();
  agent->_run_update_check();
  // A second check announces the same version again: the agent does not remember that it has
  // already reported it.
  agent->_run_update_check();
  sync();
  const std::string available =
      R"({"event_type": "UPDATE_AVAILABLE", "target_version": "0.3.0", "running_version": ")" +
      std::string(AGENT_VERSION) + R"("})";
  EXPECT_THAT(summaries(events_from(0)), ElementsAre(available, available));
  EXPECT_TRUE(server.requests_for("/artifacts/quorvin-0.3.0").empty());
  // That line belongs to an update that is about to be applied, and this one is merely announced.
  EXPECT_EQ(count("Update decision"), 0u);
  EXPECT_EQ(agent->deferred_exit_code(), 0);
}

TEST_F(UpdateTest, UpToDateOrOlderManifestsPublishAndLogNothing) {
  connect_agent();
  for (const std::string& version : {std::string(AGENT_VERSION), std::string("0.0.1")}) {
    publish_release("stable", version);
    // Counts the lines of the two loggers that take part in a check. An unchanged sum after the
    // check means that it logged nothing, even though DEBUG lines are captured.
    const auto lines = count("quorvin.agent ") + count("quorvin.updater ");
    agent->_run_update_check();
    EXPECT_EQ(count("quorvin.agent ") + count("quorvin.updater "), lines) << version;
  }
  sync();
  EXPECT_TRUE(events_from(0).empty());
  EXPECT_TRUE(server.requests_for("/artifacts/quorvin-0.0.1").empty());
}

TEST_F(UpdateTest, AFailedCheckLogsAWarningAndTheAgentRunsOn) {
  const std::string host = current_platform_key();
  // One channel per kind of failure. "missing" has no manifest at all, and "bad-version" has a
  // `latest` with a leading "v", which does not parse.
  serve_manifest(
      "other-host",
      Json::object({{"latest", "0.3.0"}, {"artifacts", Json::object({{"martian", entry("x")}})}}));
  serve_manifest("no-latest", Json::object({{"artifacts", manifest("1.0.0", "x")["artifacts"]}}));
  serve_manifest("bad-version", manifest("v1.0.0", "x"));
  connect_agent();
  struct Row {
    std::string channel;
    std::string line;
  };
  for (const Row& row : std::vector<Row>{
           {"missing", "Failed to fetch manifest " + manifest_url("missing") + ": HTTP status 404"},
           {"other-host", "\"Manifest has no artifact for platform '" + host + "'\""},
           {"no-latest", "Manifest missing 'latest'"},
           {"bad-version", "Unparseable version: 'v1.0.0'"},
       }) {
    // The channel is read anew at each check, so one agent can go through the rows.
    config.update_channel = row.channel;
    agent->_run_update_check();
    EXPECT_TRUE(logs.has("quorvin.agent WARNING: Update check failed: " + row.line)) << row.channel;
  }
  sync();
  // A check that fails before it has decided on an update gives a warning in the log and no event.
  // UPDATE_FAILED is for an update that was begun.
  EXPECT_TRUE(events_from(0).empty());
  EXPECT_EQ(agent->deferred_exit_code(), 0);
}

TEST_F(UpdateTest, BothDownloadAttemptsFailingLeavesTheConfigurationAlone) {
  // The manifest is in order, but nothing is served under its artefact's address.
  serve_manifest("stable", manifest("0.3.0", "gone"));
  connect_agent();
  agent->_run_update_check();
  sync();
  // The same event as for a pushed command, but without a COMMAND_RESULT, since no command asked
  // for it.
  EXPECT_THAT(summaries(events_from(0)),
              ElementsAre(R"({"event_type": "UPDATE_FAILED", "target_version": "0.3.0", "stage": )"
                          R"("verify", "reason": "download attempt 2 failed: HTTP status 404"})"));
  EXPECT_TRUE(logs.has("quorvin.agent INFO: Update decision: UPDATE (" +
                       std::string(AGENT_VERSION) + " → 0.3.0): newer version available"));
  EXPECT_TRUE(logs.has(
      "quorvin.agent ERROR: Update apply failed: download attempt 2 failed: HTTP status 404"));
  // Both attempts reach the server, and there is no third.
  EXPECT_EQ(server.requests_for("/artifacts/gone").size(), 2u);
  // The record is written only after a successful download, so neither the memory nor the disk has
  // one.
  EXPECT_TRUE(config.pending_update.is_null());
  EXPECT_FALSE(fs::exists(data.path() / "config.json"));
  EXPECT_TRUE(nothing_staged());
  EXPECT_EQ(agent->deferred_exit_code(), 0);
  EXPECT_EQ(count("Exiting with code"), 0u);
}

TEST_F(UpdateTest, AForcedUpdateIsAppliedWithAutoUpdateOff) {
  config.auto_update_enabled = false;
  Json forced = manifest("0.3.0", "quorvin-0.3.0");
  // The running version lies below this minimum, which turns the decision from UPDATE into FORCED.
  // Auto-update being off then no longer holds it back.
  forced["minimum_supported"] = "0.3.0";
  serve_artifact("quorvin-0.3.0");
  serve_manifest("stable", forced);
  connect_agent();
  agent->_run_update_check();
  sync();
  const auto events = events_from(0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["action"], "FORCED");
  EXPECT_EQ(saved_config()["pending_update"]["version"], "0.3.0");
  EXPECT_EQ(agent->deferred_exit_code(), SENTINEL_EXIT_CODE);
}

TEST_F(UpdateTest, ASuccessfulCheckStoresTheUpdateAndEndsTheLoopWithoutAnotherPass) {
  publish_release("stable", "0.3.0");
  // The clock is a plain number that moves just when the loop sleeps, so the delay before the
  // first check passes without real waiting.
  double now = 5000.0;
  int sleeps = 0;
  AgentSeams seams = quiet_seams();
  seams.update_check_on_loop_thread = true;  // simulated time: the loop waits for the check
  seams.now = [&] { return now; };
  seams.sleep = [&](double seconds) {
    // Let the session come up first, so that the events reach the broker.
    if (sleeps == 0) agent->mqtt_client().wait_connected(10s);
    now += seconds;
    // A bound for a loop that fails to end by itself: it is stopped after 300 sleeps and the test
    // fails instead of hanging.
    if (++sleeps >= 300) agent->request_stop();
  };
  agent = std::make_unique<QuorvinAgent>(config, seams);
  agent->start();

  // One sleep up to the first check, whose pass ended the loop at once.
  EXPECT_EQ(sleeps, 1);
  // The loop slept exactly as long as the first check was away, in one piece.
  EXPECT_EQ(now, 5000.0 + UPDATE_FIRST_CHECK_DELAY);
  EXPECT_EQ(agent->deferred_exit_code(), SENTINEL_EXIT_CODE);
  EXPECT_FALSE(agent->is_running());
  const Json pending = saved_config()["pending_update"];
  EXPECT_EQ(pending["version"], "0.3.0");
  EXPECT_EQ(fs::path(pending["artifact_path"].get<std::string>()),
            fs::absolute(pending_dir() / "quorvin-0.3.0"));
  // The record in memory and the one on disk are the same.
  EXPECT_EQ(config.pending_update, pending);
  const auto lines = logs.lines();
  // The index of a line, or the number of lines when it is absent. The three comparisons below
  // therefore show the order and, together with the last bound, that each line is there.
  const auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  const auto decision = at("quorvin.agent INFO: Update decision: UPDATE (" +
                           std::string(AGENT_VERSION) + " → 0.3.0): newer version available");
  const auto exiting = at("quorvin.agent INFO: Exiting with code 85 for pending-update swap");
  const auto stopped = at("quorvin.agent INFO: Quorvin Agent stopped");
  EXPECT_LT(decision, exiting);
  EXPECT_LT(exiting, stopped);
  EXPECT_LT(stopped, static_cast<std::ptrdiff_t>(lines.size()));
  const auto staged = platform->wait_for(kEvents, 1, 10s);
  ASSERT_TRUE(staged) << dump();
  EXPECT_EQ(parse_json(staged->front().payload)["payload"]["event_type"], "UPDATE_STAGED");
}

// ---- The check off the main thread, and a report for every failure -----------------------

// Runs the agent on a thread in real time, except that the first sleep skips the delay before
// the first update check; joins it whatever a test asserts.
class RunningAgent {
 public:
  // The agent is stored in the fixture's pointer, so a test can still question it when this object
  // is gone. The raw pointer kept here means that the test must not reset the fixture's agent
  // while this object lives.
  RunningAgent(QuorvinConfig& config, std::unique_ptr<QuorvinAgent>& agent) {
    AgentSeams seams = quiet_seams();
    // Real time plus the skipped delay, so heartbeats keep their real pace after the jump.
    seams.now = [this] {
      using namespace std::chrono;
      return duration<double>(steady_clock::now().time_since_epoch()).count() + skipped_.load();
    };
    seams.sleep = [this](double seconds) {
      // Zero means that nothing has been skipped yet. The first sleep returns at once with the
      // clock moved on by the delay, which makes the check due; later sleeps are real and are
      // ended by a stop.
      if (skipped_.load() == 0) {
        skipped_.store(UPDATE_FIRST_CHECK_DELAY);
        return;
      }
      stop_signal::sleep(seconds);
    };
    agent = std::make_unique<QuorvinAgent>(config, seams);
    agent_ = agent.get();
    thread_ = std::thread([this] {
      agent_->start();
      stopped_.set_value();
    });
  }
  ~RunningAgent() {
    // The stop comes before the join, or a loop that is still running would never let the join
    // return.
    agent_->request_stop();
    thread_.join();
  }
  // True when start() returned within `limit`.
  bool wait_stopped(std::chrono::milliseconds limit) {
    return stopped_future_.wait_for(limit) == std::future_status::ready;
  }

 private:
  QuorvinAgent* agent_;
  std::atomic<double> skipped_{0};
  std::promise<void> stopped_;
  // Taken from stopped_, which therefore has to be declared before it.
  std::future<void> stopped_future_ = stopped_.get_future();
  std::thread thread_;
};

TEST_F(UpdateTest, ATricklingDownloadLeavesHeartbeatsGoingAndAStopEndsIt) {
  // One heartbeat a second, so that three more can arrive within the 10 s allowed while the
  // download is still running.
  config.heartbeat_interval = 1;
  Reply trickle;
  trickle.generated_size = kUpdateSize;
  trickle.drip_interval = 100ms;  // the whole artefact would take hours
  server.serve("/artifacts/quorvin-0.3.0", trickle);
  serve_manifest("stable", manifest("0.3.0", "quorvin-0.3.0"));
  RunningAgent running(config, agent);

  // Polls for up to 10 s until the download has begun; heartbeats counted earlier would prove
  // nothing.
  for (int i = 0; i < 200 && server.requests_for("/artifacts/quorvin-0.3.0").empty(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(server.requests_for("/artifacts/quorvin-0.3.0").size(), 1u) << dump();
  // Counted once the download is under way, so that the three heartbeats waited for fall within
  // it.
  const std::size_t before = platform->messages_on(kUpdatePrefix + "heartbeat").size();
  ASSERT_TRUE(platform->wait_for(kUpdatePrefix + "heartbeat", before + 3, 10s)) << dump();
  EXPECT_TRUE(agent->is_running());

  const auto asked = std::chrono::steady_clock::now();
  agent->request_stop();
  // The stop must break off the transfer itself: at its pace the artefact could not be finished in
  // this time.
  ASSERT_TRUE(running.wait_stopped(2s)) << dump();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_TRUE(logs.has("quorvin.agent INFO: Update to 0.3.0 stopped: the agent is shutting down"))
      << dump();
  // A stop is not a failed update: the exit code stays 0, nothing remains staged and UPDATE_FAILED
  // does not occur in the log.
  EXPECT_EQ(agent->deferred_exit_code(), 0);
  EXPECT_TRUE(config.pending_update.is_null());
  EXPECT_TRUE(nothing_staged());
  EXPECT_EQ(count("UPDATE_FAILED"), 0u);
}

TEST_F(UpdateTest, ACheckOnItsWorkerThatStagesEndsTheRunWithTheSentinelCode) {
  config.heartbeat_interval = 1;
  publish_release("stable", "0.3.0");
  RunningAgent running(config, agent);
  // No stop is requested here. The loop has to end because the check on the other thread has
  // staged an update.
  ASSERT_TRUE(running.wait_stopped(30s)) << dump();
  EXPECT_EQ(agent->deferred_exit_code(), SENTINEL_EXIT_CODE);
  EXPECT_EQ(saved_config()["pending_update"]["version"], "0.3.0");
  const auto lines = logs.lines();
  const auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  // Compares positions in the log. An absent line gets the index past the end, so the next check,
  // that the later line was found, holds for both.
  EXPECT_LT(at("quorvin.agent INFO: Exiting with code 85 for pending-update swap"),
            at("quorvin.agent INFO: Quorvin Agent stopped"));
  EXPECT_LT(at("quorvin.agent INFO: Quorvin Agent stopped"),
            static_cast<std::ptrdiff_t>(lines.size()));
}

// An operator's stop that comes once an update is staged, before the agent has ended: the stop
// wins, so that the agent ends with 0 (which no supervisor answers with a restart), and the update
// stays pending for the next start's swap. Without a stop the sentinel code stands.
TEST_F(UpdateTest, AStopAfterStagingEndsWithZeroAndTheUpdateWaitsForTheNextStart) {
  // `stop` is empty in the row without a stop, and this also decides whether the log line about
  // the dropped exit code is expected.
  struct Row {
    std::string name;
    std::string version;
    std::function<void(QuorvinAgent&)> stop;
    int exit_code;
  };
  // Each row has a version of its own, so a file or record left by an earlier row cannot satisfy a
  // later row's checks.
  const std::vector<Row> rows = {
      {"no stop", "0.3.0", nullptr, SENTINEL_EXIT_CODE},
      {"request_stop", "0.3.1", [](QuorvinAgent& agent) { agent.request_stop(); }, 0},
      {"SIGTERM", "0.3.2", [](QuorvinAgent&) { stop_signal::request(SIGTERM); }, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The row before leaves its update pending, which would otherwise carry over into this one.
    config.pending_update = Json();
    publish_release("stable", row.version);
    // The loop's sleep is held until the test lets it go: the staging and the stop both come
    // while the agent still runs.
    std::mutex mutex;
    std::condition_variable changed;
    bool asleep = false;
    bool released = false;
    AgentSeams seams = quiet_seams();
    // Tells the test that the loop has gone to sleep, then holds it there until `released` is set.
    // The wait is bounded to 30 s so that a mistake cannot hang the run.
    seams.sleep = [&](double) {
      std::unique_lock hold(mutex);
      asleep = true;
      changed.notify_all();
      changed.wait_for(hold, 30s, [&] { return released; });
    };
    agent = std::make_unique<QuorvinAgent>(config, seams);
    std::thread loop([&] { agent->start(); });
    struct Release {  // the loop never outlives a failed assertion
      std::mutex& mutex;
      std::condition_variable& changed;
      bool& released;
      std::thread& loop;
      QuorvinAgent& agent;
      // Sets the flag under the mutex, so that the wake-up cannot slip in between the loop's test
      // of the flag and its wait, then joins the loop.
      void now() {
        {
          std::lock_guard hold(mutex);
          released = true;
        }
        changed.notify_all();
        if (loop.joinable()) loop.join();
      }
      ~Release() {
        // Still joinable means that the test was left early. The stop is requested first, because
        // a loop that is merely woken could go back to sleep.
        if (loop.joinable()) {
          agent.request_stop();
          now();
        }
      }
    } release{mutex, changed, released, loop, *agent};
    {
      std::unique_lock hold(mutex);
      // From here on the start sequence is over and the loop is held, so the staging and the stop
      // come in a fixed order.
      ASSERT_TRUE(changed.wait_for(hold, 30s, [&] { return asleep; })) << dump();
    }

    agent->_run_update_check();  // stages and asks the loop to end with the sentinel code
    ASSERT_EQ(saved_config()["pending_update"]["version"], row.version) << dump();
    if (row.stop) row.stop(*agent);
    // The loop wakes with both the staged update and the stop in place and has to choose its exit
    // code.
    release.now();

    EXPECT_EQ(agent->deferred_exit_code(), row.exit_code);
    EXPECT_FALSE(agent->is_running());
    // Whatever the exit code, the record and the file are kept: the stop puts the swap off and
    // does not cancel it.
    EXPECT_EQ(saved_config()["pending_update"]["version"], row.version);
    EXPECT_TRUE(fs::exists(pending_dir() / ("quorvin-" + row.version)));
    EXPECT_EQ(logs.contains("Stop requested — exiting with 0, not 85"), row.stop != nullptr);
    agent->request_stop();  // after start() returned: changes nothing
    EXPECT_EQ(agent->deferred_exit_code(), row.exit_code);
    // Ends this row's session before the next row puts another agent with the same device id in
    // its place.
    agent->mqtt_client().disconnect();
    // Cleared so that the "Stop requested" line of one row is not found in the next.
    logs.clear();
  }
}

// A transfer that breaks off, and a pending record that cannot be saved: the UPDATE command and
// the periodic check each report the failure with its stage, and nothing stays staged.
TEST_F(UpdateTest, FailuresOfTheTransferAndOfTheRecordAreReportedWithTheirStage) {
  // `drop_after` breaks the transfer off after that many bytes. `message_start` is the part of the
  // command's result that stands before the event's reason.
  struct Row {
    std::string name;
    std::optional<std::uint64_t> drop_after;
    bool refuse_config_save;
    std::string stage;
    std::string message_start;
  };
  // In the first row the connection ends after 5000 of 200000 bytes. In the second the download
  // succeeds and only the saving of the config fails, so the stage is "stage".
  const std::vector<Row> rows = {
      {"transfer broken off", 5000, false, "download", "Apply failed: "},
      {"record not saved", std::nullopt, true, "stage",
       "Apply failed: the pending update could not be saved: "},
  };
  connect_agent();
  for (const Row& row : rows) {
    Reply artefact;
    artefact.generated_size = kUpdateSize;
    artefact.drop_after = row.drop_after;
    server.serve("/artifacts/quorvin-0.3.0", artefact);
    serve_manifest("stable", manifest("0.3.0", "quorvin-0.3.0"));
    struct Hook {
      explicit Hook(bool refuse) {
        if (!refuse) return;
        // Fails the writing of config.json alone, with the error of a full disk. The artefact goes
        // through unharmed, so the failure falls at the saving of the record.
        set_file_fault_hook_for_testing([](std::string_view step, const fs::path& path) {
          if (step == "write" && path.filename() == "config.json") {
            throw FileSystemError("[Errno 28] No space left on device: '" + path.string() + "'",
                                  28);
          }
        });
      }
      // The hook holds for the process, so it is removed at the end of each row, also when an
      // assertion leaves the test early.
      ~Hook() { set_file_fault_hook_for_testing(nullptr); }
    } hook(row.refuse_config_save);

    // Only the failure and the result: the staging's other events are not asked about here.
    const auto reports = [&](const std::vector<Json>& events) {
      std::vector<Json> out;
      for (const Json& event : events) {
        if (event["event_type"] == "UPDATE_FAILED") out.push_back(event);
        if (event["event_type"] == "COMMAND_RESULT" && event["status"] != "IN_PROGRESS") {
          out.push_back(event);
        }
      }
      return out;
    };
    const auto pushed = reports(command(update(Json::object({{"version", "0.3.0"}}))));
    ASSERT_EQ(pushed.size(), 2u) << row.name << "\n" << dump();
    EXPECT_EQ(pushed[0]["stage"], row.stage) << row.name;
    EXPECT_EQ(pushed[0]["target_version"], "0.3.0") << row.name;
    EXPECT_EQ(pushed[1]["status"], "FAILED") << row.name;
    // The result repeats the event's reason after its own opening. For the second row that is
    // "Apply failed: the pending update could not be saved: " and then the disk error.
    EXPECT_THAT(pushed[1]["message"].get<std::string>(),
                StartsWith(row.message_start + pushed[0]["reason"].get<std::string>()))
        << row.name;

    const std::size_t before = platform->messages_on(kEvents).size();
    agent->_run_update_check();
    sync();
    const auto checked = reports(events_from(before));
    // The periodic check gives the event alone, as there is no command to answer.
    ASSERT_EQ(checked.size(), 1u) << row.name << "\n" << dump();
    EXPECT_EQ(checked[0]["stage"], row.stage) << row.name;
    EXPECT_TRUE(logs.contains("quorvin.agent ERROR: Update apply failed: " +
                              checked[0]["reason"].get<std::string>()))
        << row.name;

    EXPECT_EQ(agent->deferred_exit_code(), 0) << row.name;
    // When the record cannot be saved, it is withdrawn from memory and the staged file is removed,
    // so memory and disk still agree.
    EXPECT_TRUE(config.pending_update.is_null()) << row.name;
    EXPECT_TRUE(nothing_staged()) << row.name;
  }
}

// The staged file's pre-flight, with the real one: the generated artefact is no program. The
// check and the UPDATE command report it, remove the file, stage nothing, and the version is
// not staged again by the check.
TEST_F(UpdateTest, AStagedFileThatFailsItsPreflightIsRefusedAndNotStagedAgain) {
  publish_release("stable", "0.3.0");
  AgentSeams seams = quiet_seams();
  // Takes out the pre-flight that quiet_seams() provides, so that the agent really tries to start
  // the staged file.
  seams.preflight = nullptr;
  agent = std::make_unique<QuorvinAgent>(config, seams);
  // The steps of connect_agent() done by hand, because that method builds its agent with unchanged
  // quiet_seams().
  agent->mqtt_client().connect();
  ASSERT_TRUE(agent->mqtt_client().wait_connected(10s));
  ASSERT_TRUE(broker.wait_subscribed(kUpdateDevice));

  const auto failures = [&](std::size_t first) {
    std::vector<Json> out;
    for (const Json& event : events_from(first)) {
      if (event.value("event_type", "") == "UPDATE_FAILED") out.push_back(event);
    }
    return out;
  };
  agent->_run_update_check();
  sync();
  auto failed = failures(0);
  ASSERT_EQ(failed.size(), 1u) << dump();
  EXPECT_EQ(failed[0]["stage"], "preflight");
  EXPECT_EQ(failed[0]["target_version"], "0.3.0");
  EXPECT_THAT(failed[0]["reason"].get<std::string>(),
              StartsWith("the staged program could not be started: "));
  EXPECT_TRUE(config.pending_update.is_null());
  EXPECT_TRUE(nothing_staged());
  EXPECT_EQ(agent->deferred_exit_code(), 0);
  // A failed pre-flight puts the version on the same list as a rollback, which is why the next
  // check refuses it in the same words.
  EXPECT_TRUE(is_rejected_version("0.3.0"));
  agent->_run_update_check();
  EXPECT_TRUE(logs.contains("Not staging 0.3.0: it was rolled back"));

  // A new version, since 0.3.0 is now barred and would not show how a command reports a failed
  // pre-flight.
  publish_release("stable", "0.3.1");
  const auto events = command(update(Json::object({{"version", "0.3.1"}})));
  ASSERT_FALSE(events.empty());
  EXPECT_THAT(summary(events.back()),
              StartsWith("FAILED Pre-flight failed: the staged program could not be started: "));
  failed = failures(0);
  // Counted from the start of the test: one failure from the first check and one from the command.
  // The second check, which skipped 0.3.0, added none.
  ASSERT_EQ(failed.size(), 2u) << dump();
  EXPECT_EQ(failed[1]["stage"], "preflight");
  EXPECT_EQ(failed[1]["target_version"], "0.3.1");
  EXPECT_TRUE(config.pending_update.is_null());
  EXPECT_TRUE(nothing_staged());
  EXPECT_EQ(agent->deferred_exit_code(), 0);
}

// ---- The swap at start, the trial, the rollback ------------------------------------------

class StartupEventTest : public UpdateTest {
 protected:
  // Simulated time in seconds. It is not set back between two starts of one test, so the second
  // goes on where the first ended.
  double now = 100.0;
  int hand_overs = 0;
  // The wall clock for the trial record, held still and separate from `now`, which drives the
  // loop.
  std::int64_t system_time = 1'800'000'000;

  AgentSeams seams() {
    AgentSeams seams = quiet_seams();
    seams.update_check_on_loop_thread = true;  // simulated time: the loop waits for the check
    seams.now = [&] { return now; };
    seams.system_time = [&] { return system_time; };
    // Counts the hand-over instead of starting another program. It returns normally, after which
    // the agent ends with the sentinel code.
    seams.hand_over = [&] { ++hand_overs; };
    return seams;
  }
  // Runs the start sequence and the loop for `seconds` of simulated time (at least one pass).
  void start_once(int seconds = 1, AgentSeams with = {}) {
    // Seams without a clock are taken as "none given". A test with special wishes therefore has to
    // begin with seams() and change that.
    if (!with.now) with = seams();
    // Replaces whatever sleep was passed in. The end is fixed when the start begins: with `now` at
    // 100 and 3 seconds, the stop is requested once the clock has reached 103.
    with.sleep = [&, stop_at = now + seconds](double slept) {
      now += slept;
      if (now >= stop_at) agent->request_stop();
    };
    // The new agent is built before the old one is destroyed. Tests that must not have two at a
    // time reset `agent` first.
    agent = std::make_unique<QuorvinAgent>(config, with);
    agent->start();
  }
  fs::path trial_record() const { return data.path() / "update_trial.json"; }
  // The state right after a swap of this build over 0.2.0.
  void swapped() {
    // The executable, its backup and the record as they stand after a swap. The record names the
    // running version, so an agent started now takes itself to be on trial.
    spit(install / "quorvin", "new build\n");
    spit(install / "quorvin.bak", "old build\n");
    fs::create_directories(data.path());
    spit(trial_record(), to_wire_json(Json::object({{"version", AGENT_VERSION},
                                                    {"previous_version", "0.2.0"},
                                                    {"swapped_at", system_time},
                                                    {"starts", 0},
                                                    {"state", "trial"}})));
  }
  std::vector<std::string> event_types() const {
    std::vector<std::string> types;
    for (const Json& event : events_from(0)) types.push_back(event["event_type"]);
    return types;
  }
};

// The start that swaps hands over at once (here as on Windows: exit 85); the new version's start
// reports the swap once, on its first connection, which also ends its trial.
TEST_F(StartupEventTest, TheSwapHandsOverAndTheNewVersionReportsItOnce) {
  spit(install / "staged", "new build\n");
  // The pending version is that of this build, so the second start can play the part of the newly
  // swapped-in version.
  config.pending_update = Json::object({{"version", AGENT_VERSION},
                                        {"artifact_path", (install / "staged").string()},
                                        {"staged_at", "t"}});
  start_once();
  EXPECT_EQ(hand_overs, 1);
  EXPECT_EQ(agent->deferred_exit_code(), SENTINEL_EXIT_CODE);
  EXPECT_EQ(slurp(install / "quorvin"), "new build\n");
  EXPECT_EQ(slurp(install / "quorvin.bak"), "old build\n");
  // The swap moves the matter from the config to the trial record: the pending update is cleared
  // and the trial begins.
  EXPECT_TRUE(saved_config()["pending_update"].is_null());
  EXPECT_TRUE(fs::exists(trial_record()));
  EXPECT_EQ(count("Pending update failed"), 0u);

  // The second start stands for the new program. It finds its own version on trial and must report
  // the swap without handing over again.
  start_once(3);
  EXPECT_EQ(hand_overs, 1);
  EXPECT_EQ(agent->deferred_exit_code(), 0);
  ASSERT_TRUE(platform->wait_for(kEvents, 1, 10s)) << dump();
  ASSERT_TRUE(platform->wait_for(kUpdatePrefix + "heartbeat", 1, 10s)) << dump();
  // Leaves time for a second copy of the event or a further heartbeat to arrive before they are
  // counted.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(event_types(), std::vector<std::string>{"UPDATE_APPLIED"}) << dump();
  EXPECT_EQ(to_wire_json(events_from(0).at(0)),
            R"({"event_type": "UPDATE_APPLIED", "version": ")" + std::string(AGENT_VERSION) +
                R"(", "running_version": ")" + std::string(AGENT_VERSION) + R"("})");
  // The record has served its purpose once the swap is reported, and with it gone a later start
  // would not report again.
  EXPECT_FALSE(fs::exists(trial_record()));
  EXPECT_EQ(slurp(install / "quorvin.bak"), "old build\n");  // the backup stays
  // The connection's heartbeat, and no second one in the passes after it.
  EXPECT_EQ(platform->messages_on(kUpdatePrefix + "heartbeat").size(), 1u);
}

// A stop that comes while the start swaps, or at the exec itself, keeps the swap and ends the
// process with 0 (the service manager leaves it stopped); the next start runs the new file.
TEST_F(StartupEventTest, AStopAcrossTheHandOverIsKept) {
  for (bool at_the_exec : {false, true}) {
    SCOPED_TRACE(at_the_exec ? "at the exec" : "during the swap");
    // Set up afresh for each case, because the first one has already replaced the executable.
    spit(install / "quorvin", "old build\n");
    spit(install / "staged", "new build\n");
    config.pending_update = Json::object({{"version", AGENT_VERSION},
                                          {"artifact_path", (install / "staged").string()},
                                          {"staged_at", "t"}});
    hand_overs = 0;
    AgentSeams with = seams();
    if (at_the_exec) {
      // The exec declines: the stop came after the agent's own check.
      with.hand_over = [&] {
        ++hand_overs;
        agent->request_stop();
      };
    } else {
      // The agent asks for the wall clock while it swaps, to date the trial record, so a stop
      // requested from here falls into the middle of the swap.
      with.system_time = [&] {
        agent->request_stop();
        return system_time;
      };
    }
    start_once(1, with);
    // A stop during the swap is noticed before the hand-over, which then does not take place. In
    // the other case the hand-over was entered and returned.
    EXPECT_EQ(hand_overs, at_the_exec ? 1 : 0);
    EXPECT_EQ(agent->deferred_exit_code(), 0);
    EXPECT_EQ(slurp(install / "quorvin"), "new build\n");
    EXPECT_TRUE(saved_config()["pending_update"].is_null());
    EXPECT_TRUE(
        logs.has("quorvin.agent INFO: Stop requested — not starting the executable now "
                 "in place; the next start runs it"));
    agent.reset();
    // Otherwise the next case would begin with a version already on trial.
    fs::remove(trial_record());
  }
}

// UPDATE_APPLIED is reported at least once: the trial record, which makes a start report it,
// goes only once the broker has acknowledged the report. A broker that takes the connection and
// then answers nothing leaves the record; the next start reports the swap again (the broker may
// then pass on both copies, as it got the first without acknowledging it).
TEST_F(StartupEventTest, TheSwapIsReportedAgainUntilTheBrokerAcknowledgesIt) {
  swapped();
  AgentSeams silent = seams();
  // Freezes the broker process the moment it has accepted the connection, so the report is sent
  // but its acknowledgement cannot come back.
  silent.mqtt.on_accepted = [&] { broker.signal(SIGSTOP); };
  start_once(1, silent);
  agent.reset();
  EXPECT_TRUE(logs.contains("The broker has not acknowledged UPDATE_APPLIED")) << dump();
  EXPECT_TRUE(fs::exists(trial_record()));
  // Proven all the same: updates are no longer held back, and no later start rolls it back.
  EXPECT_FALSE(is_on_trial(AGENT_VERSION));
  // Lets the broker go on, so that the next start finds it answering.
  broker.signal(SIGCONT);

  start_once(3);
  ASSERT_TRUE(platform->wait_for(kEvents, 1, 10s)) << dump();
  ASSERT_TRUE(platform->wait_for(kUpdatePrefix + "heartbeat", 1, 10s)) << dump();
  // One or two copies may have arrived, so the type of each is checked and not their number.
  for (const std::string& type : event_types()) EXPECT_EQ(type, "UPDATE_APPLIED");
  EXPECT_FALSE(fs::exists(trial_record()));
  EXPECT_EQ(slurp(install / "quorvin.bak"), "old build\n");
}

// The start-up report is the agent's own to send again: published while the broker is away it
// is not kept in the outbox (which would send it a second time), and the next connection sends
// it once.
TEST_F(StartupEventTest, TheSwapReportIsNotKeptInTheOutboxAndReachesThePlatformOnce) {
  swapped();
  AgentSeams with = seams();
  // Shared with the test, which looks into it after the agent is gone, and used again by the
  // second start: a report kept in it would then go out twice.
  auto outbox = std::make_shared<mqtt::Outbox>(install / "outbox");
  with.mqtt.outbox = outbox;
  // The broker is down, so waiting for a first connection would only take up time.
  with.first_connection_wait = 0ms;
  broker.stop();
  start_once(1, with);
  agent.reset();
  EXPECT_TRUE(logs.contains("skipping publish of EVENT")) << dump();
  EXPECT_TRUE(outbox->empty());
  EXPECT_TRUE(fs::exists(trial_record()));

  broker.start();
  // The platform has to be back before the agent starts, or it could miss the single report.
  ASSERT_TRUE(platform->wait_connected());
  with.first_connection_wait = 10s;
  start_once(3, with);
  ASSERT_TRUE(platform->wait_for(kEvents, 1, 10s)) << dump();
  // Gives a second copy the time to show itself before the exact comparison.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(event_types(), std::vector<std::string>{"UPDATE_APPLIED"}) << dump();
  EXPECT_FALSE(fs::exists(trial_record()));
}

// A staged update that cannot be swapped in: nothing is swapped, the record goes, and the report
// names the stage. A missing file is a "swap" failure; a file changed after staging (its size
// and digest no longer those recorded) a "verify" failure.
TEST_F(StartupEventTest, AStagedUpdateThatCannotBeSwappedInIsReportedWithItsStage) {
  // `record` is the pending update as the start finds it, and `stage` and `reason_start` are what
  // the event must say about it.
  struct Case {
    std::string name;
    Json record;
    std::string stage;
    std::string reason_start;
  };
  const std::vector<Case> cases = {
      {"missing",
       Json::object({{"version", "0.3.0"},
                     {"artifact_path", (install / "gone").string()},
                     {"staged_at", "t"}}),
       "swap", "swap failed: "},
      {"changed",
       Json::object({{"version", "0.3.0"},
                     {"artifact_path", (install / "staged").string()},
                     {"staged_at", "t"},
                     {"sha256", HttpsServer::generated_sha256(kUpdateSize)},
                     {"size_bytes", kUpdateSize}}),
       "verify", "verify failed: staged file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written for both cases. In "changed" its 19 bytes do not match the recorded size of 200000;
    // in "missing" the record points elsewhere and this file has no part in it.
    spit(install / "staged", "new build, changed\n");
    config.pending_update = c.record;
    // The events of the earlier case are still in the peer's list, so the new one is looked for
    // after them.
    const std::size_t before = events_from(0).size();
    start_once();
    EXPECT_EQ(hand_overs, 0);
    ASSERT_TRUE(platform->wait_for(kEvents, before + 1, 10s)) << dump();
    const Json event = events_from(before).front();
    EXPECT_EQ(event["event_type"], "UPDATE_FAILED");
    EXPECT_EQ(event["stage"], c.stage);
    EXPECT_THAT(event["reason"].get<std::string>(), StartsWith(c.reason_start));
    // Type, stage and reason, which are checked above, and nothing besides.
    EXPECT_EQ(event.size(), 3u);
    EXPECT_TRUE(logs.has("quorvin.agent ERROR: Pending update failed to apply: " +
                         event["reason"].get<std::string>()));
    EXPECT_EQ(slurp(install / "quorvin"), "old build\n");
    EXPECT_TRUE(saved_config()["pending_update"].is_null());
    // The changed file is removed with its record. In the "missing" case the file was never the
    // staged one and is left alone.
    EXPECT_EQ(fs::exists(install / "staged"), c.name == "missing");
    EXPECT_FALSE(fs::exists(trial_record()));
    agent.reset();
  }
}

// A version on trial that gets no connection within the bound puts the backup back and hands
// over; the previous version then reports why, once, when it connects.
TEST_F(StartupEventTest, AVersionThatCannotConnectIsRolledBackAndThePreviousOneSaysWhy) {
  swapped();
  broker.stop();
  AgentSeams with = seams();
  // Five simulated seconds: the clock starts at 100, so the rollback is due at about 105, well
  // before the 30 seconds of the loop are over.
  with.trial_bound = 5s;
  with.first_connection_wait = 0ms;
  start_once(30, with);
  EXPECT_EQ(hand_overs, 1);
  // The rollback also ends with the sentinel code, because the restored executable has to be
  // started in place of this one.
  EXPECT_EQ(agent->deferred_exit_code(), SENTINEL_EXIT_CODE);
  EXPECT_EQ(slurp(install / "quorvin"), "old build\n");
  EXPECT_LT(now, 110.0);  // right after the bound, not at the end of the passes
  agent.reset();

  broker.start();
  // A new peer with an empty list, so the events counted below come from the second start alone.
  platform = std::make_unique<MqttPeer>(pki, broker.port(), "platform");
  platform->subscribe_device(kUpdateDevice);
  // The previous version: a build of another version runs the same start.
  Json record = parse_json(slurp(trial_record()));
  // The record still bars the version that was rolled back, which is this very build. Renaming it
  // lets this build act as the previous version. The reason was written at the rollback and keeps
  // the original number.
  record["version"] = "9.9.9";
  spit(trial_record(), to_wire_json(record));
  start_once();
  ASSERT_TRUE(platform->wait_for(kEvents, 1, 10s)) << dump();
  std::this_thread::sleep_for(500ms);
  const auto events = events_from(0);
  ASSERT_EQ(events.size(), 1u) << dump();
  EXPECT_EQ(events[0]["event_type"], "UPDATE_FAILED");
  EXPECT_EQ(events[0]["stage"], "health");
  EXPECT_EQ(events[0]["reason"], "version " + std::string(AGENT_VERSION) +
                                     " did not connect to the broker within 5 s of its swap; "
                                     "rolled back to 0.2.0");
  // The record stays, marked as reported: it is not announced a second time but goes on barring
  // the version.
  EXPECT_TRUE(parse_json(slurp(trial_record()))["reported"].get<bool>());
}

TEST_F(StartupEventTest, ARolledBackVersionIsNotStagedAgainByThePeriodicCheck) {
  fs::create_directories(data.path());
  // What a finished and reported rollback leaves behind.
  spit(trial_record(),
       to_wire_json(Json::object(
           {{"version", "9.9.9"}, {"state", "rejected"}, {"reason", "r"}, {"reported", true}})));
  publish_release("stable", "9.9.9");
  connect_agent();
  agent->_run_update_check();
  EXPECT_TRUE(logs.contains("Not staging 9.9.9: it was rolled back"));
  EXPECT_TRUE(config.pending_update.is_null());
  EXPECT_TRUE(nothing_staged());

  // Just the rejected version itself is barred; a later release is staged as usual.
  publish_release("stable", "9.9.10");
  agent->_run_update_check();
  EXPECT_EQ(saved_config()["pending_update"]["version"], "9.9.10");
}

// While the running version is on trial nothing is staged: its backup is the proven version.
TEST_F(StartupEventTest, NothingIsStagedWhileTheRunningVersionIsOnTrial) {
  swapped();
  publish_release("stable", "9.9.9");
  // The session comes up here without start(), so this connection does not end the trial.
  connect_agent();
  agent->_run_update_check();
  EXPECT_TRUE(
      logs.has("quorvin.agent INFO: Not checking for updates: " + std::string(AGENT_VERSION) +
               " is on trial until its first broker connection"));
  // The check stops before it asks for the manifest.
  EXPECT_TRUE(server.requests_for(manifest_path("stable")).empty());
  // The command is refused with a single FAILED result and no IN_PROGRESS, since nothing was
  // begun.
  const auto events = command(update(Json::object({{"version", "9.9.9"}})));
  EXPECT_EQ(summaries(events),
            std::vector<std::string>{"FAILED Running version " + std::string(AGENT_VERSION) +
                                     " is on trial until its first broker connection; update "
                                     "refused"});
  EXPECT_TRUE(config.pending_update.is_null());
  EXPECT_TRUE(nothing_staged());
  EXPECT_EQ(slurp(install / "quorvin.bak"), "old build\n");
}

// The swapped-in program cannot be started: the backup goes back and runs, and reports the
// exec error with stage "swap"; when even that hand-over fails, this process reports it.
TEST_F(StartupEventTest, ASwappedInProgramThatCannotStartIsRolledBackAndReported) {
  // In the first case the restored program can be started and reports from a new start. In the
  // second neither can, and the process that made the swap reports the failure itself.
  for (const bool second_hand_over_works : {true, false}) {
    SCOPED_TRACE(second_hand_over_works);
    spit(install / "quorvin", "old build\n");
    spit(install / "staged", "new build\n");
    config.pending_update = Json::object({{"version", "0.3.0"},
                                          {"artifact_path", (install / "staged").string()},
                                          {"staged_at", "t"}});
    const std::size_t before = platform->messages_on(kEvents).size();
    hand_overs = 0;
    AgentSeams with = seams();
    with.hand_over = [&] {
      // The first call is for the new program and always throws; the second is for the restored
      // one and throws in the second case alone. The count goes up before the decision, so it
      // includes failed calls.
      if (++hand_overs == 1 || !second_hand_over_works) {
        throw RuntimeError("Could not start " + (install / "quorvin").string() +
                           ": Exec format error");
      }
    };
    start_once(1, with);
    // One attempt for the new program and one for the restored, whatever came of them.
    EXPECT_EQ(hand_overs, 2);
    EXPECT_EQ(slurp(install / "quorvin"), "old build\n");
    if (second_hand_over_works) {
      EXPECT_EQ(agent->deferred_exit_code(), SENTINEL_EXIT_CODE);
      agent.reset();
      // Without this start nobody would report in the first case, as the process that made the
      // swap leaves that to the restored version.
      start_once();  // the restored version's start
    }
    ASSERT_TRUE(platform->wait_for(kEvents, before + 1, 10s)) << dump();
    std::this_thread::sleep_for(300ms);
    const auto events = events_from(before);
    // One report in either case, so the two ways of reporting never both take effect.
    ASSERT_EQ(events.size(), 1u) << dump();
    EXPECT_EQ(events[0]["event_type"], "UPDATE_FAILED");
    EXPECT_EQ(events[0]["stage"], "swap");
    EXPECT_EQ(events[0]["reason"], "version 0.3.0 could not be started: Could not start " +
                                       (install / "quorvin").string() +
                                       ": Exec format error; rolled back to " +
                                       std::string(AGENT_VERSION));
    // A version that could not be started is barred in the same way as one that failed its trial.
    EXPECT_TRUE(is_rejected_version("0.3.0"));
    agent.reset();
  }
}

}  // namespace
}  // namespace quorvin
