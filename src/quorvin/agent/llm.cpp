// The on-device assistant's settings and its summary hook.
#include "quorvin/agent/llm.hpp"

#include <map>

#include "quorvin/common/logging.hpp"
#include "quorvin/config/config.hpp"

namespace quorvin {
namespace {

Logger logger() { return get_logger("quorvin.llm"); }

// Only the bytes a to z change, whatever the locale, so multi-byte UTF-8 characters pass through
// intact.
std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string event_type_of(const Json& event) {
  if (event.is_object()) {
    for (const char* key : {"event_type", "type"}) {
      // The emptiness test comes first because at() throws on an absent key.
      if (!is_empty_member(event, key)) return upper_ascii(text_of(event.at(key)));
    }
  }
  // Events that are not objects end here too, so the counts add up to the number of events.
  return "UNKNOWN";
}

}  // namespace

LLMAssist::LLMAssist(std::optional<LLMConfig> cfg)
    : _cfg(std::make_shared<const LLMConfig>(cfg ? std::move(*cfg) : LLMConfig{})) {}

void LLMAssist::reload_config(const LLMConfig& cfg) {
  logger()->info("LLM config reloaded: enabled={} model={} endpoint={}",
                 cfg.enabled ? "True" : "False", cfg.model,
                 cfg.endpoint.empty() ? "<unset>" : "<set>");
  // Copied before the lock is taken: readers wait only for the pointer swap, and a failed
  // allocation leaves the old settings in force.
  auto fresh = std::make_shared<const LLMConfig>(cfg);
  std::lock_guard hold(mutex_);
  _cfg = std::move(fresh);
}

std::shared_ptr<const LLMConfig> LLMAssist::config() const {
  std::lock_guard hold(mutex_);
  return _cfg;
}

// This and model() each take their own snapshot, so a reload can fall between two calls; config()
// gives both values from one record.
bool LLMAssist::enabled() const { return config()->enabled; }

std::string LLMAssist::model() const { return config()->model; }

std::string LLMAssist::summarise_events(const std::vector<Json>& events) const {
  // One snapshot serves the whole call, even if a reload comes meanwhile.
  const auto cfg = config();
  if (cfg->enabled) {
    logger()->debug("summarise_events() would invoke {} via {}", cfg->model, cfg->endpoint);
    return "LLM disabled in this build";
  }
  std::map<std::string, std::size_t> counts;  // byte order is code-point order for UTF-8
  // A new type starts at zero. Types "usb" and "USB" plus a bare number give "3 events: UNKNOWN=1,
  // USB=2"; no events give "0 events: ".
  for (const Json& event : events) ++counts[event_type_of(event)];
  std::string summary = std::to_string(events.size()) + " events: ";
  bool first = true;
  for (const auto& [type, count] : counts) {
    if (!first) summary += ", ";
    first = false;
    summary += type + "=" + std::to_string(count);
  }
  return summary;
}

LLMConfig llm_config_from_quorvin_config(const QuorvinConfig& cfg) {
  std::lock_guard hold(cfg.lock);
  LLMConfig llm;
  llm.enabled = cfg.llm_enabled;
  llm.model = cfg.llm_model;
  llm.endpoint = cfg.llm_endpoint;
  llm.system_prompt = cfg.llm_system_prompt;
  llm.temperature = cfg.llm_temperature;
  llm.max_tokens = cfg.llm_max_tokens;
  return llm;
}

}  // namespace quorvin
