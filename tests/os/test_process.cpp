/*
 * Runs real tools and small sh scripts to check how child processes are started, captured, timed
 * out, stopped, found on PATH and reaped. The scripts leave process ids in files in a temporary
 * folder; a test reads an id there and polls /proc until that process is dead, so the result does
 * not rest on what the call itself reports. PATH belongs to the whole test process, so tests that
 * change it put a value back afterwards.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "quorvin/common/errors.hpp"
#include "quorvin/os/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

using namespace std::chrono_literals;
using test_support::slurp;
using test_support::spit;
using test_support::TempDir;

// The #! line lets the file be executed directly, without naming a shell. The permissions call
// replaces the whole mode with read, write and execute for the owner.
void write_script(const std::filesystem::path& path, const std::string& body) {
  spit(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Whether the process is gone or only a zombie waiting for someone else to reap it.
std::string process_state(const std::string& pid) {
  std::error_code error;
  const std::filesystem::path stat = "/proc/" + pid + "/stat";
  if (!std::filesystem::exists(stat, error)) return "gone";
  const std::string text = slurp(stat);
  // The text reads like "42 (a) b) S 1": the name in parentheses may itself hold spaces or ")", so
  // only the last ")" is a sure mark, and the state letter stands two places after it. Text
  // without one gives "?", which callers count as still alive, so they keep polling.
  const size_t paren = text.rfind(')');
  return paren == std::string::npos ? "?" : text.substr(paren + 2, 1);
}

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One more look after the deadline, so a condition that came true during the last sleep still
  // counts.
  return predicate();
}

// Puts a folder first on PATH for the life of the object.
class PathPrefix {
 public:
  explicit PathPrefix(const std::filesystem::path& dir) {
    const char* old = std::getenv("PATH");
    // getenv gives null for an unset PATH, and a string must not be built from null; saved_ then
    // stays empty.
    if (old) saved_ = old;
    ::setenv("PATH", (dir.string() + ":" + saved_).c_str(), 1);
  }
  // A PATH that was unset comes back as an empty string, not as unset.
  ~PathPrefix() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  // A copy, because the setenv in the constructor may invalidate the pointer getenv returned.
  std::string saved_;
};

// printf repeats its format for each further argument, so each one lands in its own brackets: six
// arguments give six pairs, and the empty one shows as [].
TEST(RunProcess, ReportsExitStatusAndKeepsArgumentsIntact) {
  EXPECT_EQ(run_process({"true"}).exit_code, 0);
  EXPECT_EQ(run_process({"sh", "-c", "exit 7"}).exit_code, 7);

  ProcessOptions capture;
  capture.capture_output = true;
  // No shell in between: spaces, quotes, $ and ; arrive as they are.
  const auto result =
      run_process({"printf", "[%s]", "a b", "$HOME", "'q'", "x;y", "", "\"d\""}, capture);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.output, "[a b][$HOME]['q'][x;y][][\"d\"]");
}

TEST(RunProcess, CapturesOutputOnlyWhenAsked) {
  const std::vector<std::string> argv = {"sh", "-c", "echo out; echo err >&2; exit 3"};
  EXPECT_EQ(run_process(argv).output, "");

  ProcessOptions merged;
  merged.capture_output = true;
  const auto both = run_process(argv, merged);
  EXPECT_EQ(both.exit_code, 3);
  EXPECT_EQ(both.output, "out\nerr\n");

  // merge_stderr was left at its default above, where "err" was captured too; here it is turned
  // off.
  ProcessOptions stdout_only = merged;
  stdout_only.merge_stderr = false;
  EXPECT_EQ(run_process(argv, stdout_only).output, "out\n");

  // Standard input is empty, so a tool reading it does not wait.
  ProcessOptions quick = merged;
  // If cat did wait for input, this limit would turn a hanging test into a failed one.
  quick.timeout = 10s;
  const auto cat = run_process({"cat"}, quick);
  EXPECT_FALSE(cat.timed_out);
  EXPECT_EQ(cat.output, "");
}

TEST(RunProcess, MissingOrUnrunnableProgram) {
  TempDir dir;
  EXPECT_THROW(run_process({"quorvin-no-such-tool"}), FileNotFoundError);
  EXPECT_THROW(run_process({(dir / "absent").string()}), FileNotFoundError);
  spit(dir / "plain", "not a program\n");
  // This file exists but did not get the permissions write_script sets, so the error is not the
  // one for a missing program.
  EXPECT_THROW(run_process({(dir / "plain").string()}), RuntimeError);
  EXPECT_THROW(run_process({}), RuntimeError);
  EXPECT_THROW(start_process({"quorvin-no-such-tool"}), FileNotFoundError);
}

TEST(RunProcess, TimeOutKillsTheToolAndWhatItStarted) {
  TempDir dir;
  // The shell waits for a background sleep that keeps the output pipe open.
  write_script(dir / "slow", "sleep 30 &\necho $! > \"$1\"\necho started\nwait\n");
  for (bool capture : {true, false}) {
    ProcessOptions options;
    options.timeout = 300ms;
    options.capture_output = capture;
    const auto start = std::chrono::steady_clock::now();
    const auto result = run_process({(dir / "slow").string(), (dir / "pid").string()}, options);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.exit_code, -1);
    // The bound lies well below the sleeper's 30 s: a run that waited for the sleeper to close the
    // pipe would miss it.
    EXPECT_LT(took, 10s);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "pid"); }));
    std::string sleeper = slurp(dir / "pid");
    // Cuts the line feed: for "4711\n" the last other character is at 3, so erasing starts at 4.
    // For empty text npos + 1 wraps to 0, which is harmless.
    sleeper.erase(sleeper.find_last_not_of('\n') + 1);
    EXPECT_TRUE(eventually([&] {
      const auto state = process_state(sleeper);
      return state == "gone" || state == "Z";  // dead; its reaper is whoever adopted it
    })) << "the tool's child "
        << sleeper << " survived the time-out";
    // The next pass waits for this file, so an old one would hand it the previous sleeper's id.
    std::filesystem::remove(dir / "pid");
  }
}

// A stop asked for while the tool runs kills it and what it started, with and without a
// time-out and captured output, well within a second of the request.
TEST(RunProcess, StopKillsTheToolAndWhatItStarted) {
  TempDir dir;
  write_script(dir / "slow", "sleep 30 &\necho $! > \"$1\"\necho started\nwait\n");
  struct Case {
    bool capture;
    std::optional<std::chrono::milliseconds> timeout;
  };
  for (const Case& c :
       {Case{true, std::nullopt}, Case{false, std::nullopt}, Case{true, 30s}, Case{false, 30s}}) {
    SCOPED_TRACE(::testing::Message()
                 << "capture " << c.capture << ", time-out " << c.timeout.has_value());
    std::atomic<bool> stop{false};
    std::atomic<int> asked{0};
    // Not atomic: the stopper writes it before it sets stop, and the test reads it only after the
    // join.
    std::chrono::steady_clock::time_point stopped_at;
    std::thread stopper([&] {
      // Waits until the sleeper exists, so the stop has a grandchild to kill. The result is
      // ignored on purpose: after 10 s the stop is requested anyway, and the run can end.
      eventually([&] { return std::filesystem::exists(dir / "pid"); });
      stopped_at = std::chrono::steady_clock::now();
      stop = true;
    });
    ProcessOptions options;
    options.timeout = c.timeout;
    options.capture_output = c.capture;
    options.should_stop = [&] {
      ++asked;
      return stop.load();
    };
    const auto result = run_process({(dir / "slow").string(), (dir / "pid").string()}, options);
    // Taken before the join, so the thread's own ending is not counted.
    const auto returned = std::chrono::steady_clock::now();
    stopper.join();
    EXPECT_TRUE(result.stopped);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, -1);
    EXPECT_LT(returned - stopped_at, 1s);
    // More than one question shows that should_stop is polled during the run, not just asked
    // before it.
    EXPECT_GT(asked.load(), 1);
    std::string sleeper = slurp(dir / "pid");
    sleeper.erase(sleeper.find_last_not_of('\n') + 1);
    EXPECT_TRUE(eventually([&] {
      const auto state = process_state(sleeper);
      return state == "gone" || state == "Z";
    })) << "the tool's child "
        << sleeper << " survived the stop";
    // A leftover file would make the next stopper ask for its stop before the tool has started.
    std::filesystem::remove(dir / "pid");
  }

  // A stop already asked for starts nothing; one never asked for changes nothing.
  ProcessOptions stopped;
  stopped.should_stop = [] { return true; };
  // The first argument after the script becomes $0, so the path needs no quoting inside the
  // script.
  const auto none = run_process({"sh", "-c", "touch \"$0\"", (dir / "ran").string()}, stopped);
  EXPECT_TRUE(none.stopped);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
  ProcessOptions never;
  never.capture_output = true;
  never.should_stop = [] { return false; };
  const auto done = run_process({"sh", "-c", "sleep 0.2; echo done"}, never);
  EXPECT_FALSE(done.stopped);
  EXPECT_EQ(done.exit_code, 0);
  EXPECT_EQ(done.output, "done\n");
}

// _exit may be called from a signal handler, and it skips the exit handlers and buffers the forked
// child shares with the test program.
extern "C" void exit_three_on_signal(int) { ::_exit(3); }

// The exec's last question: a stop asked for starts nothing and gives the agent its own stop
// handling back; otherwise the program runs in this process's place.
TEST(ReplaceProcess, AStopAskedForLastStartsNothing) {
  TempDir dir;
  write_script(dir / "next", "exit 7\n");
  for (bool stop : {true, false}) {
    // Success replaces the whole process, so the call is made in a child. Its status tells the
    // outcomes apart: 3 the handler ran, 4 an exception, 5 the raise came back, 7 the script ran.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(SIGTERM, exit_three_on_signal);
      try {
        replace_process(dir / "next", [stop] { return stop; });
      } catch (...) {
        ::_exit(4);
      }
      ::raise(SIGTERM);  // the handler is back: exit 3
      ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child whose handler was not restored would die of SIGTERM and fail here, having no exit
    // status.
    ASSERT_TRUE(WIFEXITED(status)) << "stop " << stop << ": status " << status;
    EXPECT_EQ(WEXITSTATUS(status), stop ? 3 : 7) << "stop " << stop;
  }
}

TEST(RunProcess, KilledBySignalIsNotAnExitStatus) {
  const auto result = run_process({"sh", "-c", "kill -9 $$"});
  // The result is -1, not the 137 (128 + 9) a shell would report.
  EXPECT_EQ(result.exit_code, -1);
  EXPECT_FALSE(result.timed_out);
}

TEST(RunProcess, ManyAtOnceKeepTheirOutputApart) {
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(40);
  for (size_t i = 0; i < outputs.size(); ++i) {
    // Each thread writes only its own element of a vector that is never resized, so no lock is
    // needed; i is copied because the loop goes on changing it.
    threads.emplace_back([&outputs, i] {
      ProcessOptions options;
      options.capture_output = true;
      options.timeout = 20s;
      outputs[i] =
          run_process({"sh", "-c", "sleep 0.2; echo " + std::to_string(i)}, options).output;
    });
  }
  for (auto& thread : threads) thread.join();
  for (size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(outputs[i], std::to_string(i) + "\n");
}

TEST(FindProgram, SearchesPathInOrder) {
  TempDir first, second;
  write_script(second / "quorvin-probe-tool", "echo second\n");
  write_script(first / "quorvin-probe-tool", "echo first\n");
  spit(first / "quorvin-not-executable", "");
  write_script(second / "quorvin-not-executable", "echo runnable\n");
  // Folders usually carry execute bits too, so a check of those bits alone would accept this one.
  std::filesystem::create_directory(first / "quorvin-a-folder");

  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (first.path().string() + "::" + second.path().string()).c_str(), 1);
  EXPECT_EQ(find_program("quorvin-probe-tool"), first / "quorvin-probe-tool");
  // The search passes over the file in first and the empty entry made by "::" before it reaches
  // second.
  EXPECT_EQ(find_program("quorvin-not-executable"), second / "quorvin-not-executable");
  EXPECT_EQ(find_program("quorvin-a-folder"), std::nullopt);
  EXPECT_EQ(find_program("quorvin-missing"), std::nullopt);
  ProcessOptions capture;
  capture.capture_output = true;
  EXPECT_EQ(run_process({"quorvin-probe-tool"}, capture).output, "first\n");
  ::setenv("PATH", saved.c_str(), 1);

  // PATH no longer lists second here; a name with a slash is checked as it stands.
  EXPECT_EQ(find_program((second / "quorvin-probe-tool").string()), second / "quorvin-probe-tool");
  EXPECT_EQ(find_program((second / "absent").string()), std::nullopt);
}

TEST(StartProcess, DoesNotWaitAndLeavesNoZombie) {
  TempDir dir;
  write_script(dir / "background", "sleep 0.5\necho $$ > \"$1\"\n");
  PathPrefix path(dir.path());
  const auto start = std::chrono::steady_clock::now();
  start_process({"background", (dir / "pid").string()});
  // The script sleeps 500 ms first, so returning within 400 ms means nobody waited for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
  // The shell creates the file before echo writes to it, so existence alone is not enough.
  ASSERT_TRUE(eventually(
      [&] { return std::filesystem::exists(dir / "pid") && !slurp(dir / "pid").empty(); }));
  std::string pid = slurp(dir / "pid");
  pid.erase(pid.find_last_not_of('\n') + 1);
  // Only "gone" passes, not "Z": the process must have been reaped while this test program is
  // still running.
  EXPECT_TRUE(eventually([&] { return process_state(pid) == "gone"; }))
      << "process " << pid << " left as " << process_state(pid);
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  const std::pair<std::vector<std::string>, std::string> table[] = {
      {{"sc", "create", "orlimo-quorvin"}, "sc create orlimo-quorvin"},
      {{"ping", ""}, "ping \"\""},
      {{"a b", "c\td"}, "\"a b\" \"c\td\""},
      // The image path of a service: inner quotes escaped, the whole in quotes.
      {{"sc", "binPath=", "\"C:\\Program Files\\Quorvin\\quorvin.exe\" run"},
       "sc binPath= \"\\\"C:\\Program Files\\Quorvin\\quorvin.exe\\\" run\""},
      // Backslashes are literal unless they precede a quote.
      {{"C:\\dir\\tool.exe", "C:\\a\\"}, "C:\\dir\\tool.exe C:\\a\\"},
      {{"x", "C:\\a b\\"}, "x \"C:\\a b\\\\\""},
      {{"x", "a\\\"b"}, "x \"a\\\\\\\"b\""},
  };
  for (const auto& [argv, line] : table) EXPECT_EQ(windows_command_line(argv), line);
}

}  // namespace
}  // namespace quorvin
