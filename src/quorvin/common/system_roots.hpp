#pragma once
// The system's trusted root certificates for the agent's TLS clients: OpenSSL's default paths
// on Linux and macOS, the system ROOT certificate store on Windows.
#include <openssl/ssl.h>

#include <filesystem>
#include <string_view>

namespace quorvin {

// Adds the system's trusted roots to the certificate store of `context` (not owned). Returns
// false when they cannot be read; OpenSSL's error queue may then say why. Any thread.
bool add_system_roots(SSL_CTX* context);

// The CURLOPT_SSL_OPTIONS bits that make libcurl trust the system's roots besides its own CA
// settings: none where OpenSSL's default paths are those roots.
long curl_system_roots_options();

// Linux and macOS only, where the roots may sit in OpenSSL's hashed directory:

// Whether `name` is a hashed certificate link as OpenSSL's directory lookup expects it
// ("5ad8a5d6.0"): 8 lower-case hex digits, a dot, a number. Pure.
bool is_hashed_certificate_name(std::string_view name);

// Whether `dir` holds at least one such link; false when it cannot be read. Any thread.
bool holds_hashed_certificates(const std::filesystem::path& dir);

}  // namespace quorvin
