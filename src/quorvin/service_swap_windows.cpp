// The swap's file steps on Windows. A running program's file can be renamed but not replaced or
// deleted, so the executable is moved to the backup name first and the staged file moved in
// after it; both moves are renames on one volume, written through to disk.
#include <windows.h>

#include <string>

#include "quorvin/errors.hpp"
#include "quorvin/quoted.hpp"
#include "quorvin/service_swap_os.hpp"

namespace quorvin::swap_os {

namespace fs = std::filesystem;

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                          nullptr, nullptr);
  }
  return out;
}

std::string path_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// "[WinError 5] Access is denied: 'C:\\...'" from the system's own message.
std::string describe(DWORD error, const fs::path& path) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring message = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : L"";
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  return "[WinError " + std::to_string(error) + "] " + utf8(message) + ": " +
         quoted_form(path_text(path));
}

void move(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = ::GetLastError();
    throw FileSystemError(describe(error, from) + " -> " + quoted_form(path_text(to)),
                          static_cast<int>(error));
  }
}

}  // namespace

void keep_backup(const fs::path& install, const fs::path& backup) {
  fault_point("backup", backup);
  move(install, backup);
}

void move_into_place(const fs::path& staged, const fs::path& install) {
  // No mode to set: the folder's access rules apply to the moved file.
  fault_point("install", install);
  move(staged, install);
}

void replace(const fs::path& from, const fs::path& to) {
  fault_point("restore", to);
  move(from, to);
}

bool remove_file(const fs::path& path) noexcept { return ::DeleteFileW(path.c_str()) != 0; }

}  // namespace quorvin::swap_os
