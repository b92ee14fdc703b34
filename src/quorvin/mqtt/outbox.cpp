// The on-disk outbox: one JSON file per kept message, named by its order and class
// ("00000000000000000042.event.json"), holding the topic and the envelope's bytes.
#include "quorvin/mqtt/outbox.hpp"

#include <charconv>
#include <system_error>
#include <utility>
#include <vector>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/json_util.hpp"
#include "quorvin/common/logging.hpp"
#include "quorvin/os/files.hpp"

namespace quorvin::mqtt {
namespace {

// Keeps messages in memory and on disk side by side: a map ordered by id serves reads, and a file
// per entry lets the constructor rebuild that map in a later process. Both classes draw ids from
// one sequence, so walking with next() and the last id seen gives the order of keeping across
// classes. The map, the byte and count totals and the limits change together under one mutex, and
// each path that adds entries or lowers a bound ends in drop_oldest_beyond_limits().
constexpr std::string_view EVENT_SUFFIX = ".event.json";
constexpr std::string_view REPORT_SUFFIX = ".report.json";

Logger log() { return get_logger("quorvin.mqtt"); }

std::string_view suffix_of(KeptKind kind) {
  return kind == KeptKind::event ? EVENT_SUFFIX : REPORT_SUFFIX;
}

// The id and class a file name gives, or nothing for a name that is not a kept message's.
std::optional<std::pair<std::uint64_t, KeptKind>> parse_name(const std::string& name) {
  for (const auto kind : {KeptKind::event, KeptKind::report}) {
    const auto suffix = suffix_of(kind);
    // The name must be longer than the suffix, so at least one character is left to read as the
    // id.
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const auto digits = std::string_view(name).substr(0, name.size() - suffix.size());
    std::uint64_t id = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // The whole rest must be digits that fit 64 bits: "00000000000000000042" gives 42, while "42x"
    // stops early and is rejected. Zero is no id, because next(0) means "from the start" and would
    // skip it.
    if (error != std::errc{} || end != digits.data() + digits.size() || id == 0)
      return std::nullopt;
    return std::pair{id, kind};
  }
  return std::nullopt;
}

// The payload goes in as a JSON string, not as a nested object, so reading it back gives the
// envelope's text itself instead of a new serialization of it.
std::string record_of(const std::string& topic, const std::string& payload) {
  Json record = Json::object();
  record["topic"] = topic;
  record["payload"] = payload;
  return record.dump();
}

}  // namespace

Outbox::Outbox(std::filesystem::path folder, OutboxLimits limits)
    : folder_(std::move(folder)), limits_(limits) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder_, error)) return;
  std::vector<std::filesystem::path> unreadable;
  // Read with error codes: a folder that cannot be listed is the FileSystemError promised.
  const std::filesystem::directory_iterator end;
  for (std::filesystem::directory_iterator next(folder_, error); !error && next != end;
       next.increment(error)) {
    const std::filesystem::directory_entry& item = *next;
    const auto name = item.path().filename().string();
    const auto parsed = parse_name(name);
    if (!parsed) {
      // A temporary file a kill left behind, or something else: not a kept message.
      if (name.find(".tmp") != std::string::npos) unreadable.push_back(item.path());
      continue;
    }
    try {
      const Json record = Json::parse(read_file(item.path()));
      // A missing or wrongly typed member throws here, before the totals are touched, so a
      // rejected file leaves no bytes counted.
      Entry entry{parsed->second, record.at("topic").get<std::string>(),
                  record.at("payload").get<std::string>(), 0};
      entry.bytes = entry.payload.size();
      if (entry.kind == KeptKind::event) {
        event_bytes_ += entry.bytes;
        ++event_count_;
      } else {
        report_bytes_ += entry.bytes;
      }
      // New ids must continue above the highest one loaded, or a new message would sort before
      // older ones or collide with their files.
      if (parsed->first > last_id_) last_id_ = parsed->first;
      entries_.emplace(parsed->first, std::move(entry));
    } catch (const std::exception& failure) {
      log()->warn("Dropping an unreadable kept message {}: {}", name, failure.what());
      unreadable.push_back(item.path());
    }
  }
  if (error) throw FileSystemError(errno_message(error.value(), folder_.string()), error.value());
  for (const auto& path : unreadable) std::filesystem::remove(path, error);
  // Bounds may have shrunk since the messages were kept.
  const auto dropped =
      drop_oldest_beyond_limits(KeptKind::event) + drop_oldest_beyond_limits(KeptKind::report);
  if (dropped > 0)
    log()->warn("Offline queue: dropped {} oldest message(s) beyond its bounds", dropped);
}

// Pads to 20 digits, the width of the largest 64-bit number, so that names sort as the ids do: 42
// gets 18 zeros in front.
std::filesystem::path Outbox::file_of(std::uint64_t id, KeptKind kind) const {
  std::string digits = std::to_string(id);
  digits.insert(0, 20 - std::min<std::size_t>(20, digits.size()), '0');
  return folder_ / (digits + std::string(suffix_of(kind)));
}

std::size_t Outbox::keep(KeptKind kind, const std::string& topic, const std::string& payload) {
  std::lock_guard hold(mutex_);
  const std::size_t bound =
      kind == KeptKind::event ? limits_.max_event_bytes : limits_.max_report_bytes;
  // Turned away before the disk is touched and before older messages are dropped for something
  // that could not fit anyway.
  if (payload.size() > bound || (kind == KeptKind::event && limits_.max_events == 0)) return 1;
  make_dirs(folder_, 0700);
  const std::uint64_t id = last_id_ + 1;
  // The file comes first: if writing throws, the id, the map and the totals are as before and the
  // next message takes the same id.
  write_file_atomic(file_of(id, kind), record_of(topic, payload), 0600);
  last_id_ = id;
  entries_.emplace(id, Entry{kind, topic, payload, payload.size()});
  if (kind == KeptKind::event) {
    event_bytes_ += payload.size();
    ++event_count_;
  } else {
    report_bytes_ += payload.size();
  }
  // The new message has the highest id and fits the bound alone, so only older ones go. With a
  // bound of 100 bytes and 40 and 50 held, keeping 30 makes 120; dropping the 40 leaves 80 and
  // returns 1.
  return drop_oldest_beyond_limits(kind);
}

// Walks from the lowest id, stepping over the other class, until the class is within its bounds.
// Callers hold mutex_, except the constructor, where no other thread can know the object yet.
std::size_t Outbox::drop_oldest_beyond_limits(KeptKind kind) {
  const auto over = [&] {
    return kind == KeptKind::event
               ? (event_count_ > limits_.max_events || event_bytes_ > limits_.max_event_bytes)
               : report_bytes_ > limits_.max_report_bytes;
  };
  std::size_t dropped = 0;
  for (auto it = entries_.begin(); it != entries_.end() && over();) {
    if (it->second.kind != kind) {
      ++it;
      continue;
    }
    std::error_code error;
    std::filesystem::remove(file_of(it->first, kind), error);
    if (kind == KeptKind::event) {
      event_bytes_ -= it->second.bytes;
      --event_count_;
    } else {
      report_bytes_ -= it->second.bytes;
    }
    it = entries_.erase(it);
    ++dropped;
  }
  return dropped;
}

// Returns a copy, so the caller can publish it without the lock and even after the entry is
// removed. With ids 3, 7 and 9 held, next(3) gives 7 and next(9) gives nothing.
std::optional<KeptMessage> Outbox::next(std::uint64_t after) const {
  std::lock_guard hold(mutex_);
  const auto it = entries_.upper_bound(after);
  if (it == entries_.end()) return std::nullopt;
  return KeptMessage{it->first, it->second.kind, it->second.topic, it->second.payload};
}

void Outbox::remove(std::uint64_t id) {
  std::lock_guard hold(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  std::error_code error;
  std::filesystem::remove(file_of(id, it->second.kind), error);
  if (error) log()->warn("Could not remove a delivered kept message: {}", error.message());
  if (it->second.kind == KeptKind::event) {
    event_bytes_ -= it->second.bytes;
    --event_count_;
  } else {
    report_bytes_ -= it->second.bytes;
  }
  entries_.erase(it);
}

std::size_t Outbox::set_reports(bool keep, std::size_t max_bytes) {
  std::lock_guard hold(mutex_);
  keep_reports_ = keep;
  // A bound of 0 makes the drop below run while any report bytes remain, and makes keep() turn
  // away later reports that are not empty.
  limits_.max_report_bytes = keep ? max_bytes : 0;
  return drop_oldest_beyond_limits(KeptKind::report);
}

bool Outbox::keeps(KeptKind kind) const {
  std::lock_guard hold(mutex_);
  return kind == KeptKind::event || keep_reports_;
}

std::size_t Outbox::size() const {
  std::lock_guard hold(mutex_);
  return entries_.size();
}

}  // namespace quorvin::mqtt
