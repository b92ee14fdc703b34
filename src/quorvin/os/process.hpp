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
  // Asked about every 50 ms on the calling thread while the child runs; true kills the child
  // (its whole group or job) and reaps it, and the call returns with `stopped` set. Empty
  // means never.
  std::function<bool()> should_stop;
};

struct ProcessResult {
  int exit_code = -1;      // the exit status; -1 when killed by a signal, time-out or stop
  bool timed_out = false;  // killed because the time-out ran out
  bool stopped = false;    // killed because should_stop answered true
  std::string output;      // captured output, when asked for
};

// Runs argv[0] (found on PATH unless it holds a path separator) with the remaining arguments
// and waits for it. Standard input is empty. The child gets a process group of its own, and
// the time-out or a stop kills that whole group, so a tool's own children cannot hold the call
// open. A stop already requested when the call begins starts nothing (`stopped`, exit -1). Any
// thread. Throws FileNotFoundError when the program cannot be found and RuntimeError when it
// cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Starts a program without waiting for it (its exit is reaped in the background). Throws like
// run_process.
void start_process(const std::vector<std::string>& argv);

// The full path of a program on PATH, if there is one. On Windows a name without an extension
// is looked for as name.exe and name.com; batch files are never chosen.
std::optional<std::filesystem::path> find_program(const std::string& name);

// Keeps the program's command-line arguments for replace_process. main calls it once, before
// any other thread starts; the strings are copied.
void set_program_arguments(int argc, const char* const* argv);

// The arguments set_program_arguments kept (empty when it was never called). Any thread.
const std::vector<std::string>& program_arguments();

// The exit status that tells the service manager an update is staged (or a swapped-in or
// restored program must be started in this process's place): start the agent again.
inline constexpr int SENTINEL_EXIT_CODE = 85;

// Hands this process over to the executable at `path`. On Linux and macOS the running program
// is replaced (exec): same process id, the arguments set_program_arguments kept (just the path
// when there are none), the same environment; the call returns only when that fails, with
// RuntimeError "Could not start PATH: why". On Windows, where a process cannot replace its own
// program, it does nothing and returns: the caller exits with status 85 so that the service
// manager starts the file. Other threads must no longer need the process's files or sockets.
// `should_stop` (empty: never) is asked last, with the stop signals held back: when it answers
// true nothing is started and the call returns. A stop signal that comes after that question
// ends the process (the default action) rather than be lost across the exec. Main thread.
void replace_process(const std::filesystem::path& path,
                     const std::function<bool()>& should_stop = {});

// The Windows command line that hands each argument to the program unchanged under the
// standard parsing rules (CommandLineToArgvW and the C runtime): arguments joined by spaces,
// those with white space or a double quote (or empty) in double quotes, a quote inside
// preceded by a backslash and the backslashes before any quote doubled.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace quorvin
