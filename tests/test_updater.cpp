/*
 * Tests the update path from version text to staged file: parsing and ordering versions, choosing
 * the manifest entry for a platform, deciding on an action, then downloading and verifying the
 * artefact. The early tests call the functions directly with literal manifests. The later ones
 * share a fixture that pairs a local HTTPS server with a temporary staging folder and an event
 * recorder, so a test can compare the result, the files, the requests and the published events.
 * Many error texts are compared exactly, so rewording a message means changing it here too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <mutex>
#include <regex>

#include "quorvin/http.hpp"
#include "quorvin/platform.hpp"
#include "quorvin/quoted.hpp"
#include "quorvin/trust.hpp"
#include "quorvin/updater.hpp"
#include "support/https_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::HttpsServer;
using testing::LogCapture;
using testing::RecordedRequest;
using testing::Reply;
using testing::slurp;
using testing::spit;
using ::testing::StartsWith;
using testing::TempDir;
using testing::TrustedHttpsServer;

// ---- Versions -------------------------------------------------------------------------------

TEST(Versions, OrderBySortKey) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Numbers compare as numbers, not as text: rc.2 is below rc.10 and 0.10.0 is above 0.9.9.
  // Leading zeros do not count, and one trailing newline is tolerated. Pre-releases rank canary,
  // beta, rc, and each comes before the plain release.
  for (const Case& c :
       {Case{"0.2.0-beta.3", "0.2.0", -1}, Case{"1.0.0-canary.9", "1.0.0-beta.1", -1},
        Case{"1.0.0-beta.1", "1.0.0-rc.0", -1}, Case{"1.0.0-rc.0", "1.0.0", -1},
        Case{"1.0.0-rc.2", "1.0.0-rc.10", -1}, Case{"0.10.0", "0.9.9", 1},
        Case{"1.02.3", "1.2.3", 0}, Case{"1.2.3\n", "1.2.3", 0}, Case{"2.0.0", "1.99.99", 1},
        Case{"0.2.1", "0.2.1", 0}}) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, so each case also checks the opposite order;
    // equal versions stay at 0.
    EXPECT_EQ(compare_versions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
  // The key is major, minor, patch, pre-release rank and pre-release number. An rc has rank 2 and
  // a plain release rank 3 with number 0, so comparing keys from left to right puts 1.2.3-rc.4
  // (1,2,3,2,4) before 1.2.3 (1,2,3,3,0).
  EXPECT_EQ(_parse_version("1.2.3-rc.4"), (VersionKey{1, 2, 3, 2, 4}));
  EXPECT_EQ(_parse_version("007.0.1"), (VersionKey{7, 0, 1, 3, 0}));
}

TEST(Versions, MalformedTextsFailWithTheirMessage) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Two kinds of failure are told apart. A text of the wrong shape is unparseable, which includes
  // a second trailing newline and a number too large for 64 bits. A text of the right shape with a
  // word that is not known, such as alpha or the upper-case RC, is reported by that word instead.
  // Newlines appear escaped in the message.
  for (const Case& c : std::vector<Case>{
           {"1.2", "Unparseable version: '1.2'"},
           {"1.2.3-beta", "Unparseable version: '1.2.3-beta'"},
           {"v1.2.3", "Unparseable version: 'v1.2.3'"},
           {"1.2.3 ", "Unparseable version: '1.2.3 '"},
           {"1.2.3+build", "Unparseable version: '1.2.3+build'"},
           {"1.2.3\n\n", "Unparseable version: '1.2.3\\n\\n'"},
           {"\n1.2.3", "Unparseable version: '\\n1.2.3'"},
           {"", "Unparseable version: ''"},
           {"1.2.3-.1", "Unparseable version: '1.2.3-.1'"},
           {"1.2.3-rc.", "Unparseable version: '1.2.3-rc.'"},
           {"1.2.99999999999999999999", "Unparseable version: '1.2.99999999999999999999'"},
           {"1.2.3-alpha.1", "Unknown pre-release type: 'alpha'"},
           {"1.2.3-RC.1", "Unknown pre-release type: 'RC'"},
       }) {
    try {
      _parse_version(c.text);
      // Without this line a text that is wrongly accepted would pass the test, since no exception
      // means no check runs.
      ADD_FAILURE() << quoted_form(c.text) << " parsed";
    } catch (const ValueError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
  // The first text that fails is reported.
  try {
    // Both texts are bad on purpose: the message must name 'x', which shows that the left argument
    // is parsed first.
    compare_versions("x", "y");
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Unparseable version: 'x'");
  }
}

// ---- Platforms and artefacts -----------------------------------------------------------------

struct FakePlatform {
  // Overrides the platform identifier for the life of the object. Do not nest two of them: the
  // inner destructor passes nullopt, so the outer identifier would not come back.
  explicit FakePlatform(std::string id) { set_platform_for_testing(std::move(id)); }
  ~FakePlatform() { set_platform_for_testing(std::nullopt); }
};

TEST(PlatformKey, FollowsThePlatformIdentifier) {
  struct Case {
    const char* id;
    bool pkg;
    const char* key;
  };
  // The pkg flag matters only for darwin, where it chooses between macos_bin and macos_pkg.
  // "linux2" maps to the same key as "linux".
  for (const Case& c : {Case{"win32", false, "windows"}, Case{"win32", true, "windows"},
                        Case{"darwin", false, "macos_bin"}, Case{"darwin", true, "macos_pkg"},
                        Case{"linux", false, "linux"}, Case{"linux2", true, "linux"}}) {
    // Destroyed at the end of each round, so the override is gone before the next case sets its
    // own.
    FakePlatform platform(c.id);
    EXPECT_EQ(current_platform_key(c.pkg), c.key) << c.id;
  }
  FakePlatform platform("freebsd14");
  try {
    current_platform_key();
    ADD_FAILURE();
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "Unsupported platform: freebsd14");
  }
  // No platform key is passed, so the constructor has to work it out and fails under the fake
  // identifier that is still active here.
  EXPECT_THROW(Updater("0.2.1", "https://x", "stable", true, "/tmp"), RuntimeError);
  EXPECT_EQ(platform_value(Platform::MACOS_PKG), "macos_pkg");
}

TEST(SelectArtifact, NeedsAnEntryWithUrlDigestAndSize) {
  // A null digest and the extra member x are deliberate: the fields must be present, their values
  // are not checked at this point, and the entry comes back unchanged.
  const Json entry = {{"url", "https://h/q"}, {"sha256", nullptr}, {"size_bytes", 1}, {"x", 2}};
  EXPECT_EQ(select_artifact({{"artifacts", {{"linux", entry}}}}, "linux"), entry);

  try {
    select_artifact({{"artifacts", {{"windows", entry}}}}, "linux");
    ADD_FAILURE();
  } catch (const KeyError& error) {
    EXPECT_STREQ(error.what(), "Manifest has no artifact for platform 'linux'");
    // The message contains single quotes, so quoted_form switches to double quotes around it.
    EXPECT_EQ(quoted_form(error.what()), "\"Manifest has no artifact for platform 'linux'\"");
  }
  // Null, an empty object and false all count as having no artefacts and give the same KeyError as
  // a missing member. A non-empty value of the wrong type, such as the array further down, gives a
  // ValueError instead.
  for (const Json& empty : {Json(nullptr), Json::object(), Json(false)}) {
    EXPECT_THROW(select_artifact({{"artifacts", empty}}, "linux"), KeyError);
  }
  EXPECT_THROW(select_artifact(Json::object(), "linux"), KeyError);

  struct Case {
    Json entry;
    const char* message;
  };
  // With several fields absent one is named: an empty object reports url.
  for (const Case& c :
       {Case{{{"url", "u"}, {"size_bytes", 1}}, "Artifact 'linux' missing field: sha256"},
        Case{Json::object(), "Artifact 'linux' missing field: url"},
        Case{{{"url", "u"}, {"sha256", "s"}}, "Artifact 'linux' missing field: size_bytes"}}) {
    try {
      select_artifact({{"artifacts", {{"linux", c.entry}}}}, "linux");
      ADD_FAILURE() << c.message;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  // Wrong types at either level are a ValueError: artifacts as an array, then the platform's entry
  // as a plain string.
  EXPECT_THROW(select_artifact({{"artifacts", {1, 2}}}, "linux"), ValueError);
  EXPECT_THROW(select_artifact({{"artifacts", {{"linux", "text"}}}}, "linux"), ValueError);
}

// ---- The decision ----------------------------------------------------------------------------

const Json ENTRY = {{"url", "https://h/quorvin-linux-0.3.0"}, {"sha256", "ab"}, {"size_bytes", 3}};

TEST(DecideUpdate, FollowsTheStepsInOrder) {
  struct Case {
    Json extra;  // manifest members besides artifacts
    bool auto_update;
    UpdateAction action;
    const char* reason;
  };
  // The cases pin the order of the steps. minimum_supported is tested first: if it is above the
  // running version the update is forced, even with auto-update off and even when latest is
  // "garbage". Otherwise latest is compared with the running version. A newer one needs
  // auto_update, while an older one needs allow_downgrade and ignores auto_update. Any non-empty
  // string there counts as true, so "no" permits the downgrade. An empty or null minimum_supported
  // counts as absent, and one equal to the running version forces nothing.
  const std::vector<Case> cases = {
      {{{"latest", "0.2.1"}}, true, UpdateAction::NOOP, "already on latest"},
      {{{"latest", "0.2.1\n"}}, true, UpdateAction::NOOP, "already on latest"},
      {{{"latest", "0.3.0"}}, false, UpdateAction::NOOP, "auto_update_enabled is false"},
      {{{"latest", "0.3.0"}}, true, UpdateAction::UPDATE, "newer version available"},
      {{{"latest", "0.2.0"}},
       true,
       UpdateAction::NOOP,
       "manifest is older and downgrade not allowed"},
      {{{"latest", "0.2.0"}, {"allow_downgrade", false}},
       true,
       UpdateAction::NOOP,
       "manifest is older and downgrade not allowed"},
      {{{"latest", "0.2.0"}, {"allow_downgrade", true}},
       false,
       UpdateAction::DOWNGRADE,
       "downgrade explicitly allowed"},
      {{{"latest", "0.2.0"}, {"allow_downgrade", "no"}},
       true,
       UpdateAction::DOWNGRADE,
       "downgrade explicitly allowed"},
      {{{"latest", "0.2.1"}, {"minimum_supported", "0.3.0"}},
       false,
       UpdateAction::FORCED,
       "minimum_supported (0.3.0) exceeds running (0.2.1)"},
      {{{"latest", "garbage"}, {"minimum_supported", "0.3.0"}},
       false,
       UpdateAction::FORCED,
       "minimum_supported (0.3.0) exceeds running (0.2.1)"},
      {{{"latest", "0.2.0"}, {"minimum_supported", "0.3.0"}},
       true,
       UpdateAction::FORCED,
       "minimum_supported (0.3.0) exceeds running (0.2.1)"},
      {{{"latest", "0.3.0"}, {"minimum_supported", "0.2.1"}},
       false,
       UpdateAction::NOOP,
       "auto_update_enabled is false"},
      {{{"latest", "0.3.0"}, {"minimum_supported", ""}},
       true,
       UpdateAction::UPDATE,
       "newer version available"},
      {{{"latest", "0.3.0"}, {"minimum_supported", nullptr}},
       true,
       UpdateAction::UPDATE,
       "newer version available"},
  };
  for (const Case& c : cases) {
    Json manifest = c.extra;
    // The windows entry lacks its digest and size on purpose: only the entry of the requested
    // platform may be validated.
    manifest["artifacts"] = {{"linux", ENTRY}, {"windows", {{"url", "w"}}}};
    const UpdateDecision decision = decide_update(manifest, "0.2.1", c.auto_update, "linux");
    // Comparing the text values makes a failure print the action's name.
    EXPECT_EQ(action_value(decision.action()), action_value(c.action)) << c.extra;
    EXPECT_EQ(decision.reason(), c.reason) << c.extra;
    EXPECT_EQ(decision.running(), "0.2.1");
    // The target is the manifest's text as written, so "0.2.1\n" keeps its newline although it
    // compares equal to 0.2.1.
    EXPECT_EQ(decision.target(), c.extra["latest"].get<std::string>());
    EXPECT_EQ(decision.artifact(), ENTRY);
  }
}

TEST(DecideUpdate, FailsBeforeDecidingOnABadManifest) {
  // latest missing in any form, even without artifacts.
  for (const Json& manifest :
       {Json{{"latest", ""}}, Json{{"latest", nullptr}}, Json::object(), Json::array({1, 2})}) {
    // These manifests have no artefacts either, so getting this message shows that latest is
    // checked before the artefact is looked up.
    try {
      decide_update(manifest, "0.2.1", true, "linux");
      ADD_FAILURE() << manifest;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "Manifest missing 'latest'");
    }
  }
  // The artefact is selected before any version is read.
  EXPECT_THROW(decide_update({{"latest", "0.2.1"}, {"artifacts", {{"windows", ENTRY}}}}, "0.2.1",
                             true, "linux"),
               KeyError);
  EXPECT_THROW(decide_update({{"latest", "bad"}, {"artifacts", {{"linux", {{"url", "u"}}}}}},
                             "0.2.1", true, "linux"),
               ValueError);
  try {
    // The entry is complete here, so the failure can come only from parsing latest.
    decide_update({{"latest", "1.0.0-alpha.1"}, {"artifacts", {{"linux", ENTRY}}}}, "0.2.1", true,
                  "linux");
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Unknown pre-release type: 'alpha'");
  }
  // Values of the wrong type.
  EXPECT_THROW(
      decide_update({{"latest", 3}, {"artifacts", {{"linux", ENTRY}}}}, "0.2.1", true, "linux"),
      ValueError);
  // Null and "" mean that no minimum is set, but any number is an error rather than being ignored.
  EXPECT_THROW(
      decide_update(
          {{"latest", "0.3.0"}, {"minimum_supported", 1}, {"artifacts", {{"linux", ENTRY}}}},
          "0.2.1", true, "linux"),
      ValueError);
}

// ---- Small pieces of the updater -------------------------------------------------------------

TEST(UpdaterFields, NormaliseBaseUrlAndChannel) {
  // All trailing slashes are dropped from the base URL and the channel is lower-cased; otherwise
  // manifest_url() would contain empty segments or "Beta".
  const Updater updater("0.2.1", "https://dl.example/quorvin///", "Beta", false, "/stage");
  EXPECT_EQ(updater.manifest_base_url(), "https://dl.example/quorvin");
  EXPECT_EQ(updater.channel(), "beta");
  EXPECT_EQ(updater.manifest_url(), "https://dl.example/quorvin/beta/manifest.json");
  // The constructor got no platform key, so this value comes from the host and the check expects
  // to run on Linux. The last check in this test passes a key, which then wins.
  EXPECT_EQ(updater.platform_key(), "linux");
  EXPECT_FALSE(updater.auto_update_enabled());
  EXPECT_EQ(Updater("0.2.1", "b", "s", true, "/s", {}, "macos_bin").platform_key(), "macos_bin");
}

TEST(UpdaterFields, PendingUpdateMapAndDefaultClock) {
  const PendingUpdate record{"0.3.0", "/data/updates/pending/q", "2025-01-02T03:04:05Z"};
  // The member order and the spaces after colons and commas are part of the expected text.
  EXPECT_EQ(to_wire_json(record.to_map()),
            R"({"version": "0.3.0", "artifact_path": "/data/updates/pending/q", )"
            R"("staged_at": "2025-01-02T03:04:05Z"})");
  // The clock's value cannot be predicted, so only its form is checked: UTC with a trailing Z and
  // no fractions. The seconds may start with 6 to admit a leap second.
  EXPECT_TRUE(std::regex_match(_default_now_iso(),
                               std::regex(R"(20\d\d-[01]\d-[0-3]\dT[0-2]\d:[0-5]\d:[0-6]\dZ)")))
      << _default_now_iso();
  EXPECT_EQ(SENTINEL_EXIT_CODE, 85);
}

TEST(ArtifactFileName, IsTheLastSegmentOrRefused) {
  EXPECT_EQ(artifact_file_name("https://h/a/quorvin-linux-0.3.0"), "quorvin-linux-0.3.0");
  // The cut is made at the last slash of the whole URL, query included, so a slash inside the
  // query leaves just "b". Without such a slash the query stays in the name. Percent escapes are
  // not decoded, so %2F does not act as a separator.
  EXPECT_EQ(artifact_file_name("https://h/q?x=1&y=a/b"), "b");
  EXPECT_EQ(artifact_file_name("https://h/q?x=1&y=2"), "q?x=1&y=2");
  EXPECT_EQ(artifact_file_name("https://h/a%2Fb"), "a%2Fb");
  EXPECT_EQ(artifact_file_name("https://h/a\\b:c"), "a\\b:c");  // ordinary characters here
  // An empty segment, "." and ".." are refused because joined to a folder they would name the
  // folder itself or its parent.
  for (const char* url : {"https://h/", "https://h/.", "https://h/..", ""}) {
    EXPECT_THROW(artifact_file_name(url), UpdaterError) << url;
  }
  // The explicit length of 13 keeps the NUL and the b after it. Built from the literal alone, the
  // string would end at the NUL and the name would be an ordinary "a".
  EXPECT_THROW(artifact_file_name(std::string("https://h/a\0b", 13)), UpdaterError);
  // From here to the end of the test the Windows rules apply: a backslash separates folders there
  // and a colon can mark a drive, so both are refused although they pass as ordinary characters
  // above.
  FakePlatform windows("win32");
  EXPECT_THROW(artifact_file_name("https://h/a\\b"), UpdaterError);
  EXPECT_THROW(artifact_file_name("https://h/c:b"), UpdaterError);
  EXPECT_EQ(artifact_file_name("https://h/q.exe"), "q.exe");
}

TEST(Sha256Of, StreamsAnyChunkSize) {
  TempDir dir;
  spit(dir / "abc", "abc");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(sha256_of(dir / "abc"), abc);
  // A chunk size of 1 makes the three bytes arrive in separate reads; the digest must not depend
  // on how the input is split.
  EXPECT_EQ(sha256_of(dir / "abc", 1), abc);
  // An empty file is valid input and gives the digest of zero bytes, unlike a missing file, which
  // throws.
  spit(dir / "empty", "");
  EXPECT_EQ(sha256_of(dir / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_THROW(sha256_of(dir / "missing"), FileSystemError);
}

// ---- Against the local HTTPS server ------------------------------------------------------------

const std::string GOOD = "the new agent build";

// Records published events in order for later checks. The mutex guards the list, so events may be
// published from another thread while a test reads.
class Events {
 public:
  // The returned callback captures this, so the Events object must outlive every updater that
  // holds it.
  EventPublisher publisher() {
    return [this](const std::string& type, const Json& payload) {
      std::lock_guard hold(mutex_);
      events_.emplace_back(type, payload);
    };
  }
  std::vector<std::pair<std::string, Json>> all() const {
    // Returns a copy made under the lock, so the caller can walk through it while more events
    // arrive.
    std::lock_guard hold(mutex_);
    return events_;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> names;
    // Goes through all() and takes no lock itself; std::mutex is not recursive, so locking here as
    // well would deadlock.
    for (const auto& [type, payload] : all()) names.push_back(type);
    return names;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

// Base for the tests that talk to a server. GoogleTest builds a new fixture for each test, so
// served paths, staged files and recorded events do not carry over from one to the next.
class UpdaterAgainstServer : public ::testing::Test {
 protected:
  void SetUp() override { good_sha = sha256_text(GOOD); }

  static std::string sha256_text(const std::string& text) {
    // Hashes through sha256_of, the function the updater's module provides. Its results are pinned
    // to fixed digests in the Sha256Of test, so a fault there shows up separately.
    TempDir dir;
    spit(dir / "f", text);
    return sha256_of(dir / "f");
  }

  Updater make_updater(EventPublisher publisher) const {
    // The trailing slash and the capital in "Stable" are normalised by the updater, so the
    // manifest is expected at /quorvin/stable/manifest.json. The fixed platform key and clock keep
    // results independent of the host and the time.
    return Updater("0.2.1", server.url("/quorvin/"), "Stable", true, stage.path(),
                   std::move(publisher), "linux", [] { return "2025-01-02T03:04:05Z"; });
  }
  Updater updater() { return make_updater(events.publisher()); }

  UpdateDecision decision(const std::string& url, const std::string& sha,
                          UpdateAction action = UpdateAction::UPDATE) const {
    // Builds a decision by hand, so apply() can be tested without a manifest. size_bytes is the
    // length of GOOD (19) whatever body is served, including the far larger ones in the memory
    // test, which must still be staged.
    return UpdateDecision(action, "0.2.1", "0.3.0",
                          {{"url", url}, {"sha256", sha}, {"size_bytes", GOOD.size()}},
                          "newer version available");
  }

  // Downloads are written here as the file name plus ".download"; a verified file ends up under
  // its plain name in pending().
  fs::path downloads() const { return stage.path() / "downloads"; }
  fs::path pending() const { return stage.path() / "pending"; }

  TrustedHttpsServer server;
  TempDir stage;
  Events events;
  std::string good_sha;
};

TEST_F(UpdaterAgainstServer, StagesAVerifiedArtefact) {
  server.serve("/a/quorvin-linux-0.3.0", GOOD);
  const PendingUpdate staged =
      updater().apply(decision(server.url("/a/quorvin-linux-0.3.0"), good_sha));
  EXPECT_EQ(staged.version, "0.3.0");
  EXPECT_EQ(staged.artifact_path, (pending() / "quorvin-linux-0.3.0").string());
  EXPECT_EQ(staged.staged_at, "2025-01-02T03:04:05Z");
  EXPECT_EQ(slurp(staged.artifact_path), GOOD);
  // The temporary file must be gone after staging, so a finished update leaves nothing behind in
  // downloads.
  EXPECT_FALSE(fs::exists(downloads() / "quorvin-linux-0.3.0.download"));

  const auto all = events.all();
  // ASSERT stops the test here; with EXPECT an empty list would lead to reading all[0] out of
  // range.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, "UPDATE_STAGED");
  EXPECT_EQ(
      to_wire_json(all[0].second),
      R"({"target_version": "0.3.0", "action": "UPDATE", "reason": "newer version available"})");

  const auto requests = server.requests_for("/a/quorvin-linux-0.3.0");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("User-Agent"), "quorvin-updater/1");
  // Counting the headers catches any additional one that the HTTP client might add by itself.
  EXPECT_EQ(requests[0].headers.size(), 2u);  // and Host
}

TEST_F(UpdaterAgainstServer, UpperCaseDigestRedirectsAndAnExistingStagedFile) {
  server.serve("/b/q", GOOD);
  server.serve("/moved", Reply::redirect(server.url("/b/q?sig=1")));
  fs::create_directories(pending());
  // The name is already taken by an earlier staging, which the new artefact has to replace rather
  // than fail on.
  spit(pending() / "q", "an older staging");
  std::string upper = good_sha;
  // toupper has undefined behaviour for negative values, hence the cast to unsigned char first.
  // Manifests may spell the digest in either case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const PendingUpdate first = updater().apply(decision(server.url("/b/q"), upper));
  EXPECT_EQ(slurp(first.artifact_path), GOOD);
  // The name comes from the URL asked for, not from where a redirect leads.
  const PendingUpdate second = updater().apply(decision(server.url("/moved"), good_sha));
  EXPECT_EQ(second.artifact_path, (pending() / "moved").string());
  EXPECT_EQ(slurp(second.artifact_path), GOOD);
}

TEST_F(UpdaterAgainstServer, QueryPartStaysInTheFileNames) {
  server.serve("/c/quorvin", GOOD);
  const PendingUpdate staged =
      updater().apply(decision(server.url("/c/quorvin?token=abc&v=3"), good_sha));
  // The query ends up in the file name because only the last slash divides the URL.
  EXPECT_EQ(staged.artifact_path, (pending() / "quorvin?token=abc&v=3").string());
  // Requests are looked up by path, while the recorded target still shows the query that was sent.
  EXPECT_EQ(server.requests_for("/c/quorvin").at(0).target, "/c/quorvin?token=abc&v=3");
}

TEST_F(UpdaterAgainstServer, TwoMismatchesFailWithTheSecondAttemptsText) {
  server.serve("/d/q", "tampered");
  const std::string got = sha256_text("tampered");
  // A mismatch is tried once more, and the error describes the last attempt, hence "attempt 2".
  const std::string expected_text =
      "sha256 mismatch (attempt 2): expected " + good_sha + ", got " + got;
  try {
    updater().apply(decision(server.url("/d/q"), good_sha));
    ADD_FAILURE();
  } catch (const UpdaterError& error) {
    EXPECT_EQ(error.what(), expected_text);
  }
  // UPDATE_STAGED is published before the download starts, so it appears even when nothing gets
  // staged. The failure event follows once both attempts are used up.
  EXPECT_EQ(events.types(), (std::vector<std::string>{"UPDATE_STAGED", "UPDATE_FAILED"}));
  EXPECT_EQ(to_wire_json(events.all()[1].second),
            to_wire_json(
                Json{{"target_version", "0.3.0"}, {"stage", "verify"}, {"reason", expected_text}}));
  // A file with the wrong digest is deleted from downloads and does not reach pending.
  EXPECT_FALSE(fs::exists(downloads() / "q.download"));
  EXPECT_FALSE(fs::exists(pending() / "q"));
  EXPECT_EQ(server.requests_for("/d/q").size(), 2u);
}

TEST_F(UpdaterAgainstServer, FailedConnectionThenSuccess) {
  server.serve("/e/q", GOOD);
  // The first attempt cannot connect and the second succeeds. The server records one request
  // because the failed connection never got as far as sending one.
  server.fail_next_connections(1);
  const PendingUpdate staged = updater().apply(decision(server.url("/e/q"), good_sha));
  EXPECT_EQ(slurp(staged.artifact_path), GOOD);
  // UPDATE_STAGED is published once per apply(), not per attempt, and a failure that the retry
  // makes good is not published.
  EXPECT_EQ(events.types(), (std::vector<std::string>{"UPDATE_STAGED"}));
  EXPECT_EQ(server.requests_for("/e/q").size(), 1u);
}

TEST_F(UpdaterAgainstServer, WrongBodyOnceThenTheRightOne) {
  // The second attempt must fetch the body again; reusing or appending to the first file would
  // give another mismatch.
  server.serve_first_then("/f/q", Reply::text("truncated or tampered"), Reply::text(GOOD));
  const PendingUpdate staged = updater().apply(decision(server.url("/f/q"), good_sha));
  EXPECT_EQ(slurp(staged.artifact_path), GOOD);
  EXPECT_EQ(events.types(), (std::vector<std::string>{"UPDATE_STAGED"}));
}

TEST_F(UpdaterAgainstServer, MismatchThenConnectionFailureReportsTheConnection) {
  server.handle(
      "/g/q",
      [this](const RecordedRequest&) {
        // Set from inside the first request, so attempt 1 receives a complete but wrong body and
        // attempt 2 fails to connect. Setting it before apply() would make the first attempt fail
        // instead.
        server.fail_next_connections(1);
        return Reply::text("tampered");
      },
      "GET");
  try {
    updater().apply(decision(server.url("/g/q"), good_sha));
    ADD_FAILURE();
  } catch (const UpdaterError& error) {
    EXPECT_THAT(error.what(), StartsWith("download attempt 2 failed: "));
    // The wording after the prefix comes from the connection error and is not pinned; it just has
    // to be there.
    EXPECT_GT(std::string(error.what()).size(), std::string("download attempt 2 failed: ").size());
  }
  EXPECT_EQ(events.types(), (std::vector<std::string>{"UPDATE_STAGED", "UPDATE_FAILED"}));
  // The file is the mismatched one from attempt 1, removed before the retry; attempt 2 never wrote
  // any.
  EXPECT_FALSE(fs::exists(downloads() / "q.download"));
}

TEST_F(UpdaterAgainstServer, NotFoundTwiceLeavesAnEarlierDownloadAlone) {
  fs::create_directories(downloads());
  // Stands for a leftover of an earlier run under the very name this download would use. A 404 has
  // to be noticed before the file is opened for writing, or the leftover would be truncated.
  spit(downloads() / "h.download", "partial from before");
  try {
    updater().apply(decision(server.url("/h"), good_sha));
    ADD_FAILURE();
  } catch (const UpdaterError& error) {
    EXPECT_STREQ(error.what(), "download attempt 2 failed: HTTP status 404");
  }
  ASSERT_EQ(events.types(), (std::vector<std::string>{"UPDATE_STAGED", "UPDATE_FAILED"}));
  EXPECT_EQ(events.all()[1].second["reason"], "download attempt 2 failed: HTTP status 404");
  EXPECT_EQ(slurp(downloads() / "h.download"), "partial from before");
  EXPECT_EQ(server.requests_for("/h").size(), 2u);
}

TEST_F(UpdaterAgainstServer, RefusedNamesAndPlainUrlsDownloadNothing) {
  // Three URLs without a usable file name, then one that is plain http. Each must be refused
  // before a request is sent.
  std::vector<std::string> urls = {server.url("/dir/"), server.url("/dir/.."), server.url("/dir/."),
                                   "http://127.0.0.1:" + std::to_string(server.port()) + "/x/q"};
  for (const auto& url : urls) {
    EXPECT_THROW(updater().apply(decision(url, good_sha)), UpdaterError) << url;
  }
  {
    // The updater is built with the platform key "linux", but the file name rules follow the
    // overridden platform identifier, so the override is what makes these two names invalid. The
    // block ends the override before the checks below.
    FakePlatform windows("win32");
    EXPECT_THROW(updater().apply(decision(server.url("/w/a\\b"), good_sha)), UpdaterError);
    EXPECT_THROW(updater().apply(decision(server.url("/w/c:d"), good_sha)), UpdaterError);
  }
  EXPECT_TRUE(server.requests().empty());
  // Four URLs above and two in the block make six calls. Each publishes its opening event and then
  // throws without an UPDATE_FAILED.
  EXPECT_EQ(events.types(), std::vector<std::string>(6, "UPDATE_STAGED"));
  // The refusal comes before the folder is created, so not even an empty downloads folder remains.
  EXPECT_FALSE(fs::exists(downloads()));
}

TEST_F(UpdaterAgainstServer, RedirectToPlainHttpIsRefused) {
  server.serve("/plain", GOOD);
  server.serve("/i/q",
               Reply::redirect("http://127.0.0.1:" + std::to_string(server.port()) + "/plain"));
  try {
    updater().apply(decision(server.url("/i/q"), good_sha));
    ADD_FAILURE();
  } catch (const UpdaterError& error) {
    // The refusal counts as a failed download and is retried, so the text speaks of attempt 2.
    EXPECT_THAT(error.what(), StartsWith("download attempt 2 failed: "));
    EXPECT_THAT(error.what(), HasSubstr("https"));
  }
  // Shows that the client stops at the redirect itself instead of following it and rejecting the
  // answer.
  EXPECT_TRUE(server.requests_for("/plain").empty());
  EXPECT_FALSE(fs::exists(pending() / "q"));
}

TEST_F(UpdaterAgainstServer, NoopIsRefusedSilently) {
  try {
    updater().apply(
        UpdateDecision(UpdateAction::NOOP, "0.2.1", "0.2.1", ENTRY, "already on latest"));
    ADD_FAILURE();
  } catch (const UpdaterError& error) {
    EXPECT_STREQ(error.what(), "apply() called for NOOP decision (already on latest)");
  }
  // Unlike the other refusals, this one comes before UPDATE_STAGED is published, so there is no
  // event at all.
  EXPECT_TRUE(events.all().empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdaterAgainstServer, PublisherFailuresOnlyWarn) {
  server.serve("/j/q", "tampered");
  server.serve("/k/q", GOOD);
  LogCapture log;
  // This publisher throws on every event. apply() has to catch that and log a warning, so the
  // caller sees the outcome of the update and not the broker's error.
  const Updater failing = make_updater(
      [](const std::string&, const Json&) { throw std::runtime_error("broker gone"); });
  // Both downloads mismatch, so both events are attempted and both warnings are expected below.
  EXPECT_THROW(failing.apply(decision(server.url("/j/q"), good_sha)), UpdaterError);
  EXPECT_TRUE(
      log.has("quorvin.updater WARNING: Failed to publish UPDATE_STAGED event: broker gone"));
  EXPECT_TRUE(
      log.has("quorvin.updater WARNING: Failed to publish UPDATE_FAILED event: broker gone"));
  EXPECT_EQ(slurp(failing.apply(decision(server.url("/k/q"), good_sha)).artifact_path), GOOD);

  // The warnings logged so far would make the emptiness check at the end fail.
  log.clear();
  // An empty publisher is allowed and is skipped quietly; calling an empty std::function would
  // throw and leave a warning in the log.
  const Updater silent = make_updater({});
  EXPECT_EQ(slurp(silent.apply(decision(server.url("/k/q"), good_sha)).artifact_path), GOOD);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(UpdaterAgainstServer, AnAnswerThatBreaksOffIsNotRetried) {
  Reply broken;
  broken.generated_size = 1024 * 1024;
  // The reply announces 1 MiB but breaks off after 200000 bytes, so the failure hits a transfer
  // that has already begun.
  broken.drop_after = 200000;
  server.serve("/l/q", broken);
  // Differs from a failed connection: the HttpTransferError leaves apply() as it is, without a
  // second attempt, a conversion to UpdaterError or an UPDATE_FAILED event.
  EXPECT_THROW(updater().apply(decision(server.url("/l/q"), good_sha)), HttpTransferError);
  EXPECT_EQ(events.types(), (std::vector<std::string>{"UPDATE_STAGED"}));
  EXPECT_EQ(fs::file_size(downloads() / "q.download"), 200000u);  // partial file stays
  EXPECT_EQ(server.requests_for("/l/q").size(), 1u);
}

// The highest resident memory of the whole process so far, which Linux gives in KiB. It never
// falls, so only a difference between two readings says anything about the work in between.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(UpdaterAgainstServer, MemoryDoesNotGrowWithTheArtefact) {
  constexpr std::uint64_t small = 1024 * 1024;
  constexpr std::uint64_t large = 192ull * 1024 * 1024;
  Reply small_reply;
  small_reply.generated_size = small;
  server.serve("/m/small", small_reply);
  Reply large_reply;
  large_reply.generated_size = large;
  server.serve("/m/large", large_reply);

  // The small run comes first so that one-time costs, such as library setup and buffers, are
  // already in the peak when it is read.
  updater().apply(decision(server.url("/m/small"), HttpsServer::generated_sha256(small)));
  const long before = peak_rss_kib();
  const PendingUpdate staged =
      updater().apply(decision(server.url("/m/large"), HttpsServer::generated_sha256(large)));
  const long growth_kib = peak_rss_kib() - before;
  EXPECT_EQ(fs::file_size(staged.artifact_path), large);
#if defined(__SANITIZE_ADDRESS__)
  (void)growth_kib;  // the sanitizer's quarantine keeps freed buffers: nothing to measure
#else
  // Holding the 192 MiB artefact in memory would add about 196608 KiB; the limit of 32768 KiB
  // leaves room for buffers and for the server, which runs in this process too.
  EXPECT_LT(growth_kib, 32 * 1024) << "peak memory grew by " << growth_kib << " KiB";
#endif
}

TEST_F(UpdaterAgainstServer, FetchManifestAndCheck) {
  server.serve("/quorvin/stable/manifest.json",
               Reply::json(to_wire_json(
                   {{"latest", "0.3.0"}, {"artifacts", {{"linux", ENTRY}}}, {"notes", "x"}})));
  // check() fetches the manifest and passes it to the decision: 0.3.0 is above the running 0.2.1
  // and auto-update is on, so UPDATE. The unknown member notes is ignored.
  const UpdateDecision decision = updater().check();
  EXPECT_EQ(action_value(decision.action()), "UPDATE");
  EXPECT_EQ(decision.target(), "0.3.0");
  const auto request = server.requests_for("/quorvin/stable/manifest.json").at(0);
  EXPECT_EQ(request.header("User-Agent"), "quorvin-updater/1");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.headers.size(), 3u);  // and Host

  // Any JSON value comes back as it is; the decision deals with it.
  server.serve("/quorvin/stable/manifest.json", Reply::json("[1, 2]"));
  // Fetching accepts the array because it is valid JSON; check() then fails as the decision finds
  // no latest in it.
  EXPECT_EQ(updater().fetch_manifest(), Json::array({1, 2}));
  EXPECT_THROW(updater().check(), ValueError);
}

TEST_F(UpdaterAgainstServer, FetchFailuresBecomeUpdaterErrors) {
  const std::string prefix =
      "Failed to fetch manifest " + server.url("/quorvin/stable/manifest.json") + ": ";
  // Returns the error text, or "no error" so that a fetch that wrongly succeeds shows up as a
  // failed comparison. Other exception types pass through and fail the test.
  auto fetch_error = [&](const Updater& updater) -> std::string {
    try {
      updater.fetch_manifest();
    } catch (const UpdaterError& error) {
      return error.what();
    }
    return "no error";
  };
  // Nothing is served at this path yet, which gives the 404; the steps below depend on this order.
  EXPECT_EQ(fetch_error(updater()), prefix + "HTTP status 404");
  server.serve("/quorvin/stable/manifest.json", Reply::json("{not json"));
  EXPECT_THAT(fetch_error(updater()), StartsWith(prefix));
  server.serve("/quorvin/stable/manifest.json", Reply::json("{}"));
  // The manifest is valid now, so the dropped connection is the only reason left to fail.
  server.fail_next_connections(1);
  EXPECT_THAT(fetch_error(updater()), StartsWith(prefix));
  // Plain http is refused, and so is an https server the host does not trust.
  const std::string plain = "http://127.0.0.1:" + std::to_string(server.port());
  EXPECT_THAT(fetch_error(Updater("0.2.1", plain, "stable", true, stage.path(), {}, "linux")),
              StartsWith("Failed to fetch manifest " + plain + "/stable/manifest.json: "));
  // Clears the trust anchor that made the server's certificate acceptable. It stays last because
  // later fetches from this server would fail as well.
  set_test_trust_anchor({});
  EXPECT_THAT(fetch_error(updater()), StartsWith(prefix));
  // The 404 and the malformed JSON are the two requests that arrived. The dropped connection, the
  // plain URL and the untrusted certificate each failed before a request for the manifest was
  // recorded.
  EXPECT_EQ(server.requests_for("/quorvin/stable/manifest.json").size(), 2u);
}

}  // namespace
}  // namespace quorvin
