// A stand-in for sc.exe in the installer's test under Wine, whose own sc knows no "failureflag"
// and stores no recovery actions: appends each command line it gets to sc-calls.txt beside it
// (so the test sees which recovery actions were asked for), answers "failureflag" with status
// 0, and hands every other command to Wine's own sc in the system folder, returning its exit
// status. It is found first on the search path (WINEPATH), never in place of Wine's own.
#include <windows.h>

#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// The command line without the program's own name, as the caller wrote it.
std::wstring arguments() {
  const wchar_t* line = ::GetCommandLineW();
  bool quoted = false;
  for (; *line != L'\0'; ++line) {
    if (*line == L'"') quoted = !quoted;
    if (!quoted && (*line == L' ' || *line == L'\t')) break;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  return line;
}

std::wstring own_folder() {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length == 0 || length == MAX_PATH) return L".";
  std::wstring text(path, length);
  return text.substr(0, text.find_last_of(L"\\/"));
}

}  // namespace

int wmain() {
  const std::wstring args = arguments();
  {
    std::ofstream calls(std::filesystem::path(own_folder() + L"\\sc-calls.txt"), std::ios::app);
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, args.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(size > 0 ? size - 1 : 0, '\0');
    if (size > 1) {
      ::WideCharToMultiByte(CP_UTF8, 0, args.c_str(), -1, utf8.data(), size, nullptr, nullptr);
    }
    calls << utf8 << "\n";
  }
  if (args.rfind(L"failureflag ", 0) == 0) return 0;

  wchar_t system[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH || _wcsicmp(system, own_folder().c_str()) == 0) return 2;
  std::wstring command = L"\"" + std::wstring(system, length) + L"\\sc.exe\" " + args;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
    return 2;
  }
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 2;
  ::GetExitCodeProcess(process.hProcess, &status);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return static_cast<int>(status);
}
