// The system facts of a Windows build.
#include <cstdlib>

#include "quorvin/os/platform.hpp"
#include "quorvin/os/platform_os.hpp"

namespace quorvin {

const char* platform_os::native_platform_id() { return "win32"; }

std::filesystem::path native_data_dir() {
  const char* program_data = std::getenv("PROGRAMDATA");
  // Falls back to the usual folder when the environment lacks the variable.
  std::filesystem::path base = program_data != nullptr ? program_data : "C:\\ProgramData";
  return base / "Orlimo" / "Quorvin";
}

std::string native_line_ends(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    // Looks at the last character written, so "a\nb\r\n" becomes "a\r\nb\r\n": the bare line feed
    // gains a "\r", the existing pair stays.
    if (c == '\n' && (out.empty() || out.back() != '\r')) out += '\r';
    out += c;
  }
  return out;
}

}  // namespace quorvin
