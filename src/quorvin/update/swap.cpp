// The swap of a staged update into the executable's place, the pending-update record, and its
// resumption at start.
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/logging.hpp"
#include "quorvin/common/sha256.hpp"
#include "quorvin/os/executable.hpp"
#include "quorvin/update/decision.hpp"
#include "quorvin/update/swap.hpp"
#include "quorvin/update/swap_os.hpp"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

Logger logger() { return get_logger("quorvin.service"); }

FileFaultHook& swap_fault_hook() {
  static FileFaultHook hook;
  return hook;
}

// Paths travel as UTF-8 text in the configuration and in messages.
std::string path_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

fs::path path_from_text(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

bool file_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

bool is_sha256_text(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Compares the staged file with the record's "size_bytes" and "sha256". Returns false, having
// checked nothing, when the record holds neither (staged by an older agent). Throws
// StagedUpdateMismatchError with the reason when the file differs, the record's figures are
// unusable, or the file cannot be read. A staged file that is not there at all is left for
// swap_binary to report.
bool verify_staged(const Json& record, const fs::path& staged) {
  const auto size_it = record.find("size_bytes");
  const auto digest_it = record.find("sha256");
  if (size_it == record.end() && digest_it == record.end()) return false;
  const std::optional<std::uint64_t> size_bytes =
      size_it == record.end() ? std::nullopt : size_bytes_of(*size_it);
  if (!size_bytes || digest_it == record.end() || !digest_it->is_string() ||
      !is_sha256_text(digest_it->get<std::string>())) {
    throw StagedUpdateMismatchError(
        "verify failed: the pending update record's size_bytes or "
        "sha256 is missing or unusable");
  }
  const std::uint64_t expected_size = *size_bytes;
  const std::string expected_digest = digest_it->get<std::string>();
  std::error_code error;
  if (fs::status(staged, error).type() == fs::file_type::not_found) return true;
  const std::uintmax_t size = fs::file_size(staged, error);
  if (error) {
    throw StagedUpdateMismatchError("verify failed: " + path_text(staged) + ": " + error.message());
  }
  if (size != expected_size) {
    throw StagedUpdateMismatchError("verify failed: staged file " + path_text(staged) + " is " +
                                    std::to_string(size) + " bytes, expected " +
                                    std::to_string(expected_size));
  }
#ifdef QUORVIN_UPDATE_DIGEST
  std::string digest;
  try {
    digest = sha256_of(staged);
  } catch (const std::exception& failure) {
    throw StagedUpdateMismatchError(std::string("verify failed: ") + failure.what());
  }
  if (digest != expected_digest) {
    throw StagedUpdateMismatchError("verify failed: staged file " + path_text(staged) +
                                    " has SHA-256 " + digest + ", expected " + expected_digest);
  }
#else
  // A build without the network modules has no digest; it never stages an update either.
  throw StagedUpdateMismatchError("verify failed: this build cannot compute a SHA-256");
#endif
  return true;
}

}  // namespace

Json PendingUpdate::to_map() const {
  Json map = Json::object();
  map["version"] = version;
  map["artifact_path"] = artifact_path;
  map["staged_at"] = staged_at;
  map["sha256"] = sha256;
  map["size_bytes"] = size_bytes;
  return map;
}

namespace swap_os {

void fault_point(std::string_view step, const fs::path& path) {
  if (swap_fault_hook()) swap_fault_hook()(step, path);
}

}  // namespace swap_os

void set_swap_fault_hook_for_testing(FileFaultHook hook) { swap_fault_hook() = std::move(hook); }

void swap_binary(const fs::path& staged_path, const fs::path& install_path) {
  std::error_code error;
  if (!fs::is_regular_file(staged_path, error)) {
    throw FileNotFoundError("Staged update not found: " + path_text(staged_path));
  }
  make_dirs(install_path.parent_path());

  fs::path backup = install_path;
  backup += ".bak";
  fs::path aside = install_path;
  aside += ".old";

  if (file_exists(install_path)) {
    swap_os::remove_file(backup);  // a stale backup; failing to delete it is not an error
    try {
      swap_os::keep_backup(install_path, backup);
    } catch (const std::exception& failure) {
      throw RuntimeError("Failed to back up " + path_text(install_path) + ": " + failure.what());
    }
  }

  try {
    swap_os::move_into_place(staged_path, install_path, aside);
  } catch (const std::exception& failure) {
    const std::string why = failure.what();
    // Roll back: put the backup where the executable belongs when that place is now empty
    // (the executable was moved away, or there was none and an earlier backup exists).
    if (!file_exists(install_path) && file_exists(backup)) {
      try {
        swap_os::replace(backup, install_path);
      } catch (const std::exception&) {
        // Nothing more can be done; the failure below says what went wrong first.
      }
    }
    throw RuntimeError("Failed to install new binary to " + path_text(install_path) + ": " + why);
  }
}

void restore_backup(const fs::path& install_path) {
  fs::path backup = install_path;
  backup += ".bak";
  fs::path set_aside = install_path;
  set_aside += ".rejected";
  fs::path aside = install_path;
  aside += ".old";
  if (!file_exists(backup)) throw FileNotFoundError("No backup to restore: " + path_text(backup));
  try {
    swap_os::restore_into_place(backup, install_path, set_aside, aside);
  } catch (const std::exception& failure) {
    const std::string why = failure.what();
    if (!file_exists(install_path) && file_exists(set_aside)) {
      try {
        swap_os::replace(set_aside, install_path);
      } catch (const std::exception&) {
        // Nothing more can be done; the failure below says what went wrong first.
      }
    }
    throw RuntimeError("Failed to restore " + path_text(install_path) + ": " + why);
  }
}

std::optional<std::string> resume_pending_update(QuorvinConfig& config) {
  Json record;
  {
    std::lock_guard hold(config.lock);
    record = config.pending_update;
  }
  if (is_empty_value(record)) return std::nullopt;

  // Each staged update gets one attempt: the record goes, whatever the outcome.
  const auto clear_record = [&config] {
    std::lock_guard hold(config.lock);
    config.pending_update = nullptr;
    config.save();
  };

  const Json* artifact = nullptr;
  if (record.is_object()) {
    const auto it = record.find("artifact_path");
    if (it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      artifact = &*it;
    }
  }
  if (artifact == nullptr) {
    clear_record();
    throw RuntimeError("swap failed: Pending update record has no usable artifact_path");
  }
  const std::string staged = artifact->get<std::string>();
  std::string version = "unknown";
  if (const auto it = record.find("version");
      it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    version = it->get<std::string>();
  }

  logger()->info("Applying pending update {} (staged at {})", version, staged);
  try {
    if (!verify_staged(record, path_from_text(staged))) {
      logger()->warn(
          "Pending update {} has no recorded size and SHA-256 (staged by an older "
          "version): swapping it unchecked",
          version);
    }
  } catch (const StagedUpdateMismatchError& failure) {
    logger()->error("Pending update {} refused: {}", version, failure.what());
    swap_os::remove_file(path_from_text(staged));
    clear_record();
    throw;
  }
  try {
    swap_binary(path_from_text(staged), path_from_text(get_executable_path()));
  } catch (const std::exception& failure) {
    const std::string why = failure.what();
    clear_record();
    throw RuntimeError("swap failed: " + why);
  }
  clear_record();
  logger()->info("Pending update {} applied", version);
  return version;
}

}  // namespace quorvin
