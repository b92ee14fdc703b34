// Random bytes from OpenSSL's generator (POSIX systems).
#include <openssl/rand.h>

#include <climits>

#include "quorvin/common/errors.hpp"
#include "quorvin/os/random.hpp"

namespace quorvin {

// Fills the buffer in pieces of at most INT_MAX bytes, because RAND_bytes takes its length as an
// int.
void secure_random_bytes(unsigned char* out, std::size_t size) {
  while (size > 0) {
    const int piece = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    // A throw on a later piece leaves the earlier ones filled.
    if (RAND_bytes(out, piece) != 1) throw RuntimeError("no random bytes available");
    out += piece;
    size -= static_cast<std::size_t>(piece);
  }
}

}  // namespace quorvin
