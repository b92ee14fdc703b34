#pragma once
// SHA-256 digests of files, as 64 lower-case hex digits (OpenSSL; network builds only).
#include <cstddef>
#include <filesystem>
#include <string>

namespace quorvin {

// SHA-256 of a file's bytes as 64 lower-case hex digits, read in pieces of `chunk_size`.
// Throws FileSystemError. Any thread.
std::string sha256_of(const std::filesystem::path& path, std::size_t chunk_size = 65536);

}  // namespace quorvin
