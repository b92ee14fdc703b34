// The record of recently handled command ids: {"command_ids": [oldest, ..., newest]}, read and
// written here only.
#include "quorvin/agent/handled_commands.hpp"

#include <algorithm>
#include <exception>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/logging.hpp"
#include "quorvin/config/paths.hpp"
#include "quorvin/os/files.hpp"

namespace quorvin {

// Loads the ids of earlier runs. A capacity of 0 is raised to 1, so the latest command is
// remembered. A missing file is a normal first start; an unreadable one gives a warning and an
// empty record.
HandledCommands::HandledCommands(std::size_t capacity)
    : capacity_(std::max<std::size_t>(1, capacity)) {
  try {
    const Json record = parse_json(read_file(handled_commands_file()));
    const auto ids = record.find("command_ids");
    if (!record.is_object() || ids == record.end() || !ids->is_array()) {
      throw ValueError("not a record of command ids");
    }
    // The file runs from oldest to newest, so trimming at the front keeps the latest: with
    // capacity 3, ids 1 to 5 leave 3, 4, 5.
    for (const Json& id : *ids) ids_.push_back(id);
    while (ids_.size() > capacity_) ids_.pop_front();
  } catch (const FileNotFoundError&) {
  } catch (const std::exception& error) {
    ids_.clear();
    get_logger("quorvin.agent")
        ->warn("Ignoring the record of handled commands {}: {}", handled_commands_file().string(),
               error.what());
  }
}

// Compares as JSON values, so the number 7 and the text "7" are different ids.
bool HandledCommands::contains(const Json& command_id) const {
  std::lock_guard hold(mutex_);
  return std::find(ids_.begin(), ids_.end(), command_id) != ids_.end();
}

// A known id keeps its place, but the file is written again even so. If the write throws, the id
// stays in memory and contains() still finds it until the process ends.
void HandledCommands::add(const Json& command_id) {
  std::lock_guard hold(mutex_);
  if (std::find(ids_.begin(), ids_.end(), command_id) == ids_.end()) {
    ids_.push_back(command_id);
    while (ids_.size() > capacity_) ids_.pop_front();
  }
  Json record = Json::object();
  record["command_ids"] = Json::array();
  for (const Json& id : ids_) record["command_ids"].push_back(id);
  make_data_dir();
  write_file_atomic(handled_commands_file(), to_wire_json(record) + "\n", 0600);
}

}  // namespace quorvin
