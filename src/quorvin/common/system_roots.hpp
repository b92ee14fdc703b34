#pragma once
// The system's trusted root certificates for the agent's TLS clients: OpenSSL's default paths
// on Linux and macOS, the system ROOT certificate store on Windows.
#include <openssl/ssl.h>

namespace quorvin {

// Adds the system's trusted roots to the certificate store of `context` (not owned). Returns
// false when they cannot be read; OpenSSL's error queue may then say why. Any thread.
bool add_system_roots(SSL_CTX* context);

// The CURLOPT_SSL_OPTIONS bits that make libcurl trust the system's roots besides its own CA
// settings: none where OpenSSL's default paths are those roots.
long curl_system_roots_options();

}  // namespace quorvin
