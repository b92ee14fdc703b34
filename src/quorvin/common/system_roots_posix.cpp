// The system's trusted roots on Linux and macOS: OpenSSL's hashed directory or its default paths.
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "quorvin/common/system_roots.hpp"

namespace quorvin {

bool is_hashed_certificate_name(std::string_view name) {
  // <8 hex digits of the subject hash>.<n>, as c_rehash and `openssl rehash` name their links.
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (name.size() < 10 || name[8] != '.') return false;
  const std::string_view hash = name.substr(0, 8), number = name.substr(9);
  return std::all_of(hash.begin(), hash.end(), hex) &&
         std::all_of(number.begin(), number.end(), digit);
}

bool holds_hashed_certificates(const std::filesystem::path& dir) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    if (is_hashed_certificate_name(it->path().filename().string())) return true;
  }
  return false;
}

bool add_system_roots(SSL_CTX* context) {
  // Where the roots sit in a hashed directory, OpenSSL reads a root from it only when a chain
  // needs that one; the bundle file would be parsed whole and held for as long as the context
  // lives (about 0.9 MiB for Debian's 140-odd roots), and the MQTT session's context lives as
  // long as the agent. The same roots either way: the system's tools write both. Whoever
  // points OpenSSL elsewhere through its environment gets its usual default paths.
  const bool redirected = std::getenv(X509_get_default_cert_file_env()) != nullptr ||
                          std::getenv(X509_get_default_cert_dir_env()) != nullptr;
  if (!redirected && holds_hashed_certificates(X509_get_default_cert_dir())) {
    return SSL_CTX_set_default_verify_dir(context) == 1;
  }
  return SSL_CTX_set_default_verify_paths(context) == 1;
}

long curl_system_roots_options() { return 0; }

}  // namespace quorvin
