// The record of handled command ids: it survives a restart, forgets the oldest beyond its
// capacity, starts empty over a damaged file, and a failed write leaves the file as it was.
#include "quorvin/agent/handled_commands.hpp"

#include <gtest/gtest.h>

#include "quorvin/common/errors.hpp"
#include "quorvin/config/paths.hpp"
#include "quorvin/os/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

using test_support::slurp;
using test_support::spit;

class HandledCommandsTest : public ::testing::Test {
 protected:
  test_support::TempDataDir data;  // made by the first add()
};

TEST_F(HandledCommandsTest, KeptAcrossARestartAndTheOldestForgottenBeyondTheCapacity) {
  {
    HandledCommands record(3);
    EXPECT_FALSE(record.contains("c-1"));
    for (const Json& id : {Json("c-1"), Json(7), Json("c-2"), Json("c-1")}) record.add(id);
    EXPECT_TRUE(record.contains("c-1"));
    EXPECT_TRUE(record.contains(7));
    EXPECT_FALSE(record.contains("7"));  // a number and a text are different ids
  }
  EXPECT_EQ(slurp(handled_commands_file()), "{\"command_ids\": [\"c-1\", 7, \"c-2\"]}\n");
  if (test_support::has_posix_modes()) {
    EXPECT_EQ(test_support::file_mode(handled_commands_file()), 0600u);
  }
  HandledCommands again(3);
  EXPECT_TRUE(again.contains("c-2"));
  again.add("c-3");
  EXPECT_FALSE(again.contains("c-1"));
  EXPECT_TRUE(again.contains("c-3"));
  // A smaller capacity keeps the newest.
  HandledCommands smaller(1);
  EXPECT_FALSE(smaller.contains("c-2"));
  EXPECT_TRUE(smaller.contains("c-3"));
}

TEST_F(HandledCommandsTest, ADamagedFileCountsAsEmptyAndIsReplaced) {
  for (const char* text : {"{\"command_ids\": [\"c-1\"", "[]", "{\"command_ids\": 3}"}) {
    SCOPED_TRACE(text);
    test_support::LogCapture log;
    make_dirs(data.path());
    spit(handled_commands_file(), text);
    HandledCommands record;
    EXPECT_FALSE(record.contains("c-1"));
    EXPECT_TRUE(log.contains("quorvin.agent WARNING: Ignoring the record of handled commands "));
    record.add("c-2");
    EXPECT_EQ(slurp(handled_commands_file()), "{\"command_ids\": [\"c-2\"]}\n");
  }
}

TEST_F(HandledCommandsTest, AFailedWriteLeavesTheFileAndKeepsTheIdInMemory) {
  HandledCommands record;
  record.add("c-1");
  set_file_fault_hook_for_testing([](std::string_view step, const std::filesystem::path&) {
    if (step == "rename") throw FileSystemError("power cut", 5);
  });
  EXPECT_THROW(record.add("c-2"), FileSystemError);
  set_file_fault_hook_for_testing(nullptr);
  EXPECT_TRUE(record.contains("c-2"));
  EXPECT_EQ(slurp(handled_commands_file()), "{\"command_ids\": [\"c-1\"]}\n");
  EXPECT_FALSE(HandledCommands().contains("c-2"));
}

}  // namespace
}  // namespace quorvin
