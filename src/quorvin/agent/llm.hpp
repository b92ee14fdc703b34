#pragma once
// Settings of the on-device language-model assistant and its summary hook. No inference
// happens here: the hook answers with deterministic text.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorvin/common/json_util.hpp"

namespace quorvin {

struct QuorvinConfig;

struct LLMConfig {
  bool enabled = false;
  std::string model = "claude-haiku-4-5";
  std::string endpoint;
  std::string system_prompt;
  double temperature = 0.2;
  std::int64_t max_tokens = 512;
};

class LLMAssist {
 public:
  // Absent settings mean every default.
  explicit LLMAssist(std::optional<LLMConfig> cfg = std::nullopt);

  // Replaces the settings as a whole (a reader on another thread sees the old or the new
  // record, never a mixture) and logs "LLM config reloaded: enabled=%s model=%s endpoint=%s"
  // with True/False, the model and <set>/<unset> in place of the endpoint.
  void reload_config(const LLMConfig& cfg);

  bool enabled() const;
  std::string model() const;
  // The current settings record; it never changes once handed out.
  std::shared_ptr<const LLMConfig> config() const;

  // Disabled: "<n> events: " and TYPE=count entries sorted by type, joined by ", "; the type
  // of an event is its first non-empty member of event_type and type, as upper-case text,
  // or UNKNOWN. Enabled: "LLM disabled in this build".
  std::string summarise_events(const std::vector<Json>& events) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const LLMConfig> _cfg;
};

// The six llm_ settings of the configuration, read under its lock.
LLMConfig llm_config_from_quorvin_config(const QuorvinConfig& cfg);

}  // namespace quorvin
