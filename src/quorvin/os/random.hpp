#pragma once
// Random bytes from the system's cryptographic generator.
#include <cstddef>

namespace quorvin {

// Fills `size` bytes at `out`. Throws RuntimeError when the generator fails.
void secure_random_bytes(unsigned char* out, std::size_t size);

}  // namespace quorvin
