// macOS: the platform UUID comes from ioreg, run by fingerprint.cpp; no system call here.
#include "quorvin/identity/fingerprint_os.hpp"

namespace quorvin::identity::fingerprint_os {

Fingerprint native_components() { return {}; }

}  // namespace quorvin::identity::fingerprint_os
