// A tool for the Windows tests: prints the arguments it was given as a JSON object, once as the
// C runtime split them ("crt") and once as CommandLineToArgvW did ("shell32"), both without the
// program name. ECHO_ARGS_FILE: write the same text to that file too. ECHO_ARGS_SLEEP_MS: wait
// that long before exiting. ECHO_ARGS_EXIT: the exit status (0 by default).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// clang-format off
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.pop_back();
  return out;
}

std::wstring variable(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD size = ::GetEnvironmentVariableW(name, buffer, 32768);
  return size > 0 && size < 32768 ? std::wstring(buffer, size) : std::wstring();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  nlohmann::json crt = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) crt.push_back(utf8(argv[i]));
  nlohmann::json shell32 = nlohmann::json::array();
  int count = 0;
  if (wchar_t** split = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
    for (int i = 1; i < count; ++i) shell32.push_back(utf8(split[i]));
    ::LocalFree(split);
  }
  const std::string text = nlohmann::json{{"crt", crt}, {"shell32", shell32}}.dump();

  const std::wstring file = variable(L"ECHO_ARGS_FILE");
  if (!file.empty()) {
    std::ofstream out(file.c_str(), std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);

  const std::wstring sleep = variable(L"ECHO_ARGS_SLEEP_MS");
  if (!sleep.empty()) ::Sleep(static_cast<DWORD>(std::stoul(sleep)));
  const std::wstring status = variable(L"ECHO_ARGS_EXIT");
  return status.empty() ? 0 : std::stoi(status);
}
