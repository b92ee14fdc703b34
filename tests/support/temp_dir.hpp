#pragma once
#include <filesystem>
#include <string>

namespace quorvin::test_support {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Points the agent's data folder at a fresh temporary folder for the life of the object.
class TempDataDir {
 public:
  TempDataDir();
  ~TempDataDir();
  // The data folder itself (not created until something saves).
  const std::filesystem::path& path() const { return data_; }

 private:
  TempDir dir_;
  std::filesystem::path data_ = dir_.path() / "data";
};

std::string slurp(const std::filesystem::path& path);
void spit(const std::filesystem::path& path, const std::string& text);
// POSIX mode bits of a file; only meaningful where has_posix_modes().
unsigned file_mode(const std::filesystem::path& path);
bool has_posix_modes();

// A text with the line ends the agent writes on this system (CR LF on Windows).
std::string native_line_ends(const std::string& text);

}  // namespace quorvin::test_support
