#pragma once
// Facts that differ per system: the platform identifier ("linux", "darwin" for macOS, "win32"
// for Windows), the default data folder, the line ends of text files.
#include <filesystem>
#include <optional>
#include <string>

namespace quorvin {

// The identifier of the system the agent runs on, or the one a test has set.
std::string platform_id();

// Where the agent keeps its data on this system unless told otherwise.
std::filesystem::path native_data_dir();

// `text` with the line ends this system's own tools expect: "\r\n" on Windows, where a "\r\n"
// already present is kept as it is, and `text` unchanged elsewhere.
std::string native_line_ends(const std::string& text);

// Test seam: pretend to run on another system (std::nullopt restores the real one).
// Set it before any second thread starts.
void set_platform_for_testing(std::optional<std::string> platform);

}  // namespace quorvin
