// A small program for the Windows swap checks (test_windows_swap): it takes the start's update
// steps (swap, trial, rollback) as the agent's build of a given version does, and can end
// itself at one step of the swap, as a crash or a power cut would, so that the checks can look
// at what is left. Copies of it, told apart by bytes appended to the file, play the installed,
// staged and backed-up builds; run from the install path it is the running program it swaps.
//
//   swap_helper here [MS]                  prints "here" (the file runs), then waits MS ms
//   swap_helper start DATA INSTALL VERSION [STEP N]
//       the start's update steps with DATA as the data folder and INSTALL as the executable;
//       prints "STEP name" before each step of the swap, and with STEP and N ends the process
//       at once (TerminateProcess, status 99) at the N-th step of that name, before it is
//       taken. Otherwise ends with "OK hand over" or "OK run" (and "SWAP FAILED why" before it
//       when the swap failed); "ERROR why" (status 1) when the steps threw.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "quorvin/config/config.hpp"
#include "quorvin/config/paths.hpp"
#include "quorvin/os/executable.hpp"
#include "quorvin/update/swap.hpp"
#include "quorvin/update/trial.hpp"

namespace {

namespace fs = std::filesystem;

void say(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

fs::path path_of(const char* utf8) {
  const std::string text = utf8;
  return fs::path(std::u8string(text.begin(), text.end()));
}

int start(int argc, char** argv) {
  quorvin::set_data_dir_for_testing(path_of(argv[2]));
  quorvin::set_executable_path_for_testing(path_of(argv[3]));
  const std::string version = argv[4];
  const std::string kill_step = argc == 7 ? argv[5] : "";
  const int kill_nth = argc == 7 ? std::stoi(argv[6]) : 0;
  std::map<std::string, int> seen;
  quorvin::set_swap_fault_hook_for_testing([&](std::string_view step, const fs::path&) {
    const std::string name(step);
    if (name == kill_step && ++seen[name] == kill_nth) {
      ::TerminateProcess(::GetCurrentProcess(), 99);
    }
    say("STEP " + name);
  });
  quorvin::QuorvinConfig config = quorvin::QuorvinConfig::load();
  const quorvin::UpdateStart outcome = quorvin::begin_update_start(
      config, version, quorvin::TRIAL_DEFAULT_BOUND, static_cast<std::int64_t>(std::time(nullptr)));
  if (outcome.swap_failure) say("SWAP FAILED " + *outcome.swap_failure);
  say(outcome.hand_over ? "OK hand over" : "OK run");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 2 || argc == 3) && std::string(argv[1]) == "here") {
    say("here");
    if (argc == 3) ::Sleep(static_cast<DWORD>(std::stoul(argv[2])));
    return 0;
  }
  if (argc != 5 && argc != 7) {
    say("ERROR usage: swap_helper here | start DATA INSTALL VERSION [STEP N]");
    return 2;
  }
  try {
    return start(argc, argv);
  } catch (const std::exception& error) {
    say(std::string("ERROR ") + error.what());
    return 1;
  }
}
