// Random bytes from the Windows system generator.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include "quorvin/os/system_windows.hpp"
// clang-format off
#include <bcrypt.h>
// clang-format on

#include <climits>

#include "quorvin/common/errors.hpp"
#include "quorvin/os/random.hpp"

namespace quorvin {

void secure_random_bytes(unsigned char* out, std::size_t size) {
  while (size > 0) {
    const ULONG piece = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      throw RuntimeError("no random bytes available");
    }
    out += piece;
    size -= piece;
  }
}

}  // namespace quorvin
