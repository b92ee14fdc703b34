#pragma once
// Text of the Windows layer, shared by its source files (compiled on Windows only).
#include <windows.h>

#include <filesystem>
#include <string>

namespace quorvin {

// UTF-8 of a wide string from the system.
std::string utf8_of(const std::wstring& text);

// "[WinError 5] Access is denied: 'C:\\...'", from the system's own description.
std::string windows_error_text(DWORD error, const std::filesystem::path& path);

}  // namespace quorvin
