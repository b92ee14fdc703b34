// SHA-256 digests of files, fed to OpenSSL piece by piece.
#include "quorvin/common/sha256.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <string_view>
#include <vector>

#include "quorvin/common/errors.hpp"

namespace quorvin {

namespace {

// A running SHA-256, fed piece by piece.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
      throw RuntimeError("SHA-256 is not available");
    }
  }

  void update(std::string_view piece) {
    if (!piece.empty() && EVP_DigestUpdate(context_.get(), piece.data(), piece.size()) != 1) {
      throw RuntimeError("SHA-256 failed");
    }
  }

  // The digest as 64 lower-case hex digits; the running state is used up.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) {
      throw RuntimeError("SHA-256 failed");
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
      text += digits[digest[i] >> 4];
      text += digits[digest[i] & 0x0f];
    }
    return text;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

}  // namespace

std::string sha256_of(const std::filesystem::path& path, std::size_t chunk_size) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int error = errno ? errno : ENOENT;
    throw FileSystemError(errno_message(error, path.string()), error);
  }
  Sha256 digest;
  std::vector<char> buffer(std::max<std::size_t>(1, chunk_size));
  while (true) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize got = in.gcount();
    if (got > 0) digest.update(std::string_view(buffer.data(), static_cast<size_t>(got)));
    if (in.eof()) break;
    if (!in) {
      const int error = errno ? errno : EIO;
      throw FileSystemError(errno_message(error, path.string()), error);
    }
  }
  return digest.hex();
}

}  // namespace quorvin
