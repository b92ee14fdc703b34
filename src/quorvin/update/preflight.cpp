// The pre-flight of a staged update: one run of the staged program with --version.
#include "quorvin/update/preflight.hpp"

#include <system_error>
#include <vector>

#include "quorvin/os/process.hpp"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

// What the program printed, on one line and short enough for an event.
std::string excerpt(const std::string& output) {
  constexpr std::size_t kMost = 200;
  std::string line;
  for (const char c : output) {
    if (line.size() >= kMost) {
      line += "...";
      break;
    }
    line += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line.empty() ? "nothing" : "\"" + line + "\"";
}

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// True when `word` stands in `text` with white space or an end on both sides.
bool holds_word(const std::string& text, const std::string& word) {
  if (word.empty()) return false;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || is_space(text[at - 1])) && (end == text.size() || is_space(text[end]))) {
      return true;
    }
  }
  return false;
}

}  // namespace

void preflight_staged(const fs::path& program, const std::string& expected_version,
                      std::chrono::seconds limit, const std::function<bool()>& should_stop) {
  // An absolute path: a bare name would be looked up on PATH.
  std::error_code error;
  const fs::path path = fs::absolute(program, error);
  if (error) throw PreflightError("cannot locate " + program.string() + ": " + error.message());
  fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add, error);
  if (error) {
    throw PreflightError("cannot make " + path.string() + " executable: " + error.message());
  }

  ProcessOptions options;
  options.timeout = limit;
  options.capture_output = true;
  options.merge_stderr = true;
  options.should_stop = should_stop;
  ProcessResult result;
  try {
    result = run_process({path.string(), "--version"}, options);
  } catch (const std::exception& failure) {
    throw PreflightError(std::string("the staged program could not be started: ") + failure.what());
  }
  // Before anything else: a service manager's stop may have killed the program itself.
  if (result.stopped || (should_stop && should_stop())) throw StopRequested();
  if (result.timed_out) {
    throw PreflightError("the staged program did not answer --version within " +
                         std::to_string(limit.count()) + " s");
  }
  if (result.exit_code != 0) {
    const std::string how = result.exit_code < 0
                                ? std::string("was killed by a signal")
                                : "exited with status " + std::to_string(result.exit_code);
    throw PreflightError("the staged program " + how + " on --version; it printed " +
                         excerpt(result.output));
  }
  if (!holds_word(result.output, expected_version)) {
    throw PreflightError("the staged program reports " + excerpt(result.output) +
                         " on --version, not version " + expected_version);
  }
}

}  // namespace quorvin
