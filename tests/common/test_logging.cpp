#include <gtest/gtest.h>

#include "quorvin/common/logging.hpp"
#include "support/log_capture.hpp"

namespace quorvin {
namespace {

TEST(LevelFromName, FollowsTheTable) {
  using L = spdlog::level::level_enum;
  const std::pair<const char*, L> table[] = {
      {"DEBUG", L::debug},       {"debug", L::debug},    {"INFO", L::info},
      {"Warning", L::warn},      {"WARN", L::warn},      {"error", L::err},
      {"CRITICAL", L::critical}, {"fatal", L::critical}, {"NOTSET", L::trace},
      {"verbose", L::info},      {"", L::info}};
  for (const auto& [name, level] : table) EXPECT_EQ(level_from_name(name), level) << name;
}

TEST(Logging, ThresholdAppliesToEveryLogger) {
  testing::LogCapture capture("warning");
  get_logger("quorvin.agent")->info("hidden");
  get_logger("quorvin.mqtt")->warn("shown {}", 1);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"quorvin.mqtt WARNING: shown 1"});
}

}  // namespace
}  // namespace quorvin
