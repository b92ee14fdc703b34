/*
 * Exercises the updater's pure logic: ordering version texts, mapping the host to an artefact key,
 * picking a manifest entry, choosing an action and deriving a file name. Most tests walk a table
 * of inputs, and many failing rows compare the exact exception text, because the messages are part
 * of what is pinned. decide_update builds on the pieces tested before it: it selects the artefact
 * first and compares versions afterwards. The platform identifier is shared state outside the
 * tests, so a guard object sets it and clears it again when its scope ends.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <regex>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/quoted.hpp"
#include "quorvin/os/platform.hpp"
#include "quorvin/os/process.hpp"
#include "quorvin/update/updater.hpp"

// Versions, manifests, the update decision and the updater's small pieces: everything of the
// updater that needs no network.
namespace quorvin {
namespace {

// ---- Versions -------------------------------------------------------------------------------

TEST(Versions, OrderBySortKey) {
  // `expected` is the result for (a, b): -1 when a is older, 0 when both rank the same, 1 when a
  // is newer.
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Parts compare as numbers, not as text: rc.2 is older than rc.10, 0.10.0 is newer than 0.9.9,
  // and 1.02.3 equals 1.2.3. Pre-releases rank canary, beta, rc, then the final release. A single
  // trailing newline is tolerated; the next test refuses two.
  for (const Case& c :
       {Case{"0.2.0-beta.3", "0.2.0", -1}, Case{"1.0.0-canary.9", "1.0.0-beta.1", -1},
        Case{"1.0.0-beta.1", "1.0.0-rc.0", -1}, Case{"1.0.0-rc.0", "1.0.0", -1},
        Case{"1.0.0-rc.2", "1.0.0-rc.10", -1}, Case{"0.10.0", "0.9.9", 1},
        Case{"1.02.3", "1.2.3", 0}, Case{"1.2.3\n", "1.2.3", 0}, Case{"2.0.0", "1.99.99", 1},
        Case{"0.2.1", "0.2.1", 0}}) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, so a row also catches a comparison that treats
    // its two sides differently.
    EXPECT_EQ(compare_versions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
  // The key holds major, minor, patch, pre-release rank and pre-release number. An rc has rank 2;
  // a final release has rank 3 and number 0, which puts it above its own release candidates.
  EXPECT_EQ(_parse_version("1.2.3-rc.4"), (VersionKey{1, 2, 3, 2, 4}));
  EXPECT_EQ(_parse_version("007.0.1"), (VersionKey{7, 0, 1, 3, 0}));
}

// Two messages are told apart: a text that does not fit the form is quoted whole with its newlines
// escaped, while a text that fits but carries an unknown pre-release word reports just that word.
// The word is case-sensitive, so RC fails where rc parses.
TEST(Versions, MalformedTextsFailWithTheirMessage) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The row with twenty nines does fit the form, but the number exceeds 64 bits; it must end in
  // the same ValueError instead of wrapping to a small value.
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
      ADD_FAILURE() << quoted_form(c.text) << " parsed";
    } catch (const ValueError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
  // The first text that fails is reported.
  try {
    compare_versions("x", "y");
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Unparseable version: 'x'");
  }
}

// ---- Platforms and artefacts -----------------------------------------------------------------

struct FakePlatform {
  // Overrides the platform identifier for the life of the object, also when a test leaves early.
  // The destructor clears the override and does not bring back an earlier one, so two live guards
  // must not be nested.
  explicit FakePlatform(std::string id) { set_platform_for_testing(std::move(id)); }
  ~FakePlatform() { set_platform_for_testing(std::nullopt); }
};

// The pkg flag matters on darwin alone; the windows and linux rows with pkg set still give the
// plain key. linux2 counts as linux.
TEST(PlatformKey, FollowsThePlatformIdentifier) {
  struct Case {
    const char* id;
    bool pkg;
    const char* key;
  };
  for (const Case& c : {Case{"win32", false, "windows"}, Case{"win32", true, "windows"},
                        Case{"darwin", false, "macos_bin"}, Case{"darwin", true, "macos_pkg"},
                        Case{"linux", false, "linux"}, Case{"linux2", true, "linux"}}) {
    FakePlatform platform(c.id);
    EXPECT_EQ(current_platform_key(c.pkg), c.key) << c.id;
  }
  // Declared outside the try block so that the Updater built further down still sees the
  // unsupported identifier.
  FakePlatform platform("freebsd14");
  try {
    current_platform_key();
    ADD_FAILURE();
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "Unsupported platform: freebsd14");
  }
  // No platform key is passed here, so the constructor derives it from the host and fails before
  // an updater exists.
  EXPECT_THROW(Updater("0.2.1", "https://x", "stable", true, "/tmp"), RuntimeError);
  EXPECT_EQ(platform_value(Platform::MACOS_PKG), "macos_pkg");
}

TEST(SelectArtifact, NeedsAnEntryWithUrlDigestAndSize) {
  // The null digest and the extra member x are deliberate: selection asks whether the three fields
  // are present, not what they hold, and hands the entry back unchanged.
  const Json entry = {{"url", "https://h/q"}, {"sha256", nullptr}, {"size_bytes", 1}, {"x", 2}};
  EXPECT_EQ(select_artifact({{"artifacts", {{"linux", entry}}}}, "linux"), entry);

  try {
    select_artifact({{"artifacts", {{"windows", entry}}}}, "linux");
    ADD_FAILURE();
  } catch (const KeyError& error) {
    EXPECT_STREQ(error.what(), "Manifest has no artifact for platform 'linux'");
    // The message itself contains single quotes, so quoted_form wraps it in double quotes.
    EXPECT_EQ(quoted_form(error.what()), "\"Manifest has no artifact for platform 'linux'\"");
  }
  // Null, an empty object and false all count as having no artefacts and give the KeyError of a
  // missing platform. Non-empty values of the wrong shape, at the end of this test, give
  // ValueError.
  for (const Json& empty : {Json(nullptr), Json::object(), Json(false)}) {
    EXPECT_THROW(select_artifact({{"artifacts", empty}}, "linux"), KeyError);
  }
  EXPECT_THROW(select_artifact(Json::object(), "linux"), KeyError);

  struct Case {
    Json entry;
    const char* message;
  };
  // The empty entry lacks all three fields and reports url, which shows that url is looked at
  // first.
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
  EXPECT_THROW(select_artifact({{"artifacts", {1, 2}}}, "linux"), ValueError);
  EXPECT_THROW(select_artifact({{"artifacts", {{"linux", "text"}}}}, "linux"), ValueError);
}

// ---- The decision ----------------------------------------------------------------------------

const Json ENTRY = {{"url", "https://h/quorvin-linux-0.3.0"}, {"sha256", "ab"}, {"size_bytes", 3}};

// The order the rows pin: a minimum_supported above the running version forces the update,
// whatever latest and auto_update say. After that an equal latest means nothing to do, an older
// one needs allow_downgrade, and a newer one needs auto_update. A permitted downgrade does not ask
// for auto_update.
TEST(DecideUpdate, FollowsTheStepsInOrder) {
  struct Case {
    Json extra;  // manifest members besides artifacts
    bool auto_update;
    UpdateAction action;
    const char* reason;
  };
  // Edge rows: an unreadable latest goes unnoticed once the minimum forces the update; a minimum
  // equal to the running version forces nothing; an empty or null minimum counts as absent; and
  // the text "no" for allow_downgrade counts as yes, being a non-empty text.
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
    // The windows entry has a url and nothing else. It would fail if selected, so its presence
    // shows that only the entry of the requested platform is checked.
    manifest["artifacts"] = {{"linux", ENTRY}, {"windows", {{"url", "w"}}}};
    const UpdateDecision decision = decide_update(manifest, "0.2.1", c.auto_update, "linux");
    EXPECT_EQ(action_value(decision.action()), action_value(c.action)) << c.extra;
    EXPECT_EQ(decision.reason(), c.reason) << c.extra;
    EXPECT_EQ(decision.running(), "0.2.1");
    // The target is latest exactly as the manifest spells it, with the trailing newline of
    // "0.2.1\n" or the word garbage kept. Like the artefact, it is filled in for a NOOP too.
    EXPECT_EQ(decision.target(), c.extra["latest"].get<std::string>());
    EXPECT_EQ(decision.artifact(), ENTRY);
  }
}

// The checks run in a fixed order: latest is present, the artefact can be selected, the versions
// can be read. In the windows-only manifest latest equals the running version, so deciding first
// would give a NOOP instead of the expected KeyError.
TEST(DecideUpdate, FailsBeforeDecidingOnABadManifest) {
  // latest missing in any form, even without artifacts.
  for (const Json& manifest :
       {Json{{"latest", ""}}, Json{{"latest", nullptr}}, Json::object(), Json::array({1, 2})}) {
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
  // The entry is complete here, so the failure comes from reading the version, and the parser's
  // message passes through unchanged.
  try {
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
  // latest is newer and auto_update is on, so the numeric minimum_supported is the one thing that
  // can fail: a wrong type is not treated as absent the way null and "" are.
  EXPECT_THROW(
      decide_update(
          {{"latest", "0.3.0"}, {"minimum_supported", 1}, {"artifacts", {{"linux", ENTRY}}}},
          "0.2.1", true, "linux"),
      ValueError);
}

// ---- Small pieces of the updater -------------------------------------------------------------

TEST(UpdaterFields, NormaliseBaseUrlAndChannel) {
  FakePlatform linux_host("linux");
  // The trailing slashes go and the channel is lowercased before the two are joined, so
  // manifest_url has a single slash between the base and "beta".
  const Updater updater("0.2.1", "https://dl.example/quorvin///", "Beta", false, "/stage");
  EXPECT_EQ(updater.manifest_base_url(), "https://dl.example/quorvin");
  EXPECT_EQ(updater.channel(), "beta");
  EXPECT_EQ(updater.manifest_url(), "https://dl.example/quorvin/beta/manifest.json");
  EXPECT_EQ(updater.platform_key(), "linux");
  EXPECT_FALSE(updater.auto_update_enabled());
  // An explicit platform key wins over the host's, which is linux here.
  EXPECT_EQ(Updater("0.2.1", "b", "s", true, "/s", {}, "macos_bin").platform_key(), "macos_bin");
}

TEST(UpdaterFields, PendingUpdateMapAndDefaultClock) {
  const PendingUpdate record{"0.3.0", "/data/updates/pending/q", "2025-01-02T03:04:05Z",
                             std::string(64, 'a'), 42};
  // Compared as text, so the order of the members and the spacing are pinned along with the
  // values.
  EXPECT_EQ(to_wire_json(record.to_map()),
            R"({"version": "0.3.0", "artifact_path": "/data/updates/pending/q", )"
            R"("staged_at": "2025-01-02T03:04:05Z", "sha256": ")" +
                std::string(64, 'a') + R"(", "size_bytes": 42})");
  // The default clock cannot be predicted, so just its form is checked: whole seconds with a
  // closing Z.
  EXPECT_TRUE(std::regex_match(_default_now_iso(),
                               std::regex(R"(20\d\d-[01]\d-[0-3]\dT[0-2]\d:[0-5]\d:[0-6]\dZ)")))
      << _default_now_iso();
  EXPECT_EQ(SENTINEL_EXIT_CODE, 85);
}

// What the download and the swap both take for a size: a JSON integer that is not negative,
// however it is held (parsed, a non-negative number is unsigned; built in code, it may be signed).
TEST(UpdaterFields, SizeBytesIsANonNegativeJsonInteger) {
  struct Case {
    const char* what;
    Json value;
    std::optional<std::uint64_t> size;
  };
  // The largest row does not fit a signed 64-bit integer. 9.0 is refused although it is whole,
  // because parsing it yields a floating-point value rather than a JSON integer.
  const Case cases[] = {
      {"zero", parse_json("0"), 0},
      {"parsed", parse_json("9"), 9},
      {"largest", parse_json("18446744073709551615"), UINT64_MAX},
      {"held signed", Json(std::int64_t{9}), 9},
      {"negative", parse_json("-9"), std::nullopt},
      {"negative, held signed", Json(std::int64_t{-1}), std::nullopt},
      {"whole but fractional form", parse_json("9.0"), std::nullopt},
      {"fractional", parse_json("1.5"), std::nullopt},
      {"text", parse_json(R"("9")"), std::nullopt},
      {"null", Json(nullptr), std::nullopt},
      {"boolean", Json(true), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(size_bytes_of(c.value), c.size);
  }
}

// The name is what follows the last slash of the whole URL text. The query is not cut off first,
// so "q?x=1&y=a/b" gives "b", and percent escapes stay undecoded, so "a%2Fb" remains one name.
TEST(ArtifactFileName, IsTheLastSegmentOrRefused) {
  // Held in an optional so that emplace can switch hosts: it destroys the linux guard before
  // building the win32 one. In the reverse order the old destructor would clear the new override.
  std::optional<FakePlatform> host(std::in_place, "linux");
  EXPECT_EQ(artifact_file_name("https://h/a/quorvin-linux-0.3.0"), "quorvin-linux-0.3.0");
  EXPECT_EQ(artifact_file_name("https://h/q?x=1&y=a/b"), "b");
  EXPECT_EQ(artifact_file_name("https://h/q?x=1&y=2"), "q?x=1&y=2");
  EXPECT_EQ(artifact_file_name("https://h/a%2Fb"), "a%2Fb");
  EXPECT_EQ(artifact_file_name("https://h/a\\b:c"), "a\\b:c");  // ordinary characters here
  // Joined to a directory, an empty name or "." would mean the directory itself and ".." its
  // parent.
  for (const char* url : {"https://h/", "https://h/.", "https://h/..", ""}) {
    EXPECT_THROW(artifact_file_name(url), UpdaterError) << url;
  }
  EXPECT_THROW(artifact_file_name(std::string("https://h/a\0b", 13)), UpdaterError);
  // On Windows a backslash separates directories and a colon follows a drive letter, so names that
  // were fine above are refused now.
  host.emplace("win32");
  EXPECT_THROW(artifact_file_name("https://h/a\\b"), UpdaterError);
  EXPECT_THROW(artifact_file_name("https://h/c:b"), UpdaterError);
  EXPECT_EQ(artifact_file_name("https://h/q.exe"), "q.exe");
}

}  // namespace
}  // namespace quorvin
