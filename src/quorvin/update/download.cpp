// The streamed, size-bounded HTTPS download of an update artefact.
#include "quorvin/update/download.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "quorvin/common/http.hpp"
#include "quorvin/os/files.hpp"
#include "quorvin/os/new_file.hpp"

namespace quorvin {

namespace {

// The overall bound of an artefact transfer: its size at this rate, plus a fixed allowance.
constexpr std::uint64_t SLOWEST_BYTES_PER_SECOND = 8 * 1024;
constexpr std::chrono::seconds TRANSFER_ALLOWANCE{300};

// Writes a download as it arrives, created new only once the body begins, and never more than
// `limit` bytes: a body that would pass it is refused before the piece is written.
class DownloadFile {
 public:
  DownloadFile(std::filesystem::path path, std::optional<std::uint64_t> limit)
      : path_(std::move(path)), limit_(limit) {}

  void write(std::string_view piece) {
    if (limit_ && piece.size() > *limit_ - written_) {
      throw ArtifactSizeError("body longer than its size_bytes (" + std::to_string(*limit_) + ")");
    }
    open();
    file_->write(piece);
    written_ += piece.size();
  }

  // The body is complete: its size checked, then its bytes flushed to the disk.
  void finish() {
    open();
    if (limit_ && written_ != *limit_) {
      throw ArtifactSizeError("body of " + std::to_string(written_) +
                              " bytes, shorter than its size_bytes (" + std::to_string(*limit_) +
                              ")");
    }
    file_->flush_and_close();
  }

 private:
  void open() {
    if (file_) return;
    // A file left by an earlier attempt goes first; the new one must be this call's own.
    remove_if_present(path_);
    file_.emplace(path_);
  }

  std::filesystem::path path_;
  std::optional<std::uint64_t> limit_;
  std::uint64_t written_ = 0;
  std::optional<NewFile> file_;
};

}  // namespace

void remove_if_present(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove(path, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    throw FileSystemError(errno_message(error.value(), path.string()), error.value());
  }
}

void download_to(const std::string& url, const std::filesystem::path& dest,
                 std::chrono::seconds timeout, const std::function<bool()>& should_stop,
                 std::optional<std::uint64_t> size_bytes) {
  if (dest.has_parent_path()) make_dirs(dest.parent_path());
  HttpOptions options;
  options.headers = {{"User-Agent", UPDATE_USER_AGENT}};
  options.wait_timeout = timeout;
  options.https_only = true;
  options.follow_redirects = true;
  options.should_stop = should_stop;
  if (size_bytes) {
    // A host that trickles the body, each wait short of the time-out, is still cut off.
    options.total_timeout = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
                                *size_bytes / SLOWEST_BYTES_PER_SECOND, std::uint64_t{1} << 30))) +
                            TRANSFER_ALLOWANCE;
  }
  DownloadFile file(dest, size_bytes);
  // Not hashed on the way: apply() reads the file back for the digest that decides.
  const HttpResponse response =
      http_get_streamed(url, options, [&](std::string_view piece) { file.write(piece); });
  if (response.status < 200 || response.status >= 300) throw HttpStatusError(response.status);
  file.finish();
}

}  // namespace quorvin
