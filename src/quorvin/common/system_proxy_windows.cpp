// The machine's WinHTTP default proxy (what `netsh winhttp set proxy` writes), which services
// see instead of a user's environment.
#include "quorvin/common/system_proxy.hpp"

#include <windows.h>
#include <winhttp.h>

#include <cstddef>

namespace quorvin {

namespace {

std::string utf8(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(size - 1));
  return out;
}

}  // namespace

std::optional<SystemProxySetting> system_proxy_setting() {
  WINHTTP_PROXY_INFO info{};
  if (!::WinHttpGetDefaultProxyConfiguration(&info)) return std::nullopt;
  std::optional<SystemProxySetting> setting;
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr &&
      info.lpszProxy[0] != L'\0') {
    setting = SystemProxySetting{utf8(info.lpszProxy),
                                 info.lpszProxyBypass ? utf8(info.lpszProxyBypass) : ""};
  }
  if (info.lpszProxy != nullptr) ::GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass != nullptr) ::GlobalFree(info.lpszProxyBypass);
  return setting;
}

}  // namespace quorvin
