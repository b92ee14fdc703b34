// The executable swap and its rollback on Windows: the steps taken when the install path holds
// a file nobody runs and when it holds the running program, the fallbacks where no link can be
// made or the one-step rename is refused, and a kill at each step with the program swapping
// itself from the install path, as the agent does (tests/windows/swap_helper.cpp). Run under
// Wine, these show what Wine's file system allows; the checks accept both outcomes where
// Windows and Wine may differ and print which one they saw.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/json_util.hpp"
#include "quorvin/common/sha256.hpp"
#include "quorvin/config/config.hpp"
#include "quorvin/config/paths.hpp"
#include "quorvin/os/process.hpp"
#include "quorvin/update/swap.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using test_support::slurp;
using test_support::spit;
using test_support::TempDir;

const std::string kMarker = "\nquorvin-test-build=";

std::string utf8(const fs::path& path) {
  const std::u8string bytes = path.u8string();
  return std::string(bytes.begin(), bytes.end());
}

fs::path program_folder() {
  std::wstring buffer(32768, L'\0');
  buffer.resize(::GetModuleFileNameW(nullptr, buffer.data(), 32768));
  return fs::path(buffer).parent_path();
}

fs::path helper() { return program_folder() / "swap_helper.exe"; }

// A runnable build named `name`: the helper with the name appended.
void make_build(const fs::path& path, const std::string& name) {
  fs::create_directories(path.parent_path());
  spit(path, slurp(helper()) + kMarker + name);
}

// The name of the build at `path`, or "absent".
std::string build_of(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(path, error)) return "absent";
  const std::string bytes = slurp(path);
  const auto at = bytes.rfind(kMarker);
  return at == std::string::npos ? "not a build" : bytes.substr(at + kMarker.size());
}

// The build at `path` when it starts and runs, otherwise what went wrong.
std::string runs(const fs::path& path) {
  const std::string build = build_of(path);
  if (build == "absent") return build;
  ProcessOptions options;
  options.capture_output = true;
  options.timeout = std::chrono::seconds(60);
  const ProcessResult result = run_process({utf8(path), "here"}, options);
  if (result.exit_code != 0 || result.output != "here\n") {
    return "not runnable (" + std::to_string(result.exit_code) + ")";
  }
  return build;
}

// True when both paths name one file (two links to it).
bool same_file(const fs::path& a, const fs::path& b) {
  const auto identity = [](const fs::path& path) {
    BY_HANDLE_FILE_INFORMATION info{};
    const HANDLE file = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::string("none");
    ::GetFileInformationByHandle(file, &info);
    ::CloseHandle(file);
    return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) +
           ":" + std::to_string(info.nFileIndexLow);
  };
  const std::string first = identity(a);
  return first != "none" && first == identity(b);
}

// The build at `path`, run for `ms` on a thread of its own from the moment the object is made
// until it ends; the object waits for its end.
class Running {
 public:
  Running(const fs::path& path, int ms)
      : thread_([argv = std::vector<std::string>{utf8(path), "here", std::to_string(ms)}] {
          run_process(argv);
        }) {
    // The program is mapped once Windows has started it; a moment for the loader.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  ~Running() { thread_.join(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  std::thread thread_;
};

// The install folder, a staged build and the names the swap uses; the steps seen by the hook,
// each with whether the install path held a file at that moment.
class WindowsSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    make_build(install, "old");
    make_build(staged, "new");
  }
  void TearDown() override { set_swap_fault_hook_for_testing(nullptr); }

  // Records each step; `fail` (step and error number) makes that step throw once.
  void watch(const std::string& fail_step = "", int error = 0) {
    set_swap_fault_hook_for_testing(
        [this, fail_step, error](std::string_view step, const fs::path&) {
          steps.emplace_back(std::string(step), fs::exists(install));
          if (step == fail_step) throw FileSystemError("injected", error);
        });
  }
  std::string step_names() const {
    std::string out;
    for (const auto& [name, filled] : steps) out += (out.empty() ? "" : " ") + name;
    return out;
  }
  bool filled_throughout() const {
    for (const auto& [name, filled] : steps) {
      if (!filled) return false;
    }
    return fs::exists(install);
  }
  // The step at which the install path was empty, or "".
  std::string empty_at() const {
    for (const auto& [name, filled] : steps) {
      if (!filled) return name;
    }
    return "";
  }

  TempDir dir;
  fs::path install = dir / "bin" / "quorvin.exe";
  fs::path backup = dir / "bin" / "quorvin.exe.bak";
  fs::path aside = dir / "bin" / "quorvin.exe.old";
  fs::path rejected = dir / "bin" / "quorvin.exe.rejected";
  fs::path staged = dir / "updates" / "pending" / "quorvin-windows-0.3.0.exe";
  std::vector<std::pair<std::string, bool>> steps;
};

TEST_F(WindowsSwap, AFileNobodyRunsIsReplacedInOneRenameWithTheBackupLinkedFirst) {
  make_build(backup, "older");
  bool linked = false;
  set_swap_fault_hook_for_testing([&](std::string_view step, const fs::path&) {
    steps.emplace_back(std::string(step), fs::exists(install));
    if (step == "replace") linked = same_file(install, backup) && build_of(backup) == "old";
  });
  swap_binary(staged, install);
  EXPECT_EQ(step_names(), "backup link install replace");
  EXPECT_TRUE(linked) << "the backup was not a second link to the executable before the rename";
  EXPECT_TRUE(filled_throughout());
  EXPECT_EQ(runs(install), "new");
  EXPECT_EQ(build_of(backup), "old");
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(aside));

  // The rollback keeps the rejected build as a second link and renames the backup over it.
  steps.clear();
  restore_backup(install);
  EXPECT_EQ(step_names(), "link rollback replace");
  EXPECT_TRUE(filled_throughout());
  EXPECT_EQ(runs(install), "old");
  EXPECT_EQ(build_of(rejected), "new");
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_FALSE(fs::exists(aside));
}

TEST_F(WindowsSwap, TheRunningProgramIsSwappedAndRolledBack) {
  watch();
  {
    // The old build runs while it is swapped, as the agent's own file is, and ends after.
    const Running old_build(install, 3000);
    swap_binary(staged, install);
  }
  EXPECT_EQ(runs(install), "new");
  EXPECT_EQ(build_of(backup), "old");
  EXPECT_FALSE(fs::exists(staged));
  // Windows replaces a name of the running file that is not its last link; Wine refuses to
  // replace any name of a file a process holds, and the fallback moves the executable aside.
  const bool refused = step_names() != "backup link install replace";
  if (refused) {
    EXPECT_EQ(step_names(), "backup link install replace set-aside move-in");
    EXPECT_EQ(empty_at(), "move-in");
    EXPECT_TRUE(same_file(aside, backup));
  } else {
    EXPECT_TRUE(filled_throughout());
  }
  std::cout << "swap of the running program: "
            << (refused ? "the one-step rename was refused (the path was empty at move-in)"
                        : "one rename, the path filled throughout")
            << std::endl;

  // The new build runs and fails its trial: the backup goes back while it runs.
  steps.clear();
  {
    const Running new_build(install, 3000);
    restore_backup(install);
  }
  EXPECT_EQ(runs(install), "old");
  EXPECT_EQ(build_of(rejected), "new");
  EXPECT_FALSE(fs::exists(backup));
  if (step_names() != "link rollback replace") {
    EXPECT_EQ(step_names(), "link rollback replace set-aside move-in");
    EXPECT_TRUE(same_file(aside, rejected));
  }
  std::cout << "rollback of the running program: "
            << (step_names() == "link rollback replace" ? "one rename" : "moved aside first")
            << std::endl;
}

// What each fallback does, on a file nobody runs, with the hook standing in for the system.
TEST_F(WindowsSwap, FallbacksKeepARunnableExecutableOrPutItBack) {
  struct Case {
    const char* name;
    const char* fail_step;
    int error;
    const char* steps;
    const char* empty_at;  // where the install path was empty, "" for never
  };
  const std::vector<Case> succeeding = {
      {"no links", "link", ERROR_NOT_SUPPORTED, "backup link set-aside install", "install"},
      {"rename refused", "replace", ERROR_ACCESS_DENIED,
       "backup link install replace set-aside move-in", "move-in"},
  };
  for (const auto& c : succeeding) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "bin");
    fs::remove_all(staged.parent_path());
    SetUp();
    steps.clear();
    watch(c.fail_step, c.error);
    swap_binary(staged, install);
    EXPECT_EQ(step_names(), c.steps);
    EXPECT_EQ(empty_at(), c.empty_at);
    EXPECT_EQ(runs(install), "new");
    EXPECT_EQ(build_of(backup), "old");
    EXPECT_EQ(fs::exists(aside), std::string(c.fail_step) == "replace");
  }

  // A rename into the emptied place that fails puts the executable back at once; a one-step
  // rename that fails for another reason than the refusal changes nothing.
  const std::vector<Case> failing = {
      {"refused, then the move-in fails", "move-in", ERROR_DISK_FULL, "", ""},
      {"the rename fails otherwise", "replace", ERROR_SHARING_VIOLATION, "", ""},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "bin");
    fs::remove_all(staged.parent_path());
    SetUp();
    set_swap_fault_hook_for_testing([&c](std::string_view step, const fs::path&) {
      if (step == "replace" && std::string(c.fail_step) == "move-in") {
        throw FileSystemError("refused", ERROR_ACCESS_DENIED);
      }
      if (step == c.fail_step) throw FileSystemError("injected", c.error);
    });
    try {
      swap_binary(staged, install);
      ADD_FAILURE() << "the swap succeeded";
    } catch (const RuntimeError& error) {
      EXPECT_EQ(std::string(error.what()).rfind("Failed to install new binary to ", 0), 0u)
          << error.what();
    }
    EXPECT_EQ(runs(install), "old");
    EXPECT_EQ(build_of(staged), "new");
    EXPECT_TRUE(same_file(install, backup));
  }

  // The rollback's fallbacks: no link for the set-aside name, or the rename refused.
  for (const char* fail_step : {"link", "replace"}) {
    SCOPED_TRACE(std::string("rollback, fails at ") + fail_step);
    fs::remove_all(dir / "bin");
    make_build(install, "new");
    make_build(backup, "old");
    steps.clear();
    watch(fail_step, std::string(fail_step) == "link" ? ERROR_NOT_SUPPORTED : ERROR_ACCESS_DENIED);
    restore_backup(install);
    EXPECT_EQ(step_names(), std::string(fail_step) == "link"
                                ? "link set-aside rollback"
                                : "link rollback replace set-aside move-in");
    EXPECT_EQ(runs(install), "old");
    EXPECT_EQ(build_of(rejected), "new");
    EXPECT_FALSE(fs::exists(backup));
  }
}

// ---- a kill at each step --------------------------------------------------------------------

// A swap at start (an update pending, the old build running) or a rollback at start (the new
// build at its fourth start on trial), with the helper run from the install path when
// `running`, or from the build folder with the install path a file nobody runs.
struct StartScene {
  enum Kind { kSwap, kRollback };
  Kind kind;
  bool running;
  TempDir root;
  fs::path data = root / "data";
  fs::path install = root / "bin" / "quorvin.exe";
  fs::path backup = root / "bin" / "quorvin.exe.bak";
  fs::path rejected = root / "bin" / "quorvin.exe.rejected";
  fs::path staged = data / "updates" / "pending" / "quorvin-windows-0.3.0.exe";

  StartScene(Kind k, bool run) : kind(k), running(run) {
    set_data_dir_for_testing(data);
    QuorvinConfig config;
    config.device_id = "0b5d3c1e-8f2a-4c6b-9d7e-1a2b3c4d5e6f";
    if (kind == kSwap) {
      make_build(install, "old");
      make_build(backup, "older");
      make_build(staged, "new");
      config.pending_update =
          Json::object({{"version", "0.3.0"},
                        {"artifact_path", utf8(staged)},
                        {"staged_at", "2026-12-19T09:00:00Z"},
                        {"sha256", sha256_of(staged)},
                        {"size_bytes", static_cast<std::uint64_t>(fs::file_size(staged))}});
    } else {
      make_build(install, "new");
      make_build(backup, "old");
      spit(data / "update_trial.json",
           to_wire_json(Json::object({{"version", "0.3.0"},
                                      {"previous_version", "0.2.1"},
                                      {"swapped_at", static_cast<std::int64_t>(std::time(nullptr))},
                                      {"starts", 3},
                                      {"state", "trial"}})));
    }
    config.save();
    set_data_dir_for_testing({});
  }

  // The start of whichever build the install path holds; `kill` ends it at that step.
  ProcessResult start(const std::pair<std::string, int>& kill = {}) const {
    const fs::path program = running ? install : helper();
    std::vector<std::string> argv = {utf8(program), "start", utf8(data), utf8(install),
                                     build_of(install) == "new" ? "0.3.0" : "0.2.1"};
    if (!kill.first.empty()) {
      argv.push_back(kill.first);
      argv.push_back(std::to_string(kill.second));
    }
    ProcessOptions options;
    options.capture_output = true;
    options.timeout = std::chrono::seconds(60);
    return run_process(argv, options);
  }
  Json pending() const { return parse_json(slurp(data / "config.json"))["pending_update"]; }
  std::string trial_state() const {
    std::error_code error;
    if (!fs::exists(data / "update_trial.json", error)) return "none";
    return parse_json(slurp(data / "update_trial.json")).value("state", "");
  }
};

std::vector<std::pair<std::string, int>> steps_in(const std::string& output) {
  std::vector<std::pair<std::string, int>> steps;
  std::map<std::string, int> seen;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("STEP ", 0) == 0) {
      const std::string name = line.substr(5);
      steps.emplace_back(name, ++seen[name]);
    }
  }
  return steps;
}

TEST(WindowsSwapKilled, AtEachStepTheInstallPathHoldsARunnableBuildOrTheFallbackSaysWhere) {
  for (const bool running : {false, true}) {
    for (const auto kind : {StartScene::kSwap, StartScene::kRollback}) {
      const std::string scene_name = std::string(kind == StartScene::kSwap ? "swap" : "rollback") +
                                     (running ? ", the program swapping itself" : ", not running");
      SCOPED_TRACE(scene_name);
      std::vector<std::pair<std::string, int>> steps;
      {
        const StartScene scene(kind, running);
        const ProcessResult whole = scene.start();
        ASSERT_EQ(whole.exit_code, 0) << whole.output;
        EXPECT_NE(whole.output.find("OK hand over"), std::string::npos) << whole.output;
        EXPECT_EQ(runs(scene.install), kind == StartScene::kSwap ? "new" : "old");
        steps = steps_in(whole.output);
      }
      ASSERT_FALSE(steps.empty());
      std::string names, at_kill;
      for (const auto& step : steps) {
        SCOPED_TRACE("killed at " + step.first + " #" + std::to_string(step.second));
        const StartScene scene(kind, running);
        const ProcessResult killed = scene.start(step);
        ASSERT_EQ(killed.exit_code, 99) << killed.output;
        const std::string now = runs(scene.install);
        names += (names.empty() ? "" : " ") + step.first;
        at_kill += (at_kill.empty() ? "" : ", ") + now;
        if (now == "absent") {
          // Only between the two renames of the fallback, with every build still on disk.
          EXPECT_EQ(step.first, "move-in");
          EXPECT_EQ(build_of(scene.backup), "old");
          EXPECT_EQ(build_of(kind == StartScene::kSwap ? scene.staged : scene.rejected), "new");
          continue;
        }
        ASSERT_TRUE(now == "old" || now == "new") << now;
        // Whichever build the path holds starts next, until one runs on.
        std::string last;
        for (int start = 0; start < 3 && last != "OK run"; ++start) {
          const ProcessResult next = scene.start();
          ASSERT_EQ(next.exit_code, 0) << next.output;
          last = next.output.substr(next.output.rfind("OK "));
          last = last.substr(0, last.find('\n'));
          EXPECT_EQ(next.output.find("SWAP FAILED"), std::string::npos) << next.output;
        }
        EXPECT_EQ(last, "OK run");
        if (kind == StartScene::kSwap) {
          EXPECT_EQ(runs(scene.install), "new");
          EXPECT_EQ(build_of(scene.backup), "old");
          EXPECT_TRUE(scene.pending().is_null());
          EXPECT_EQ(scene.trial_state(), "trial");
        } else {
          EXPECT_EQ(runs(scene.install), "old");
          EXPECT_EQ(scene.trial_state(), "rejected");
        }
      }
      std::cout << "FIGURE " << scene_name << ", killed before each of its steps (" << names
                << "): the install path held " << at_kill << std::endl;
    }
  }
}

}  // namespace
}  // namespace quorvin
