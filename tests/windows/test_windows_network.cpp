// Checks of the Windows agent's network side and process life that only a Windows build can
// make: trusted roots from the system ROOT store, the machine's WinHTTP proxy in the proxy
// choice, and a run started by hand rather than by the service control manager.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <windows.h>
#include <winhttp.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "quorvin/common/proxy.hpp"
#include "quorvin/common/system_proxy.hpp"
#include "quorvin/common/system_roots.hpp"
#include "quorvin/os/service_host.hpp"

namespace quorvin {
namespace {

// OpenSSL's default paths hold nothing on Windows: the anchors must come from the ROOT store
// (under Wine, the host's bundle), and libcurl must be told to load it as well.
TEST(SystemRoots, TlsContextsTrustTheRootStore) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                            SSL_CTX_free);
  ASSERT_TRUE(context);
  X509_STORE* store = SSL_CTX_get_cert_store(context.get());
  const int before = sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
  ASSERT_TRUE(add_system_roots(context.get()));
  EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), before + 10);
  EXPECT_EQ(curl_system_roots_options() & CURLSSLOPT_NATIVE_CA, CURLSSLOPT_NATIVE_CA);
}

// Sets the machine's WinHTTP proxy as `netsh winhttp set proxy` does; nothing for none.
bool set_winhttp_proxy(const wchar_t* proxy, const wchar_t* bypass) {
  WINHTTP_PROXY_INFO info{};
  info.dwAccessType = proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY;
  info.lpszProxy = const_cast<wchar_t*>(proxy);
  info.lpszProxyBypass = const_cast<wchar_t*>(bypass);
  return ::WinHttpSetDefaultProxyConfiguration(&info) != FALSE;
}

// The setting a Windows service has in place of a user's environment: read back as written,
// its bypass list honoured, and only when neither proxy_url nor the environment names a proxy.
TEST(SystemProxy, TheMachinesWinHttpSettingComesLast) {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY",
                           "no_proxy", "http_proxy"}) {
    _putenv_s(name, "");
  }
  ASSERT_TRUE(set_winhttp_proxy(L"proxy.example:3128", L"<local>;*.corp.example"));
  const auto setting = system_proxy_setting();
  ASSERT_TRUE(setting);
  EXPECT_EQ(setting->proxy, "proxy.example:3128");
  EXPECT_EQ(setting->bypass, "<local>;*.corp.example");

  const auto chosen = choose_proxy("", "broker.example");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->shown(), "http://proxy.example:3128");
  EXPECT_EQ(chosen->source, "the machine's WinHTTP proxy setting");
  EXPECT_FALSE(choose_proxy("", "broker"));             // <local>
  EXPECT_FALSE(choose_proxy("", "mqtt.corp.example"));  // *.corp.example
  EXPECT_EQ(choose_proxy("socks5://s.example:1080", "broker.example")->source, "proxy_url");
  _putenv_s("HTTPS_PROXY", "http://e.example:8080");
  // Windows names its variables without regard to case: the first name asked for finds it.
  EXPECT_EQ(choose_proxy("", "broker.example")->shown(), "http://e.example:8080");
  _putenv_s("HTTPS_PROXY", "");

  ASSERT_TRUE(set_winhttp_proxy(nullptr, nullptr));
  EXPECT_FALSE(system_proxy_setting());
  EXPECT_FALSE(choose_proxy("", "broker.example"));
}

// Started from a console (not by the control manager), the agent runs on the calling thread
// and its status and errors come back unchanged.
TEST(ServiceHost, ARunStartedByHandIsAConsoleRun) {
  int runs = 0;
  EXPECT_EQ(run_under_service_manager([&](bool as_service) {
              EXPECT_FALSE(as_service);
              ++runs;
              return 85;
            }),
            85);
  EXPECT_EQ(runs, 1);
  EXPECT_THROW(
      run_under_service_manager([](bool) -> int { throw std::runtime_error("no config"); }),
      std::runtime_error);
}

}  // namespace
}  // namespace quorvin
