#include <gtest/gtest.h>

#include "quorvin/common/logging.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <regex>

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
  test_support::LogCapture capture("warning");
  get_logger("quorvin.agent")->info("hidden");
  get_logger("quorvin.mqtt")->warn("shown {}", 1);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"quorvin.mqtt WARNING: shown 1"});
}

// A service's records: the same layout in a file, whose size stays bounded.
TEST(Logging, ToAFileInTheSameLayoutWithBoundedSize) {
  test_support::TempDir dir;
  const auto path = dir / "logs" / "quorvin.log";
  setup_logging("INFO");
  log_to_file(path, 400, 1);
  get_logger("quorvin.agent")->debug("below the threshold");
  get_logger("quorvin.agent")->info("to the file {}", 7);
  const std::string first = test_support::slurp(path);
  for (int i = 0; i < 50; ++i) get_logger("quorvin.mqtt")->warn("line {}", i);
  set_log_sink_for_testing(nullptr);  // closes the file
  reset_logging_for_testing();

  EXPECT_TRUE(std::regex_match(
      first,
      std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[quorvin\.agent\] INFO: to the file 7\r?\n)")))
      << first;
  std::uintmax_t total = 0;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "logs")) {
    total += entry.file_size();
    ++files;
  }
  EXPECT_EQ(files, 2);  // quorvin.log and quorvin.1.log
  EXPECT_LE(total, 800u);
  EXPECT_NE(test_support::slurp(path).find("line 49"), std::string::npos);
}

}  // namespace
}  // namespace quorvin
