#pragma once
// The ids of the commands the agent handled lately, kept in a small file in the data folder, so
// that a command the broker delivers again (a session that is not clean, a cluster's queue that
// hands a message out twice) runs once, across restarts too.
#include <cstddef>
#include <deque>
#include <mutex>

#include "quorvin/common/json_util.hpp"

namespace quorvin {

class HandledCommands {
 public:
  // How many ids the record keeps; the oldest beyond that is forgotten.
  static constexpr std::size_t CAPACITY = 512;

  // Reads the record, handled_commands_file() in the data folder. A missing file is an empty
  // record; one that cannot be read or is not a record is logged and counts as empty (the next
  // add() replaces it). Never throws beyond allocation.
  explicit HandledCommands(std::size_t capacity = CAPACITY);

  // True when `command_id` (any JSON value, compared as such) is in the record. Any thread.
  bool contains(const Json& command_id) const;

  // Adds `command_id` (kept at most once) and replaces the file atomically and durably before
  // returning, making the data folder first when it is missing. The id stays in the record in
  // memory even when the write fails; throws FileSystemError then. Any thread; adds are serialised.
  void add(const Json& command_id);

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<Json> ids_;  // oldest first
};

}  // namespace quorvin
