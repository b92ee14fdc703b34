/*
 * Gives tests throwaway folders and small helpers for reading, writing and inspecting files.
 * TempDir creates a randomly named folder in its constructor and deletes the tree in its
 * destructor; TempDataDir builds on it to redirect the data folder while it lives. slurp, spit and
 * file_mode throw on failure, so a broken setup stops the test.
 */
#include "support/temp_dir.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "quorvin/config/paths.hpp"

namespace quorvin::test_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "quorvin-test-";
    for (int i = 0; i < 10; ++i) name += digits[generator() % 36];
    const fs::path candidate = fs::temp_directory_path() / name;
    // create_directory is false when the name is taken: try another.
    if (fs::create_directory(candidate)) {
      fs::permissions(candidate, fs::perms::owner_all);
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  // The error_code overloads keep filesystem failures from throwing out of the destructor, which
  // would end the program.
  std::error_code error;
  // Undo read-only modes a test may have set so that removal works.
  for (auto it = fs::recursive_directory_iterator(path_, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    // The mode is reset before increment() descends, so a folder that a test locked can still be
    // entered.
    if (it->is_directory(error)) fs::permissions(it->path(), fs::perms::owner_all, error);
  }
  fs::permissions(path_, fs::perms::owner_all, error);
  fs::remove_all(path_, error);
}

TempDataDir::TempDataDir() { set_data_dir_for_testing(data_); }
// This body runs before the members are destroyed, so the override is lifted before dir_ deletes
// the folder.
TempDataDir::~TempDataDir() { set_data_dir_for_testing({}); }

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream buffer;
  // An empty file sets failbit on buffer here, but str() still returns an empty string.
  buffer << in.rdbuf();
  return buffer.str();
}

void spit(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

unsigned file_mode(const std::filesystem::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error || !fs::exists(status)) throw std::runtime_error("cannot stat " + path.string());
  // The perms values are the POSIX mode bits (meaningless on Windows).
  return static_cast<unsigned>(status.permissions()) & 07777u;
}

#if defined(_WIN32)
bool has_posix_modes() { return false; }

std::string native_line_ends(const std::string& text) {
  std::string out;
  for (char c : text) {
    // "a\nb" becomes "a\r\nb"; a text that already has CR LF would get a second CR.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}
#else
bool has_posix_modes() { return true; }

std::string native_line_ends(const std::string& text) { return text; }
#endif

}  // namespace quorvin::test_support
