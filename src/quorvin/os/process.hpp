#pragma once
// Starting external tools (ping, sysctl, shutdown, launchctl, sc, where, NSSM): an argument
// list and never a shell, the program looked up on PATH.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvin {

struct ProcessOptions {
  // Kill the child (and reap it) when it runs longer than this.
  std::optional<std::chrono::milliseconds> timeout;
  // Capture standard output (standard error goes with it); otherwise both are discarded.
  bool capture_output = false;
  // With capture_output: false discards standard error instead of mixing it into the output,
  // for tools whose standard output alone is the answer (sysctl -n).
  bool merge_stderr = true;
};

struct ProcessResult {
  int exit_code = -1;      // the exit status; -1 when killed by a signal or the time-out
  bool timed_out = false;  // killed because the time-out ran out
  std::string output;      // captured output, when asked for
};

// Runs argv[0] (found on PATH unless it holds a path separator) with the remaining arguments
// and waits for it. Standard input is empty. The child gets a process group of its own, and
// the time-out kills that whole group, so a tool's own children cannot hold the call open. Throws
// FileNotFoundError when the program cannot be found and RuntimeError when it cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Starts a program without waiting for it (its exit is reaped in the background). Throws like
// run_process.
void start_process(const std::vector<std::string>& argv);

// The full path of a program on PATH, if there is one. On Windows a name without an extension
// is looked for as name.exe and name.com; batch files are never chosen.
std::optional<std::filesystem::path> find_program(const std::string& name);

// The Windows command line that hands each argument to the program unchanged under the
// standard parsing rules (CommandLineToArgvW and the C runtime): arguments joined by spaces,
// those with white space or a double quote (or empty) in double quotes, a quote inside
// preceded by a backslash and the backslashes before any quote doubled.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace quorvin
