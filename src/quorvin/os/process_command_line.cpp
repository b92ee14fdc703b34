// The Windows command-line quoting rules, kept apart from the Windows runner so they can be
// checked on every system, and the program's own arguments as main received them.
#include "quorvin/os/process.hpp"

namespace quorvin {
namespace {

std::vector<std::string>& kept_arguments() {
  static std::vector<std::string> arguments;
  return arguments;
}

void append_quoted(std::string& line, const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += arg;
    return;
  }
  line += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, and one more escapes the quote itself.
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  // Backslashes before the closing quote are doubled so they do not escape it.
  line.append(backslashes * 2, '\\');
  line += '"';
}

}  // namespace

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += ' ';
    append_quoted(line, argv[i]);
  }
  return line;
}

void set_program_arguments(int argc, const char* const* argv) {
  kept_arguments().assign(argv, argv + argc);
}

const std::vector<std::string>& program_arguments() { return kept_arguments(); }

}  // namespace quorvin
