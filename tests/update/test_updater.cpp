/*
 * Drives the updater against a local HTTPS server, from fetching the manifest to a staged file.
 * apply() downloads to a ".download" name, checks length and digest, and leaves the result under
 * pending before it publishes UPDATE_STAGED; when its second attempt fails too, it publishes
 * UPDATE_FAILED. The fixture gives a test its own server, stage directory and event recorder, and
 * the tests judge a run by these three: the requests that arrived, the files left on disk and the
 * events sent. Refusals made before the download leave no trace in them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <mutex>

#include "quorvin/common/http.hpp"
#include "quorvin/common/quoted.hpp"
#include "quorvin/common/sha256.hpp"
#include "quorvin/common/trust.hpp"
#include "quorvin/os/platform.hpp"
#include "quorvin/update/updater.hpp"
#include "support/https_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using test_support::HttpsServer;
using test_support::LogCapture;
using test_support::RecordedRequest;
using test_support::Reply;
using test_support::slurp;
using test_support::spit;
using test_support::TempDir;
using test_support::TrustedHttpsServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Stands in for a manifest entry where nothing gets downloaded, so its digest and size need not
// match a real body.
const Json UPDATER_ENTRY = {
    {"url", "https://h/quorvin-linux-0.3.0"}, {"sha256", "ab"}, {"size_bytes", 3}};

// Scoped override of the platform identifier; the destructor clears it, also when a test leaves
// early.
struct UpdaterPlatform {
  explicit UpdaterPlatform(std::string id) { set_platform_for_testing(std::move(id)); }
  ~UpdaterPlatform() { set_platform_for_testing(std::nullopt); }
};

TEST(Sha256Of, StreamsAnyChunkSize) {
  TempDir dir;
  spit(dir / "abc", "abc");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(sha256_of(dir / "abc"), abc);
  // With a chunk size of 1 the three bytes are hashed in separate pieces, and the digest must not
  // depend on where the pieces are cut.
  EXPECT_EQ(sha256_of(dir / "abc", 1), abc);
  spit(dir / "empty", "");
  EXPECT_EQ(sha256_of(dir / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A missing file must throw; it must not pass for an empty one, which has a valid digest of its
  // own.
  EXPECT_THROW(sha256_of(dir / "missing"), FileSystemError);
}

// ---- Against the local HTTPS server ------------------------------------------------------------

const std::string GOOD = "the new agent build";

// Records published events in order. The mutex lets the publisher run on another thread than the
// reader, and all() returns a copy, so a caller can walk the events without holding the lock.
class Events {
 public:
  // The returned function keeps a pointer to this recorder, so the recorder has to outlive the
  // updaters that hold the function.
  EventPublisher publisher() {
    return [this](const std::string& type, const Json& payload) {
      std::lock_guard hold(mutex_);
      events_.emplace_back(type, payload);
    };
  }
  std::vector<std::pair<std::string, Json>> all() const {
    std::lock_guard hold(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard hold(mutex_);
    events_.clear();
  }
  std::vector<std::string> types() const {
    std::vector<std::string> names;
    // Locks through all() and must not take the mutex itself: std::mutex is not recursive, and a
    // second lock on the same thread would be undefined behaviour.
    for (const auto& [type, payload] : all()) names.push_back(type);
    return names;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

class UpdaterAgainstServer : public ::testing::Test {
 protected:
  void SetUp() override { good_sha = sha256_text(GOOD); }

  // Goes through a temporary file because sha256_of reads from a path. The expected digests
  // therefore come from the function under test, which the Sha256Of test pins against fixed
  // values.
  static std::string sha256_text(const std::string& text) {
    TempDir dir;
    spit(dir / "f", text);
    return sha256_of(dir / "f");
  }

  // The trailing slash and the capital in "Stable" are normalised by the updater, so the manifest
  // is requested at /quorvin/stable/manifest.json. Platform and clock are fixed, which keeps file
  // records and event texts the same on any host.
  Updater make_updater(EventPublisher publisher) const {
    return Updater("0.2.1", server.url("/quorvin/"), "Stable", true, stage.path(),
                   std::move(publisher), "linux", [] { return "2025-01-02T03:04:05Z"; });
  }
  Updater updater() { return make_updater(events.publisher()); }

  // The size defaults to that of GOOD, 19 bytes. A test that serves a body of another length
  // passes its own size, unless it wants the length to be refused.
  UpdateDecision decision(const std::string& url, const std::string& sha,
                          std::uint64_t size = GOOD.size()) const {
    return UpdateDecision(UpdateAction::UPDATE, "0.2.1", "0.3.0",
                          {{"url", url}, {"sha256", sha}, {"size_bytes", size}},
                          "newer version available");
  }

  // The updater creates both directories itself when it needs them; a test that wants a file there
  // beforehand has to create the directory first.
  fs::path downloads() const { return stage.path() / "downloads"; }
  fs::path pending() const { return stage.path() / "pending"; }

  TrustedHttpsServer server;
  TempDir stage;
  Events events;
  std::string good_sha;
};

TEST_F(UpdaterAgainstServer, StagesAVerifiedArtefact) {
  server.serve("/a/quorvin-linux-0.3.0", GOOD);
  // What was on disk when UPDATE_STAGED went out: it announces a staged file, not a download.
  std::string on_disk_at_event = "no event";
  // Reads the disk at the moment the event goes out, then passes the event on to the recorder so
  // that the event checks below still have something to look at.
  const Updater announcing = make_updater([&](const std::string& type, const Json& payload) {
    if (type == "UPDATE_STAGED") {
      on_disk_at_event = fs::exists(pending() / "quorvin-linux-0.3.0")
                             ? slurp(pending() / "quorvin-linux-0.3.0")
                             : "nothing staged";
    }
    events.publisher()(type, payload);
  });
  const PendingUpdate staged =
      announcing.apply(decision(server.url("/a/quorvin-linux-0.3.0"), good_sha));
  EXPECT_EQ(on_disk_at_event, GOOD);
  EXPECT_EQ(staged.version, "0.3.0");
  EXPECT_EQ(staged.artifact_path, (pending() / "quorvin-linux-0.3.0").string());
  EXPECT_EQ(staged.staged_at, "2025-01-02T03:04:05Z");
  EXPECT_EQ(slurp(staged.artifact_path), GOOD);
  EXPECT_FALSE(fs::exists(downloads() / "quorvin-linux-0.3.0.download"));
  // Mode 0600: the group and others get no access, and the staged file carries no execute
  // permission.
  EXPECT_EQ(fs::status(staged.artifact_path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The swap checks the staged file against these before it runs anything.
  EXPECT_EQ(to_wire_json(staged.to_map()),
            to_wire_json(Json{{"version", "0.3.0"},
                              {"artifact_path", staged.artifact_path},
                              {"staged_at", "2025-01-02T03:04:05Z"},
                              {"sha256", good_sha},
                              {"size_bytes", GOOD.size()}}));

  const auto all = events.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, "UPDATE_STAGED");
  EXPECT_EQ(
      to_wire_json(all[0].second),
      R"({"target_version": "0.3.0", "action": "UPDATE", "reason": "newer version available"})");

  const auto requests = server.requests_for("/a/quorvin-linux-0.3.0");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("User-Agent"), "quorvin-updater/1");
  // The count shows that a download sends no further headers; the manifest request further down
  // adds Accept.
  EXPECT_EQ(requests[0].headers.size(), 2u);  // and Host
}

TEST_F(UpdaterAgainstServer, UpperCaseDigestRedirectsAndAnExistingStagedFile) {
  server.serve("/b/q", GOOD);
  server.serve("/moved", Reply::redirect(server.url("/b/q?sig=1")));
  fs::create_directories(pending());
  // Staging must replace a file that already stands at the target name, so the old content differs
  // from GOOD.
  spit(pending() / "q", "an older staging");
  std::string upper = good_sha;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The digest in the manifest may be written in either case.
  const PendingUpdate first = updater().apply(decision(server.url("/b/q"), upper));
  EXPECT_EQ(slurp(first.artifact_path), GOOD);
  // The name comes from the URL asked for, not from where a redirect leads.
  const PendingUpdate second = updater().apply(decision(server.url("/moved"), good_sha));
  EXPECT_EQ(second.artifact_path, (pending() / "moved").string());
  EXPECT_EQ(slurp(second.artifact_path), GOOD);
}

// The query is sent to the server and also stays in the staged name, since the name is cut from
// the URL text at its last slash.
TEST_F(UpdaterAgainstServer, QueryPartStaysInTheFileNames) {
  server.serve("/c/quorvin", GOOD);
  const PendingUpdate staged =
      updater().apply(decision(server.url("/c/quorvin?token=abc&v=3"), good_sha));
  EXPECT_EQ(staged.artifact_path, (pending() / "quorvin?token=abc&v=3").string());
  EXPECT_EQ(server.requests_for("/c/quorvin").at(0).target, "/c/quorvin?token=abc&v=3");
}

TEST_F(UpdaterAgainstServer, TwoMismatchesFailWithTheSecondAttemptsText) {
  // The equal length matters: with another length the size check would refuse the body and the
  // digest text below would never be produced.
  const std::string tampered(GOOD.size(), 'x');  // the right size, the wrong bytes
  server.serve("/d/q", tampered);
  const std::string got = sha256_text(tampered);
  const std::string expected_text =
      "sha256 mismatch (attempt 2): expected " + good_sha + ", got " + got;
  try {
    updater().apply(decision(server.url("/d/q"), good_sha));
    ADD_FAILURE();
  } catch (const UpdaterError& error) {
    EXPECT_EQ(error.what(), expected_text);
  }
  EXPECT_EQ(events.types(), (std::vector<std::string>{"UPDATE_FAILED"}));
  EXPECT_EQ(to_wire_json(events.all()[0].second),
            to_wire_json(
                Json{{"target_version", "0.3.0"}, {"stage", "verify"}, {"reason", expected_text}}));
  // After a mismatch the rejected download is deleted, unlike after a transfer that breaks off,
  // where the partial file stays.
  EXPECT_FALSE(fs::exists(downloads() / "q.download"));
  EXPECT_FALSE(fs::exists(pending() / "q"));
  EXPECT_EQ(server.requests_for("/d/q").size(), 2u);
}

TEST_F(UpdaterAgainstServer, FailedConnectionThenSuccess) {
  server.serve("/e/q", GOOD);
  // The refused connection uses up the first attempt but never becomes a request, which is why one
  // request is counted at the end.
  server.fail_next_connections(1);
  const PendingUpdate staged = updater().apply(decision(server.url("/e/q"), good_sha));
  EXPECT_EQ(slurp(staged.artifact_path), GOOD);
  EXPECT_EQ(events.types(), (std::vector<std::string>{"UPDATE_STAGED"}));
  EXPECT_EQ(server.requests_for("/e/q").size(), 1u);
}

TEST_F(UpdaterAgainstServer, WrongBodyOnceThenTheRightOne) {
  // The first body has 21 bytes against the 19 expected, so it is refused for its length. The
  // retry starts again from nothing, and the failed first attempt publishes no event of its own.
  server.serve_first_then("/f/q", Reply::text("truncated or tampered"), Reply::text(GOOD));
  const PendingUpdate staged = updater().apply(decision(server.url("/f/q"), good_sha));
  EXPECT_EQ(slurp(staged.artifact_path), GOOD);
  EXPECT_EQ(events.types(), (std::vector<std::string>{"UPDATE_STAGED"}));
}

TEST_F(UpdaterAgainstServer, MismatchThenConnectionFailureReportsTheConnection) {
  // While it answers the first request, the handler arranges for the next connection to fail.
  // Attempt 1 thus ends in a mismatch and attempt 2 in a connection error, and the error of the
  // last attempt is the one reported.
  server.handle(
      "/g/q",
      [this](const RecordedRequest&) {
        server.fail_next_connections(1);
        return Reply::text("tampered");
      },
      "GET");
  try {
    updater().apply(decision(server.url("/g/q"), good_sha));
    ADD_FAILURE();
  } catch (const UpdaterError& error) {
    EXPECT_THAT(error.what(), StartsWith("download attempt 2 failed: "));
    // The wording after the prefix comes from the network layer, so the test just asks that some
    // text follows.
    EXPECT_GT(std::string(error.what()).size(), std::string("download attempt 2 failed: ").size());
  }
  EXPECT_EQ(events.types(), (std::vector<std::string>{"UPDATE_FAILED"}));
  EXPECT_FALSE(fs::exists(downloads() / "q.download"));
}

TEST_F(UpdaterAgainstServer, NotFoundTwiceLeavesAnEarlierDownloadAlone) {
  fs::create_directories(downloads());
  // A 404 is turned down before the download file is touched, so this leftover must survive both
  // attempts. A good answer would replace it, as the test with the link shows.
  spit(downloads() / "h.download", "partial from before");
  try {
    updater().apply(decision(server.url("/h"), good_sha));
    ADD_FAILURE();
  } catch (const UpdaterError& error) {
    EXPECT_STREQ(error.what(), "download attempt 2 failed: HTTP status 404");
  }
  ASSERT_EQ(events.types(), (std::vector<std::string>{"UPDATE_FAILED"}));
  EXPECT_EQ(events.all()[0].second["reason"], "download attempt 2 failed: HTTP status 404");
  EXPECT_EQ(slurp(downloads() / "h.download"), "partial from before");
  EXPECT_EQ(server.requests_for("/h").size(), 2u);
}

TEST_F(UpdaterAgainstServer, RefusedNamesAndPlainUrlsDownloadNothing) {
  // These names come out empty, ".." and ".", and the last URL has a usable name but the wrong
  // scheme.
  std::vector<std::string> urls = {server.url("/dir/"), server.url("/dir/.."), server.url("/dir/."),
                                   "http://127.0.0.1:" + std::to_string(server.port()) + "/x/q"};
  for (const auto& url : urls) {
    EXPECT_THROW(updater().apply(decision(url, good_sha)), UpdaterError) << url;
  }
  {
    // The block ends the override before the size rows, which should fail for their size and not
    // for the rules of another platform.
    UpdaterPlatform windows("win32");
    EXPECT_THROW(updater().apply(decision(server.url("/w/a\\b"), good_sha)), UpdaterError);
    EXPECT_THROW(updater().apply(decision(server.url("/w/c:d"), good_sha)), UpdaterError);
  }
  // Negative, fractional, text and null: the forms that size_bytes_of turns down.
  for (const Json& size : {Json(-1), Json(1.5), Json("19"), Json()}) {
    UpdateDecision odd(UpdateAction::UPDATE, "0.2.1", "0.3.0",
                       {{"url", server.url("/n/q")}, {"sha256", good_sha}, {"size_bytes", size}});
    EXPECT_THROW(updater().apply(odd), UpdaterError) << size;
  }
  // The refusals come before the first side effect: no request, no event, and not even the
  // downloads directory.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(events.all().empty());
  EXPECT_FALSE(fs::exists(downloads()));
}

TEST_F(UpdaterAgainstServer, RedirectToPlainHttpIsRefused) {
  server.serve("/plain", GOOD);
  // The first hop is proper https, so the refusal has to come from checking the redirect's target.
  // Both attempts meet the same redirect, hence "attempt 2" in the text.
  server.serve("/i/q",
               Reply::redirect("http://127.0.0.1:" + std::to_string(server.port()) + "/plain"));
  try {
    updater().apply(decision(server.url("/i/q"), good_sha));
    ADD_FAILURE();
  } catch (const UpdaterError& error) {
    EXPECT_THAT(error.what(), StartsWith("download attempt 2 failed: "));
    EXPECT_THAT(error.what(), HasSubstr("https"));
  }
  EXPECT_TRUE(server.requests_for("/plain").empty());
  EXPECT_FALSE(fs::exists(pending() / "q"));
}

// Calling apply() for a NOOP is a mistake of the caller, not a failed update, so it throws without
// publishing UPDATE_FAILED.
TEST_F(UpdaterAgainstServer, NoopIsRefusedSilently) {
  try {
    updater().apply(
        UpdateDecision(UpdateAction::NOOP, "0.2.1", "0.2.1", UPDATER_ENTRY, "already on latest"));
    ADD_FAILURE();
  } catch (const UpdaterError& error) {
    EXPECT_STREQ(error.what(), "apply() called for NOOP decision (already on latest)");
  }
  EXPECT_TRUE(events.all().empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdaterAgainstServer, PublisherFailuresOnlyWarn) {
  server.serve("/j/q", "tampered");
  server.serve("/k/q", GOOD);
  LogCapture log;
  // A publisher that throws must not change the outcome: the bad body still ends in UpdaterError
  // rather than the publisher's runtime_error, and the good one is still staged and returned.
  const Updater failing = make_updater(
      [](const std::string&, const Json&) { throw std::runtime_error("broker gone"); });
  EXPECT_THROW(failing.apply(decision(server.url("/j/q"), good_sha)), UpdaterError);
  EXPECT_EQ(slurp(failing.apply(decision(server.url("/k/q"), good_sha)).artifact_path), GOOD);
  EXPECT_TRUE(
      log.has("quorvin.updater WARNING: Failed to publish UPDATE_STAGED event: broker gone"));
  EXPECT_TRUE(
      log.has("quorvin.updater WARNING: Failed to publish UPDATE_FAILED event: broker gone"));

  log.clear();
  // An empty function means that no publisher is set. Events are then skipped without a warning,
  // which is why the log was cleared just before.
  const Updater silent = make_updater({});
  EXPECT_EQ(slurp(silent.apply(decision(server.url("/k/q"), good_sha)).artifact_path), GOOD);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(UpdaterAgainstServer, AnAnswerThatBreaksOffIsNotRetried) {
  Reply broken;
  // The server announces 1 MiB and drops the connection after 200000 bytes. The decision names the
  // same 1 MiB, so the length check has nothing to object to before the break.
  broken.generated_size = 1024 * 1024;
  broken.drop_after = 200000;
  server.serve("/l/q", broken);
  // The transfer error leaves apply() with its own type: no second attempt and no UPDATE_FAILED,
  // in contrast to a connection that never opened or a body that fails its check.
  EXPECT_THROW(updater().apply(decision(server.url("/l/q"), good_sha, 1024 * 1024)),
               HttpTransferError);
  EXPECT_TRUE(events.all().empty());
  EXPECT_EQ(fs::file_size(downloads() / "q.download"), 200000u);  // partial file stays
  EXPECT_EQ(server.requests_for("/l/q").size(), 1u);
}

// A body of the wrong length is refused like a wrong digest; a longer one before a byte past
// `size_bytes` reaches the disk. The process may not write a file past that size at all here,
// so writing the excess would fail the download with a file-system error instead.
TEST_F(UpdaterAgainstServer, ABodyOfAnotherLengthThanSizeBytesIsRefused) {
  constexpr std::uint64_t size = 100000;
  const struct {
    std::uint64_t served;
    std::string reason;
  } rows[] = {
      {1024 * 1024, "size mismatch (attempt 2): body longer than its size_bytes (100000)"},
      {size + 1, "size mismatch (attempt 2): body longer than its size_bytes (100000)"},
      {size - 1,
       "size mismatch (attempt 2): body of 99999 bytes, shorter than its size_bytes "
       "(100000)"},
  };
  // The rounds share one path, so requests and events are cleared in between; otherwise the second
  // round would count four requests instead of two.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.served);
    Reply reply;
    reply.generated_size = row.served;
    server.serve("/o/q", reply);
    server.clear_requests();
    events.clear();
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    // A write past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with an error instead, and that error would show up in `reason`.
    const auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit bounded = saved;
    // Only the soft limit is lowered: a process without privileges could not raise the hard limit
    // again afterwards.
    bounded.rlim_cur = size;
    setrlimit(RLIMIT_FSIZE, &bounded);
    // Stays "accepted" if apply() returns normally, so a body that slips through shows up as a
    // readable difference.
    std::string reason = "accepted";
    try {
      updater().apply(decision(server.url("/o/q"), HttpsServer::generated_sha256(size), size));
    } catch (const std::exception& error) {
      reason = error.what();
    }
    // Limit and handler apply to the whole process, so they are put back before the first
    // assertion: ASSERT_EQ returns from the test at once, and later writes would still be bounded.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, saved_handler);
    EXPECT_EQ(reason, row.reason);
    ASSERT_EQ(events.types(), (std::vector<std::string>{"UPDATE_FAILED"}));
    // A wrong length is reported under the same stage as a wrong digest.
    EXPECT_EQ(events.all()[0].second["stage"], "verify");
    EXPECT_EQ(server.requests_for("/o/q").size(), 2u);
    EXPECT_FALSE(fs::exists(downloads() / "q.download"));
    EXPECT_FALSE(fs::exists(pending() / "q"));
  }
}

// The download name is created new: what stands there is removed, never written through.
TEST_F(UpdaterAgainstServer, AFileOrLinkLeftAtTheDownloadNameIsReplacedNotFollowed) {
  server.serve("/p/q", GOOD);
  fs::create_directories(downloads());
  spit(stage / "victim", "someone else's file");
  // The link goes first. In the second round pending/q is already there from the first, so that
  // file gets replaced as well.
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "link" : "file");
    if (link) {
      fs::create_symlink(stage / "victim", downloads() / "q.download");
    } else {
      spit(downloads() / "q.download", "partial from before");
    }
    const PendingUpdate staged = updater().apply(decision(server.url("/p/q"), good_sha));
    EXPECT_EQ(slurp(staged.artifact_path), GOOD);
    EXPECT_FALSE(fs::is_symlink(staged.artifact_path));
    // Opening the download name without removing the link first would have written the new build
    // into this file.
    EXPECT_EQ(slurp(stage / "victim"), "someone else's file");
    // symlink_status looks at the name itself, so a link left behind would be noticed even if its
    // target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(downloads() / "q.download")));
  }
}

// The highest resident size the process has reached so far, in KiB on Linux. It never goes down,
// so a difference of two readings shows just what went beyond the earlier peak.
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
  // The body is given as a size; building a 192 MiB text here would itself raise the peak being
  // measured.
  large_reply.generated_size = large;
  server.serve("/m/large", large_reply);

  // The small download comes first so that one-time costs such as connection setup and buffers are
  // already part of `before`.
  updater().apply(decision(server.url("/m/small"), HttpsServer::generated_sha256(small), small));
  const long before = peak_rss_kib();
  const PendingUpdate staged = updater().apply(
      decision(server.url("/m/large"), HttpsServer::generated_sha256(large), large));
  const long growth_kib = peak_rss_kib() - before;
  // Confirms that the whole body went through; a download cut short would make the memory figure
  // meaningless.
  EXPECT_EQ(fs::file_size(staged.artifact_path), large);
#if defined(__SANITIZE_ADDRESS__)
  (void)growth_kib;  // the sanitizer's quarantine keeps freed buffers: nothing to measure
#else
  // 32 MiB is a sixth of the artefact, so holding the body in memory would clearly exceed it,
  // while normal variation stays below.
  EXPECT_LT(growth_kib, 32 * 1024) << "peak memory grew by " << growth_kib << " KiB";
#endif
}

TEST_F(UpdaterAgainstServer, FetchManifestAndCheck) {
  server.serve(
      "/quorvin/stable/manifest.json",
      Reply::json(to_wire_json(
          {{"latest", "0.3.0"}, {"artifacts", {{"linux", UPDATER_ENTRY}}}, {"notes", "x"}})));
  // The unknown member "notes" does not disturb the decision.
  const UpdateDecision decision = updater().check();
  EXPECT_EQ(action_value(decision.action()), "UPDATE");
  EXPECT_EQ(decision.target(), "0.3.0");
  const auto request = server.requests_for("/quorvin/stable/manifest.json").at(0);
  EXPECT_EQ(request.header("User-Agent"), "quorvin-updater/1");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.headers.size(), 3u);  // and Host

  // Any JSON value comes back as it is; the decision deals with it.
  server.serve("/quorvin/stable/manifest.json", Reply::json("[1, 2]"));
  EXPECT_EQ(updater().fetch_manifest(), Json::array({1, 2}));
  // The fetch succeeds, and the missing latest is found by the decision, so the error is a
  // ValueError and not an UpdaterError.
  EXPECT_THROW(updater().check(), ValueError);
}

TEST_F(UpdaterAgainstServer, FetchFailuresBecomeUpdaterErrors) {
  const std::string prefix =
      "Failed to fetch manifest " + server.url("/quorvin/stable/manifest.json") + ": ";
  // Returns a text in either case, so a fetch that unexpectedly succeeds fails the comparison with
  // "no error" instead of passing unnoticed.
  auto fetch_error = [&](const Updater& updater) -> std::string {
    try {
      updater.fetch_manifest();
    } catch (const UpdaterError& error) {
      return error.what();
    }
    return "no error";
  };
  EXPECT_EQ(fetch_error(updater()), prefix + "HTTP status 404");
  server.serve("/quorvin/stable/manifest.json", Reply::json("{not json"));
  EXPECT_THAT(fetch_error(updater()), StartsWith(prefix));
  // The server now has a valid manifest, and just one connection fails. A second attempt would
  // succeed and give "no error", so this shows that the manifest fetch, unlike the artefact
  // download, does not retry.
  server.serve("/quorvin/stable/manifest.json", Reply::json("{}"));
  server.fail_next_connections(1);
  EXPECT_THAT(fetch_error(updater()), StartsWith(prefix));
  // Plain http is refused, and so is an https server the host does not trust.
  const std::string plain = "http://127.0.0.1:" + std::to_string(server.port());
  EXPECT_THAT(fetch_error(Updater("0.2.1", plain, "stable", true, stage.path(), {}, "linux")),
              StartsWith("Failed to fetch manifest " + plain + "/stable/manifest.json: "));
  // Takes away the trust in the server's certificate, so from here on its https URLs fail as well.
  // It has to come after the cases that need a working connection.
  set_test_trust_anchor({});
  EXPECT_THAT(fetch_error(updater()), StartsWith(prefix));
  // The two are the 404 and the unreadable JSON. The dropped connection, the plain URL and the
  // untrusted server never got as far as a request.
  EXPECT_EQ(server.requests_for("/quorvin/stable/manifest.json").size(), 2u);
}

}  // namespace
}  // namespace quorvin
