#pragma once
// The device's certificate and private key on disk, replaced as a pair: the files named on
// record are a matching pair at every instant a start can see (a start completes or discards
// a switch a crash interrupted).
#include <filesystem>
#include <string>

namespace quorvin::identity {

// The staged names beside the pair: "<cert>.next" and "<key>.next".
std::filesystem::path staged_name(const std::filesystem::path& path);

// Replaces the pair at `cert_path` and `key_path` with `cert_pem` and `key_pem` (mode 0600
// from the first byte). Order: the key staged, then the certificate staged (the commit: a
// staged certificate means a whole staged pair), then the key and the certificate renamed into
// place, each write and rename flushed to disk. A crash before the commit leaves the old pair
// and a staged key that the next complete_pair_switch removes; one after it leaves a switch
// that the next complete_pair_switch finishes. One caller at a time per pair (the caller
// serialises). Throws ValueError when the key does not belong to the certificate (nothing is
// written), FileSystemError when a step fails before the commit (the old pair stays on record)
// or when a rename after it fails twice (the switch stays committed: the next
// complete_pair_switch finishes it); a rename that fails once and then works is no failure.
void install_pair(const std::filesystem::path& cert_path, const std::filesystem::path& key_path,
                  const std::string& cert_pem, const std::string& key_pem);

enum class SwitchOutcome {
  none,       // nothing staged
  completed,  // a committed switch was finished
  discarded,  // an uncommitted (or unusable) staged file was removed
};

// Finishes or discards what an interrupted install_pair left. Called at start before the pair
// is read, and by install_pair itself. Throws FileSystemError when a rename or removal fails.
SwitchOutcome complete_pair_switch(const std::filesystem::path& cert_path,
                                   const std::filesystem::path& key_path);

}  // namespace quorvin::identity
