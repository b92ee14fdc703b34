/*
 * Checks how the LLM settings are held, replaced and logged, and what an event summary says. While
 * disabled, the assistant counts events by type itself; once enabled, it answers a fixed text and
 * logs the call it would make. A reload replaces the whole record, and config() hands out one
 * complete record, so a reader on another thread never sees half of a change.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quorvin/agent/llm.hpp"
#include "quorvin/config/config.hpp"
#include "support/log_capture.hpp"

namespace quorvin {
namespace {

using test_support::LogCapture;

TEST(LLMAssist, DefaultsWithoutSettings) {
  LLMAssist assist;
  EXPECT_FALSE(assist.enabled());
  EXPECT_EQ(assist.model(), "claude-haiku-4-5");
  const auto cfg = assist.config();
  EXPECT_EQ(cfg->endpoint, "");
  EXPECT_EQ(cfg->system_prompt, "");
  EXPECT_DOUBLE_EQ(cfg->temperature, 0.2);
  EXPECT_EQ(cfg->max_tokens, 512);
}

// A type is put in upper case before it is counted and sorted. In the last row "b" under
// event_type and "b" under type merge into B=2, and _X follows ZED because the underscore comes
// after the capitals in ASCII.
TEST(SummariseEvents, CountsTypesInCharacterOrder) {
  const std::pair<Json, std::string> table[] = {
      {Json::array({{{"event_type", "update_staged"}}, {{"type", "heartbeat"}}, {{"x", 1}}}),
       "3 events: HEARTBEAT=1, UNKNOWN=1, UPDATE_STAGED=1"},
      {Json::array({{{"event_type", ""}, {"type", "PONG"}}}), "1 events: PONG=1"},
      {Json::array(), "0 events: "},
      // Empty values of every kind fall through to the next member, then to UNKNOWN.
      {Json::array({{{"event_type", nullptr}, {"type", false}},
                    {{"event_type", 0}, {"type", Json::array()}},
                    {{"event_type", Json::object()}}}),
       "3 events: UNKNOWN=3"},
      // event_type wins over type; a number is counted by its text; upper case before lower.
      {Json::array({{{"event_type", "b"}, {"type", "a"}},
                    {{"type", "b"}},
                    {{"type", 42}},
                    {{"type", "Zed"}},
                    {{"type", "_x"}}}),
       "5 events: 42=1, B=2, ZED=1, _X=1"},
  };
  LLMAssist assist;
  for (const auto& [events, summary] : table) {
    EXPECT_EQ(assist.summarise_events(events.get<std::vector<Json>>()), summary) << events.dump();
  }
}

TEST(SummariseEvents, EnabledAnswersTheFixedText) {
  LLMConfig cfg;
  cfg.enabled = true;
  cfg.endpoint = "https://llm.example.test/v1";
  LLMAssist assist(cfg);
  LogCapture capture("DEBUG");
  // Even an empty list gets the fixed text here, where a disabled assistant answers "0 events: ".
  EXPECT_EQ(assist.summarise_events({}), "LLM disabled in this build");
  EXPECT_EQ(assist.summarise_events({Json{{"type", "PONG"}}}), "LLM disabled in this build");
  EXPECT_TRUE(
      capture.has("quorvin.llm DEBUG: summarise_events() would invoke claude-haiku-4-5 via "
                  "https://llm.example.test/v1"));
}

// The endpoint may carry a key in its query, so the reload line says only whether one is set. The
// second reload also brings the default model back: settings are replaced, not merged.
TEST(LLMAssist, ReloadLogsWithoutTheEndpoint) {
  LLMAssist assist;
  LogCapture capture("INFO");
  LLMConfig with;
  with.enabled = true;
  with.model = "model-b";
  with.endpoint = "https://secret-host.test/path?key=abc";
  assist.reload_config(with);
  EXPECT_TRUE(assist.enabled());
  EXPECT_EQ(assist.model(), "model-b");
  LLMConfig without;
  assist.reload_config(without);
  EXPECT_FALSE(assist.enabled());
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "quorvin.llm INFO: LLM config reloaded: enabled=True model=model-b endpoint=<set>",
                "quorvin.llm INFO: LLM config reloaded: enabled=False model=claude-haiku-4-5 "
                "endpoint=<unset>"}));
}

// The two records differ in all four fields compared, so a record mixed from both matches neither
// and is counted.
TEST(LLMAssist, ReadersSeeWholeRecords) {
  LLMConfig a, b;
  a.model = "model-a";
  a.endpoint = "endpoint-a";
  a.max_tokens = 1;
  b.enabled = true;
  b.model = "model-b";
  b.endpoint = "endpoint-b";
  b.max_tokens = 2;
  LLMAssist assist(a);
  std::atomic<bool> stop{false};
  std::atomic<int> mixtures{0};
  std::thread reader([&] {
    while (!stop) {
      // Taken once per round: calling config() for each field could straddle a reload and report a
      // mixture that no record held.
      const auto cfg = assist.config();
      const bool is_a = cfg->model == "model-a" && cfg->endpoint == "endpoint-a" &&
                        cfg->max_tokens == 1 && !cfg->enabled;
      const bool is_b = cfg->model == "model-b" && cfg->endpoint == "endpoint-b" &&
                        cfg->max_tokens == 2 && cfg->enabled;
      if (!is_a && !is_b) ++mixtures;
    }
  });
  // Even rounds load b and odd ones a, so every call changes the record under the reader.
  for (int i = 0; i < 2000; ++i) assist.reload_config(i % 2 ? a : b);
  // Must come before the join, as the reader loops until it sees the flag.
  stop = true;
  reader.join();
  EXPECT_EQ(mixtures, 0);
}

// Every value set here differs from its default, so a setting left uncopied would show.
TEST(LLMConfigFromQuorvinConfig, CopiesTheSixSettings) {
  QuorvinConfig config;
  EXPECT_EQ(llm_config_from_quorvin_config(config).model, "claude-haiku-4-5");
  config.llm_enabled = true;
  config.llm_model = "m";
  config.llm_endpoint = "e";
  config.llm_system_prompt = "p";
  config.llm_temperature = 0.7;
  config.llm_max_tokens = 99;
  const LLMConfig llm = llm_config_from_quorvin_config(config);
  EXPECT_TRUE(llm.enabled);
  EXPECT_EQ(llm.model, "m");
  EXPECT_EQ(llm.endpoint, "e");
  EXPECT_EQ(llm.system_prompt, "p");
  EXPECT_DOUBLE_EQ(llm.temperature, 0.7);
  EXPECT_EQ(llm.max_tokens, 99);
}

}  // namespace
}  // namespace quorvin
