// Checks of the Windows agent's network side and process life that only a Windows build can
// make: trusted roots from the system ROOT store, and a run started by hand rather than by the
// service control manager.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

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
