#pragma once
// The streamed, size-bounded HTTPS download of an update artefact, and its errors.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "quorvin/common/errors.hpp"

namespace quorvin {

// The User-Agent of every request of the update machinery.
inline constexpr const char* UPDATE_USER_AGENT = "quorvin-updater/1";

// A final HTTP status outside 200 to 299.
class HttpStatusError : public RuntimeError {
 public:
  explicit HttpStatusError(long status)
      : RuntimeError("HTTP status " + std::to_string(status)), status_(status) {}
  long status() const { return status_; }

 private:
  long status_;
};

// An artefact body longer or shorter than the manifest's `size_bytes`: refused as soon as it
// passes that size, or at its end when it falls short.
class ArtifactSizeError : public UpdaterError {
 public:
  explicit ArtifactSizeError(const std::string& message) : UpdaterError(message) {}
};

// Stores the body at an https `url` in `dest` (its folder created as needed), streamed in
// pieces of at most 64 KiB; `timeout` bounds the connection and each wait for data. Once the
// body begins, a file left at `dest` is removed and `dest` created new (NewFile: never written
// through a name someone else placed there); at the end the file is flushed to the disk and
// closed. With `size_bytes`, a longer body is refused before its excess is written and a
// shorter one at its end (ArtifactSizeError; a partial `dest` remains), and the whole transfer
// is bounded to the time `size_bytes` takes at 8 KiB/s plus 5 minutes. Throws HttpError (no
// answer: connection, TLS, refused scheme or redirect), HttpTransferError (answer broke off or
// stalled, or overran its overall bound; a partial `dest` may remain), HttpStatusError (before
// `dest` is touched), FileSystemError, HttpCancelledError (when `should_stop` answers true;
// asked every 100 ms). The digest is left to the caller (sha256_of the file, common/sha256.hpp).
void download_to(const std::string& url, const std::filesystem::path& dest,
                 std::chrono::seconds timeout = std::chrono::seconds(300),
                 const std::function<bool()>& should_stop = {},
                 std::optional<std::uint64_t> size_bytes = std::nullopt);

// Removes the file at `path` when there is one. Throws FileSystemError for any failure other
// than its absence.
void remove_if_present(const std::filesystem::path& path);

}  // namespace quorvin
