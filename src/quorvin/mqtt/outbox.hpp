#pragma once
// The messages the agent keeps on disk while the broker cannot take them: its events (command
// results, update and lifecycle events) and, when asked to, its telemetry and discovery reports,
// each with the envelope it was published in, until the broker acknowledges them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quorvin::mqtt {

// The two classes of kept message, bounded apart.
enum class KeptKind { event, report };

// How much the outbox holds. Events are bounded by count and bytes, reports by bytes alone;
// keeping a message beyond a bound drops the oldest of its own class first.
struct OutboxLimits {
  std::size_t max_events = 1000;
  std::size_t max_event_bytes = std::size_t{1} << 20;
  std::size_t max_report_bytes = std::size_t{4096} << 10;
};

struct KeptMessage {
  std::uint64_t id = 0;  // order of keeping; higher is newer
  KeptKind kind = KeptKind::event;
  std::string topic;
  std::string payload;  // the envelope's bytes as first published
};

// One file per message in its own folder (created 0700), each written atomically and durably
// with mode 0600 and removed once delivered, so a kill or a power loss loses nothing kept and at
// worst sends a message twice. Safe to call from any thread.
class Outbox {
 public:
  // Loads what an earlier process kept in `folder` (files that do not parse are removed, with a
  // warning). Creates nothing until the first message is kept. Throws FileSystemError when the
  // folder exists but cannot be read.
  Outbox(std::filesystem::path folder, OutboxLimits limits = {});

  // Keeps a message after every message kept before it. Returns how many of the oldest messages
  // of its class were dropped to make room (the message itself is dropped, and counted, when it
  // alone is larger than its class's bound). Throws FileSystemError when the file cannot be
  // written; nothing is then kept.
  std::size_t keep(KeptKind kind, const std::string& topic, const std::string& payload);

  // The oldest kept message with an id above `after` (0: the oldest of all).
  std::optional<KeptMessage> next(std::uint64_t after = 0) const;

  // Forgets a delivered message (nothing when it is not kept). Never throws: a file that cannot
  // be removed is sent again by a later process.
  void remove(std::uint64_t id);

  // Whether reports are kept at all (they are not, until this says so), and their bound; drops the
  // oldest reports beyond it (all of them when reports are no longer kept) and returns how many.
  std::size_t set_reports(bool keep, std::size_t max_bytes);
  // Whether a message of `kind` is kept now (events always are).
  bool keeps(KeptKind kind) const;

  std::size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  struct Entry {
    KeptKind kind;
    std::string topic;
    std::string payload;
    std::size_t bytes;  // what counts against the bound
  };
  std::size_t drop_oldest_beyond_limits(KeptKind kind);
  std::filesystem::path file_of(std::uint64_t id, KeptKind kind) const;

  const std::filesystem::path folder_;
  OutboxLimits limits_;
  bool keep_reports_ = false;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t last_id_ = 0;
  std::size_t event_bytes_ = 0;
  std::size_t event_count_ = 0;
  std::size_t report_bytes_ = 0;
};

}  // namespace quorvin::mqtt
