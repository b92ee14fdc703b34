// The system's trusted roots on Linux and macOS: OpenSSL's default certificate paths.
#include "quorvin/common/system_roots.hpp"

namespace quorvin {

bool add_system_roots(SSL_CTX* context) { return SSL_CTX_set_default_verify_paths(context) == 1; }

long curl_system_roots_options() { return 0; }

}  // namespace quorvin
