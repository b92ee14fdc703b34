// Crash safety of the agent's files, seen from outside a real process (tests/reliability/
// crash_helper.cpp): kill -9 at random moments during configuration saves, and write, fsync and
// rename failures injected one system call at a time with strace, for the configuration, the
// device identifier, the enrolment's PEM files, update staging and the executable swap. Each
// check prints its figures on lines that begin with "FIGURE".
//
// QUORVIN_CRASH_KILLS sets the number of kills (default 200; tests/reliability/run-crash: 1000),
// QUORVIN_CRASH_DIR the folder the killed saves write in (default /dev/shm, where a save takes well
// under a millisecond; any file system keeps the same order of steps, a disk only makes each save
// slower).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/json_util.hpp"
#include "quorvin/common/sha256.hpp"
#include "quorvin/config/config.hpp"
#include "quorvin/config/paths.hpp"
#include "quorvin/identity/certificate.hpp"
#include "quorvin/os/files.hpp"
#include "quorvin/update/updater.hpp"
#include "support/https_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using test_support::HttpsServer;
using test_support::Reply;
using test_support::run_process;
using test_support::slurp;
using test_support::spit;
using test_support::TempDir;

const std::string kHelper = QUORVIN_CRASH_HELPER;
const std::string kDevice = "0b5d3c1e-8f2a-4c6b-9d7e-1a2b3c4d5e6f";

void figure(const std::string& text) { std::cout << "FIGURE " << text << std::endl; }

// Every regular file below `dir`, by path relative to it, with its content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), dir).string()] = slurp(entry.path());
    }
  }
  return files;
}

bool is_temporary(const std::string& relative) {
  return relative.find(".tmp-") != std::string::npos;
}

std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& [name, content] : snapshot(dir)) {
    if (is_temporary(name)) found.push_back(name);
  }
  return found;
}

// ---- kill -9 during saves -------------------------------------------------------------------

// The text of save number k of the helper's loop.
std::string loop_text(long k) {
  QuorvinConfig config;
  config.device_id = kDevice;
  config.heartbeat_interval = k;
  config.company_name = "save " + std::to_string(k) + " " + std::string(4096, 'x');
  return config.to_file_text();
}

// The helper's loop, started with its output on a pipe.
class Saver {
 public:
  explicit Saver(const fs::path& data) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl(kHelper.c_str(), kHelper.c_str(), "loop", data.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Saver() {
    if (pid_ > 0) kill();
    ::close(out_);
  }

  // Waits until the helper has announced `count` saves in all (or up to 20 s).
  void wait_lines(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (lines() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd poll_fd{out_, POLLIN, 0};
      if (::poll(&poll_fd, 1, 100) > 0 && !read_some()) break;
    }
  }

  void kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    while (read_some()) {
    }
  }

  size_t lines() const { return static_cast<size_t>(std::count(text_.begin(), text_.end(), '\n')); }

  // The number of the last save the helper began.
  long last_begun() const {
    std::istringstream in(text_);
    long k = -1;
    for (std::string line; std::getline(in, line);) k = std::stol(line);
    return k;
  }

 private:
  bool read_some() {
    char buffer[4096];
    const ssize_t got = ::read(out_, buffer, sizeof buffer);
    if (got <= 0) return false;
    text_.append(buffer, static_cast<size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

int kills_wanted() {
  const char* text = std::getenv("QUORVIN_CRASH_KILLS");
  return text != nullptr ? std::atoi(text) : 200;
}

// A fresh folder below QUORVIN_CRASH_DIR or /dev/shm, removed at the end.
class KillDir {
 public:
  KillDir() {
    const char* chosen = std::getenv("QUORVIN_CRASH_DIR");
    fs::path base = chosen != nullptr ? chosen : "/dev/shm";
    if (chosen == nullptr && !fs::is_directory(base)) base = fs::temp_directory_path();
    std::string pattern = (base / "quorvin-kill-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
    path_ = pattern;
  }
  ~KillDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(CrashSafety, KillDuringConfigurationSavesLeavesTheOldOrTheNewRecord) {
  KillDir dir;
  const fs::path data = dir.path() / "data";
  set_data_dir_for_testing(data);
  {
    QuorvinConfig first;
    first.device_id = kDevice;
    first.heartbeat_interval = 0;
    first.save();
  }
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> delay_us(0, 6000);
  const int kills = kills_wanted();
  long saves = 0;
  int old_record = 0, new_record = 0, in_flight = 0, most_strays = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kills; ++i) {
    const long before = QuorvinConfig::load().heartbeat_interval;
    Saver saver(data);
    // Two announced saves: the first is complete, so whatever an earlier kill left has met
    // one whole save of this process.
    saver.wait_lines(2);
    ::usleep(static_cast<useconds_t>(delay_us(random)));
    saver.kill();
    const long begun = saver.last_begun();
    ASSERT_GE(begun, before + 2) << "the helper did not run";

    const std::string text = slurp(config_file());
    QuorvinConfig loaded;
    ASSERT_NO_THROW(loaded = QuorvinConfig::load()) << "kill " << i << ": " << text;
    if (text == loop_text(begun)) {
      ++new_record;
    } else {
      ASSERT_EQ(text, loop_text(begun - 1)) << "kill " << i << " during save " << begun;
      ++old_record;
    }
    ASSERT_EQ(slurp(device_id_file()), kDevice);
    const int strays = static_cast<int>(temporaries(data).size());
    in_flight += strays > 0;
    most_strays = std::max(most_strays, strays);
    // A kill leaves at most the temporary file of the save it interrupted; the next save of
    // the same file clears it.
    ASSERT_LE(strays, 1) << "kill " << i << " found "
                         << ::testing::PrintToString(temporaries(data));
    saves += QuorvinConfig::load().heartbeat_interval - before;
  }
  set_data_dir_for_testing({});
  std::string figure_note = dir.path().parent_path().string();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figure("kill -9 during saves: " + std::to_string(kills) + " kills, " + std::to_string(saves) +
         " completed saves, config.json parsed and equal to a whole record after every kill (" +
         std::to_string(old_record) + " the previous, " + std::to_string(new_record) +
         " the one being saved); " + std::to_string(in_flight) +
         " kills left a temporary file (at most " + std::to_string(most_strays) +
         " at once), each removed by the next save; in " + figure_note + ", " +
         std::to_string(seconds) + " s");
}

TEST(CrashSafety, AWriteRemovesWhatKilledWritesLeftButNotAWriteInProgress) {
  TempDir dir;
  spit(dir / "config.json", "old");
  spit(dir / ".config.json.tmp-Ab12Cd", "left by a killed save");
  spit(dir / ".device_id.tmp-Ab12Cd", "another file's leftover");
  // A save in progress in another process holds the lock on its temporary file.
  spit(dir / ".config.json.tmp-Live01", "being written");
  const int live = ::open((dir / ".config.json.tmp-Live01").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  write_file_atomic(dir / "config.json", "new", 0600);
  ::close(live);
  EXPECT_EQ(slurp(dir / "config.json"), "new");
  EXPECT_FALSE(fs::exists(dir / ".config.json.tmp-Ab12Cd"));
  EXPECT_TRUE(fs::exists(dir / ".config.json.tmp-Live01"));
  EXPECT_TRUE(fs::exists(dir / ".device_id.tmp-Ab12Cd"));
}

// ---- injected failures ----------------------------------------------------------------------

struct Injected {
  bool happened = false;
  bool on_report = false;  // the failed call was the helper's own report
  bool on_log = false;     // the failed call wrote a log line
  std::string call;        // the strace line of the failed call
};

// Runs the helper under strace, with the `when`-th call of `syscall` failing with `error`
// (an errno name, or "SIGKILL" to kill the helper at that call). `paths` limits the counted
// calls to those that touch one of them (strace -P).
test_support::ProcessResult traced(const std::vector<std::string>& args, const std::string& syscall,
                                   const std::string& error, int when, Injected& injected,
                                   const std::vector<std::string>& paths = {}) {
  TempDir logs;
  const std::string log = (logs / "strace.log").string();
  std::vector<std::string> argv = {"strace", "-qq", "-y", "-o", log, "-e", "trace=" + syscall};
  for (const auto& path : paths) {
    argv.push_back("-P");
    argv.push_back(path);
  }
  const std::string what = error == "SIGKILL" ? "signal=SIGKILL" : "error=" + error;
  argv.push_back("-e");
  argv.push_back("inject=" + syscall + ":" + what + ":when=" + std::to_string(when));
  argv.push_back(kHelper);
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = run_process(argv, "", 60000);
  std::istringstream lines(slurp(log));
  injected = {};
  for (std::string line; std::getline(lines, line);) {
    const bool killed = error == "SIGKILL" && line.find("+++ killed by SIGKILL") == 0;
    if (line.find("(INJECTED)") != std::string::npos || killed) {
      injected.happened = true;
      if (!killed) injected.call = line;
      injected.on_report = line.rfind("write(1<", 0) == 0;
      injected.on_log = line.rfind("write(2<", 0) == 0;
    }
  }
  return result;
}

// The path strace -y shows for the first descriptor or path of a call.
fs::path traced_path(const std::string& call) {
  const auto open = call.find('<');
  const auto close = call.find('>', open);
  if (open == std::string::npos || close == std::string::npos) return {};
  return call.substr(open + 1, close - open - 1);
}

bool strace_works() {
  return run_process({"strace", "-qq", "-o", "/dev/null", "true"}).status == 0;
}

// The error line of a file-system failure with this errno for one of `targets`.
bool names_one_of(const std::string& out, int error_number, const std::vector<fs::path>& targets) {
  for (const auto& target : targets) {
    if (out == "ERROR " + errno_message(error_number, target.string()) + "\n") return true;
  }
  return false;
}

int errno_of(const std::string& name) { return name == "EIO" ? EIO : ENOSPC; }

// One kind of file write: how to set up the files it finds, the helper's arguments, which
// files it may name in its error, and which states count as "old" and "new".
struct WriteCase {
  std::string name;
  std::function<void(const fs::path& data, const fs::path& scratch)> prepare;
  std::function<std::vector<std::string>(const fs::path& data, const fs::path& scratch)> args;
  std::function<std::vector<fs::path>(const fs::path& data)> targets;
};

TEST(CrashSafety, InjectedWriteSyncAndRenameFailuresKeepThePreviousFiles) {
  if (!strace_works()) GTEST_SKIP() << "strace cannot trace here";
  const auto old_record = [](const fs::path& data, bool with_id) {
    set_data_dir_for_testing(data);
    QuorvinConfig config;
    if (with_id) config.device_id = kDevice;
    config.heartbeat_interval = 7;
    config.mqtt_endpoint = "old.example";
    config.mqtt_cert_path = (data / "mqtt" / "client.crt").string();
    config.mqtt_key_path = (data / "mqtt" / "client.key").string();
    config.mqtt_ca_path = (data / "mqtt" / "ca.pem").string();
    config.save();
    set_data_dir_for_testing({});
  };
  const std::vector<WriteCase> cases = {
      {"config save", [&](const fs::path& data, const fs::path&) { old_record(data, true); },
       [](const fs::path& data, const fs::path&) {
         return std::vector<std::string>{"save", data.string()};
       },
       [](const fs::path& data) {
         return std::vector<fs::path>{data / "config.json", data / "device_id"};
       }},
      {"device_id", [&](const fs::path& data, const fs::path&) { old_record(data, false); },
       [](const fs::path& data, const fs::path&) {
         return std::vector<std::string>{"device-id", data.string()};
       },
       [](const fs::path& data) {
         return std::vector<fs::path>{data / "config.json", data / "device_id"};
       }},
      {"enrolment PEM files",
       [&](const fs::path& data, const fs::path& scratch) {
         old_record(data, true);
         fs::create_directories(data / "mqtt");
         for (const char* name : {"client.crt", "client.key", "ca.pem"}) {
           spit(data / "mqtt" / name, std::string("old ") + name + "\n");
           spit(scratch / name, std::string("new ") + name + "\n");
         }
       },
       [](const fs::path& data, const fs::path& scratch) {
         return std::vector<std::string>{"pem", data.string(), scratch.string()};
       },
       [](const fs::path& data) {
         return std::vector<fs::path>{data / "config.json", data / "device_id",
                                      data / "mqtt" / "client.crt", data / "mqtt" / "client.key",
                                      data / "mqtt" / "ca.pem"};
       }},
  };

  for (const auto& kind : cases) {
    for (const std::string syscall : {"write", "fsync", "rename"}) {
      for (const std::string error : {"EIO", "ENOSPC"}) {
        int failed = 0, absorbed = 0;
        for (int when = 1; when < 100; ++when) {
          SCOPED_TRACE(kind.name + ", " + syscall + " #" + std::to_string(when) + " " + error);
          TempDir dir, scratch;
          const fs::path data = dir / "data";
          kind.prepare(data, scratch.path());
          // What the operation writes when nothing fails, in the same place.
          std::vector<std::string> args = kind.args(data, scratch.path());
          args.insert(args.begin(), kHelper);
          ASSERT_EQ(run_process(args).status, 0);
          const auto wanted = snapshot(data);
          fs::remove_all(data);
          kind.prepare(data, scratch.path());
          const auto before = snapshot(data);

          Injected injected;
          const auto result =
              traced(kind.args(data, scratch.path()), syscall, error, when, injected);
          if (!injected.happened || injected.on_report) break;  // past the last call
          if (injected.on_log) continue;
          const auto after = snapshot(data);
          for (const auto& [name, content] : after) {
            EXPECT_FALSE(is_temporary(name)) << "left behind: " << name << "\n" << injected.call;
          }
          if (result.status == 0) {
            // Only the folder flush after a rename may fail without failing the write.
            ++absorbed;
            EXPECT_EQ(syscall, "fsync") << injected.call;
            EXPECT_TRUE(fs::is_directory(traced_path(injected.call)))
                << "only a failed flush of the folder may pass: " << injected.call;
            if (kind.name != "device_id") {
              EXPECT_EQ(after, wanted);
            } else {  // a new identifier each run
              ASSERT_TRUE(after.count("device_id"));
              EXPECT_EQ(after.at("device_id").size(), 36u);
              EXPECT_NE(after.at("config.json").find(after.at("device_id")), std::string::npos);
            }
            continue;
          }
          ++failed;
          EXPECT_TRUE(names_one_of(result.out, errno_of(error), kind.targets(data)))
              << result.out << injected.call;
          // Every file is as it was, except that a failure on device_id comes after config.json
          // has been written (the two are saved one after the other).
          const bool id_failed = result.out.find("device_id'") != std::string::npos;
          for (const auto& [name, content] : before) {
            if (name == "config.json" && id_failed && kind.name != "enrolment PEM files") {
              continue;
            }
            ASSERT_TRUE(after.count(name)) << name << " is gone";
            EXPECT_EQ(after.at(name), content) << name << " changed\n" << injected.call;
          }
          for (const auto& [name, content] : after) {
            if (!before.count(name)) {
              // Only a complete identifier may appear, when config.json was already saved.
              EXPECT_EQ(name, "device_id") << "new file " << name;
              EXPECT_EQ(content.size(), 36u);
            }
          }
        }
        figure("injected " + syscall + " failure (" + error + "), " + kind.name + ": " +
               std::to_string(failed + absorbed) + " calls failed one by one, " +
               std::to_string(failed) + " reported as the file-system error naming the file, " +
               std::to_string(absorbed) +
               " absorbed (folder flush after the rename); previous files intact and no "
               "temporary file left in every run");
        EXPECT_GT(failed, 0) << kind.name << " " << syscall;
      }
    }
  }
}

TEST(CrashSafety, InjectedStagingFailuresLeaveNoPartialDownload) {
  if (!strace_works()) GTEST_SKIP() << "strace cannot trace here";
  constexpr std::uint64_t kSize = 300000;
  test_support::TrustedHttpsServer server;
  Reply artefact;
  artefact.generated_size = kSize;
  server.serve("/artifacts/quorvin-0.3.0", artefact);
  const std::string url = server.url("/artifacts/quorvin-0.3.0");
  const std::string ca = (test_support::test_pki_dir() / "ca.pem").string();
  // The download is written with write(2), flushed with fsync(2) and renamed.
  for (const std::string syscall : {"write", "fsync", "rename"}) {
    for (const std::string error : {"EIO", "ENOSPC"}) {
      int failed = 0;
      for (int when = 1; when < 100; ++when) {
        SCOPED_TRACE(syscall + " #" + std::to_string(when) + " " + error);
        TempDir dir;
        const fs::path data = dir / "data";
        const fs::path download = data / "updates" / "downloads" / "quorvin-0.3.0.download";
        fs::create_directories(data / "updates" / "pending");
        spit(data / "updates" / "pending" / "quorvin-0.2.9", "an earlier staging\n");
        const auto before = snapshot(data);
        Injected injected;
        const auto result =
            traced({"stage", data.string(), url, HttpsServer::generated_sha256(kSize), ca,
                    std::to_string(kSize)},
                   syscall, error, when, injected, {download.string()});
        if (!injected.happened) break;
        ++failed;
        EXPECT_EQ(result.out, "ERROR " + errno_message(errno_of(error), download.string()) + "\n");
        auto after = snapshot(data);
        if (syscall == "rename") {
          // Verified and complete, it waits for the next staging of the same name.
          ASSERT_TRUE(after.count("updates/downloads/quorvin-0.3.0.download"));
          EXPECT_EQ(after["updates/downloads/quorvin-0.3.0.download"].size(), kSize);
          after.erase("updates/downloads/quorvin-0.3.0.download");
        }
        EXPECT_EQ(after, before);
      }
      EXPECT_GT(failed, 0);
      figure("injected " + syscall + " failure (" + error +
             "), update staging: " + std::to_string(failed) +
             " calls on the download failed one by one, each reported "
             "as the file-system error naming the download; the earlier staged file intact, " +
             (syscall != "rename" ? std::string("no partial download left")
                                  : std::string("the verified download kept for the next try")));
    }
  }
}

// ---- the executable swap ---------------------------------------------------------------------

// A staged update, an installed executable and a stale backup: three small programs that say
// who they are.
struct SwapScene {
  TempDir data_dir, install_dir;
  fs::path data = data_dir / "data";
  fs::path install = install_dir / "quorvin";
  fs::path backup = install_dir / "quorvin.bak";
  fs::path staged = data / "updates" / "pending" / "quorvin-0.3.0";

  SwapScene() {
    fs::create_directories(staged.parent_path());
    spit(install, "#!/bin/sh\necho old\n");
    fs::permissions(install, fs::perms(0755));
    spit(backup, "#!/bin/sh\necho older\n");
    spit(staged, "#!/bin/sh\necho new\n");  // as downloaded: not yet executable
    set_data_dir_for_testing(data);
    QuorvinConfig config;
    config.device_id = kDevice;
    // With the size and digest staging records: the swap reads the staged file again first.
    config.pending_update = Json::object(
        {{"version", "0.3.0"},
         {"artifact_path", staged.string()},
         {"staged_at", "2026-12-15T09:00:00Z"},
         {"sha256", sha256_of(staged)},
         {"size_bytes", static_cast<std::uint64_t>(fs::file_size(staged))}});
    config.save();
    set_data_dir_for_testing({});
  }
  std::vector<std::string> args() const { return {"swap", data.string(), install.string()}; }
  std::vector<std::string> paths() const {
    return {install.string(), backup.string(), staged.string(), install_dir.path().string()};
  }
  // What the file at the install path says when run: "old", "new", or what went wrong.
  std::string runs() const {
    const auto result = run_process({install.string()});
    if (result.status != 0) return "not runnable (" + std::to_string(result.status) + ")";
    return result.out.substr(0, result.out.find('\n'));
  }
  Json pending() const { return parse_json(slurp(data / "config.json"))["pending_update"]; }
};

// The swap's system calls on its own files (name and occurrence of that name), in order.
std::vector<std::pair<std::string, int>> swap_calls() {
  SwapScene scene;
  Injected none;
  TempDir logs;
  const std::string log = (logs / "strace.log").string();
  std::vector<std::string> argv = {"strace", "-qq", "-o", log, "-e", "trace=%file,%desc"};
  for (const auto& path : scene.paths()) {
    argv.push_back("-P");
    argv.push_back(path);
  }
  argv.push_back(kHelper);
  for (const auto& arg : scene.args()) argv.push_back(arg);
  const auto result = run_process(argv, "", 60000);
  EXPECT_EQ(result.out, "OK 0.3.0\n");
  std::vector<std::pair<std::string, int>> calls;
  std::map<std::string, int> seen;
  std::istringstream lines(slurp(log));
  for (std::string line; std::getline(lines, line);) {
    const auto paren = line.find('(');
    if (paren == std::string::npos || line.rfind("---", 0) == 0 || line.rfind("+++", 0) == 0) {
      continue;
    }
    const std::string name = line.substr(0, paren);
    calls.emplace_back(name, ++seen[name]);
  }
  return calls;
}

TEST(CrashSafety, SwapInterruptedAtEachCallLeavesARunnableExecutable) {
  if (!strace_works()) GTEST_SKIP() << "strace cannot trace here";
  const auto calls = swap_calls();
  ASSERT_GE(calls.size(), 5u);
  std::string steps;
  for (const auto& [name, nth] : calls) steps += (steps.empty() ? "" : " ") + name;

  for (const std::string fault : {"SIGKILL", "EIO"}) {
    std::map<std::string, int> at_fault, after_restart;
    for (const auto& [name, nth] : calls) {
      SCOPED_TRACE(fault + " at " + name + " #" + std::to_string(nth));
      SwapScene scene;
      Injected injected;
      const auto result = traced(scene.args(), name, fault, nth, injected, scene.paths());
      ASSERT_TRUE(injected.happened);
      const std::string now = scene.runs();
      ASSERT_TRUE(now == "old" || now == "new") << now;
      ++at_fault[now];
      if (fault == "SIGKILL") {
        ASSERT_EQ(result.status, 128 + SIGKILL);
      } else {
        // The one attempt ends: in place, or a failure with the swap's own text.
        // A failed read of the staged file refuses it: "verify failed".
        EXPECT_TRUE(result.out == "OK 0.3.0\n" || result.out.rfind("ERROR swap failed: ", 0) == 0 ||
                    result.out.rfind("ERROR verify failed: ", 0) == 0)
            << result.out;
        EXPECT_TRUE(result.out != "OK 0.3.0\n" || now == "new") << result.out;
        EXPECT_TRUE(scene.pending().is_null()) << result.out;
      }
      // The next start completes the swap or reports why it cannot.
      std::vector<std::string> argv = scene.args();
      argv.insert(argv.begin(), kHelper);
      const auto next = run_process(argv);
      const std::string outcome = next.out == "OK 0.3.0\n"               ? "swapped"
                                  : next.out == "OK (nothing pending)\n" ? "nothing pending"
                                  : next.out.rfind("ERROR swap failed: ", 0) == 0 ||
                                          next.out.rfind("ERROR verify failed: ", 0) == 0
                                      ? "failure reported"
                                      : "unexpected: " + next.out;
      ++after_restart[outcome + ", runs " + scene.runs()];
      EXPECT_EQ(outcome.rfind("unexpected", 0), std::string::npos);
      EXPECT_TRUE(scene.pending().is_null());
      const std::string later = scene.runs();
      EXPECT_TRUE(later == "old" || later == "new") << later;
      EXPECT_TRUE(temporaries(scene.install_dir.path()).empty());
    }
    std::string summary;
    for (const auto& [what, count] : at_fault) {
      summary += (summary.empty() ? "" : ", ") + std::to_string(count) + " " + what;
    }
    std::string next;
    for (const auto& [what, count] : after_restart) {
      next += (next.empty() ? "" : "; ") + std::to_string(count) + " " + what;
    }
    figure("swap, " + fault + " at each of its " + std::to_string(calls.size()) +
           " calls on its files (" + steps +
           "): runnable executable at the install path every "
           "time (" +
           summary + "); next start: " + next);
  }
}

// ---- the renewed certificate and key -------------------------------------------------------

// An enrolled pair (the test PKI's client) and a renewed one (its expired client, another key).
struct PairScene {
  TempDir data_dir, renewed;
  fs::path data = data_dir / "data";
  fs::path mqtt = data / "mqtt";
  std::string old_cert = slurp(test_support::test_pki_dir() / "client.pem");
  std::string old_key = slurp(test_support::test_pki_dir() / "client.key");
  std::string new_cert = slurp(test_support::test_pki_dir() / "expired-client.pem");
  std::string new_key = slurp(test_support::test_pki_dir() / "expired-client.key");

  PairScene() {
    fs::create_directories(mqtt);
    spit(mqtt / "client.crt", old_cert);
    spit(mqtt / "client.key", old_key);
    spit(renewed / "client.crt", new_cert);
    spit(renewed / "client.key", new_key);
  }
  std::vector<std::string> args() const { return {"pair", data.string(), renewed.path().string()}; }
  // "old", "new", or what is wrong with the files on record.
  std::string on_record() const {
    const std::string cert = slurp(mqtt / "client.crt"), key = slurp(mqtt / "client.key");
    if (!identity::key_matches_certificate(cert, key)) return "mismatched";
    if (cert == old_cert && key == old_key) return "old";
    if (cert == new_cert && key == new_key) return "new";
    return "another pair";
  }
  // A staged file left on record. (A killed atomic write may leave its temporary file, which
  // the next write of that file removes; that is the writer's own matter.)
  bool anything_staged() const {
    for (const auto& entry : fs::directory_iterator(mqtt)) {
      const std::string name = entry.path().filename().string();
      if (name.find(".next") != std::string::npos && !is_temporary(name)) return true;
    }
    return false;
  }
};

// Every call of the install on the pair's folder, as (name, its number among that name's calls
// in the whole run).
std::vector<std::pair<std::string, int>> pair_calls() {
  PairScene scene;
  TempDir logs;
  const std::string log = (logs / "strace.log").string();
  std::vector<std::string> argv = {"strace", "-qq", "-y", "-o", log, "-e", "trace=%file,%desc",
                                   kHelper};
  for (const auto& arg : scene.args()) argv.push_back(arg);
  const auto result = run_process(argv, "", 60000);
  EXPECT_EQ(result.out, "OK\n");
  std::vector<std::pair<std::string, int>> calls;
  std::map<std::string, int> seen;
  std::istringstream lines(slurp(log));
  for (std::string line; std::getline(lines, line);) {
    const auto paren = line.find('(');
    if (paren == std::string::npos || line.rfind("---", 0) == 0 || line.rfind("+++", 0) == 0) {
      continue;
    }
    const std::string name = line.substr(0, paren);
    const int nth = ++seen[name];
    if (line.find(scene.mqtt.string()) != std::string::npos) {
      calls.emplace_back(name, nth);
    }
  }
  return calls;
}

TEST(CrashSafety, RenewedPairInterruptedAtEachCallLeavesAMatchingPair) {
  if (!strace_works()) GTEST_SKIP() << "strace cannot trace here";
  const auto calls = pair_calls();
  ASSERT_GE(calls.size(), 10u);
  for (const std::string fault : {"SIGKILL", "EIO"}) {
    std::map<std::string, int> after_start;
    for (const auto& [name, nth] : calls) {
      SCOPED_TRACE(fault + " at " + name + " #" + std::to_string(nth));
      PairScene scene;
      Injected injected;
      const auto result = traced(scene.args(), name, fault, nth, injected);
      ASSERT_TRUE(injected.happened);
      if (fault == "SIGKILL") {
        ASSERT_EQ(result.status, 128 + SIGKILL);
      }
      // The next start makes the record whole: the old pair or the new one, nothing staged.
      const auto start = run_process({kHelper, "pair-start", scene.data.string()});
      ASSERT_EQ(start.out.rfind("OK ", 0), 0u) << start.out;
      const std::string now = scene.on_record();
      ASSERT_TRUE(now == "old" || now == "new") << now;
      EXPECT_FALSE(scene.anything_staged());
      ++after_start[now + " (" + start.out.substr(3, start.out.size() - 4) + ")"];
    }
    std::string summary;
    for (const auto& [what, count] : after_start) {
      summary += (summary.empty() ? "" : ", ") + std::to_string(count) + " " + what;
    }
    figure("renewed certificate and key, " + fault + " at each of the install's " +
           std::to_string(calls.size()) +
           " calls on the pair's folder: a matching pair on record after the next start every "
           "time (" +
           summary + ")");
  }
}

// ---- the rollback of a version on trial -----------------------------------------------------

// A version on trial at its fourth start without a connection, the previous one as its backup.
struct RollbackScene {
  TempDir data_dir, install_dir;
  fs::path data = data_dir / "data";
  fs::path install = install_dir / "quorvin";
  fs::path backup = install_dir / "quorvin.bak";
  fs::path record = data / "update_trial.json";

  RollbackScene() {
    fs::create_directories(data);
    spit(install, "#!/bin/sh\necho new\n");
    spit(backup, "#!/bin/sh\necho old\n");
    for (const auto& file : {install, backup}) fs::permissions(file, fs::perms(0755));
    spit(record, to_wire_json(Json::object({{"version", "0.3.0"},
                                            {"previous_version", "0.2.1"},
                                            {"swapped_at", std::time(nullptr)},
                                            {"starts", 3},
                                            {"state", "trial"}})));
  }
  // The start of the build the install path now holds.
  std::vector<std::string> args() const {
    return {"start", data.string(), install.string(), runs() == "new" ? "0.3.0" : "0.2.1"};
  }
  std::vector<std::string> paths() const {
    return {install.string(), backup.string(), record.string(), install_dir.path().string()};
  }
  std::string runs() const {
    const auto result = run_process({install.string()});
    if (result.status != 0) return "not runnable (" + std::to_string(result.status) + ")";
    return result.out.substr(0, result.out.find('\n'));
  }
};

TEST(CrashSafety, RollbackKilledAtEachCallLeavesARunnableExecutable) {
  if (!strace_works()) GTEST_SKIP() << "strace cannot trace here";
  std::vector<std::pair<std::string, int>> calls;
  {
    RollbackScene scene;
    TempDir logs;
    const std::string log = (logs / "strace.log").string();
    std::vector<std::string> argv = {"strace", "-qq", "-o", log, "-e", "trace=%file,%desc"};
    for (const auto& path : scene.paths()) {
      argv.push_back("-P");
      argv.push_back(path);
    }
    argv.push_back(kHelper);
    for (const auto& arg : scene.args()) argv.push_back(arg);
    ASSERT_EQ(run_process(argv, "", 60000).out, "OK hand over\n");
    EXPECT_EQ(scene.runs(), "old");
    std::map<std::string, int> seen;
    std::istringstream lines(slurp(log));
    for (std::string line; std::getline(lines, line);) {
      const auto paren = line.find('(');
      if (paren == std::string::npos || line.rfind("---", 0) == 0 || line.rfind("+++", 0) == 0) {
        continue;
      }
      const std::string name = line.substr(0, paren);
      calls.emplace_back(name, ++seen[name]);
    }
  }
  ASSERT_GE(calls.size(), 3u);
  std::map<std::string, int> at_kill;
  for (const auto& [name, nth] : calls) {
    SCOPED_TRACE("SIGKILL at " + name + " #" + std::to_string(nth));
    RollbackScene scene;
    Injected injected;
    const auto result = traced(scene.args(), name, "SIGKILL", nth, injected, scene.paths());
    ASSERT_TRUE(injected.happened);
    ASSERT_EQ(result.status, 128 + SIGKILL);
    const std::string now = scene.runs();
    ASSERT_TRUE(now == "old" || now == "new") << now;
    ++at_kill[now];
    // Whichever build the path holds starts next: the rollback completes, and the previous
    // build then runs on, with the rejected version on record.
    for (int start = 0; start < 2; ++start) {
      std::vector<std::string> argv = scene.args();
      argv.insert(argv.begin(), kHelper);
      const auto next = run_process(argv);
      EXPECT_EQ(next.status, 0) << next.out;
    }
    EXPECT_EQ(scene.runs(), "old");
    EXPECT_EQ(parse_json(slurp(scene.record))["state"], "rejected");
    EXPECT_TRUE(temporaries(scene.install_dir.path()).empty());
    EXPECT_TRUE(temporaries(scene.data).empty());
  }
  std::string summary;
  for (const auto& [what, count] : at_kill) {
    summary += (summary.empty() ? "" : ", ") + std::to_string(count) + " " + what;
  }
  figure("rollback, SIGKILL at each of its " + std::to_string(calls.size()) +
         " calls on its files: runnable executable at the install path every time (" + summary +
         "); the next starts complete it");
}

}  // namespace
}  // namespace quorvin
