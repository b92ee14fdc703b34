// The outbox of messages kept while the broker cannot take them: order across processes, the
// bounds of each class, and what it leaves on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quorvin/mqtt/outbox.hpp"
#include "support/temp_dir.hpp"

namespace quorvin::mqtt {
namespace {

using test_support::file_mode;
using test_support::TempDir;

std::vector<std::string> payloads(const Outbox& outbox) {
  std::vector<std::string> found;
  for (auto message = outbox.next(); message; message = outbox.next(message->id)) {
    found.push_back(message->payload);
  }
  return found;
}

// What one process kept, the next finds in the same order, with its topic and class; delivered
// messages are gone for good; a file that does not parse is dropped, not sent.
TEST(Outbox, KeepsOrderAcrossProcessesAndForgetsWhatWasDelivered) {
  TempDir dir;
  const auto folder = dir.path() / "outbox";
  {
    Outbox outbox(folder);
    EXPECT_FALSE(std::filesystem::exists(folder)) << "made before anything was kept";
    outbox.keep(KeptKind::event, "t/event", "one");
    outbox.keep(KeptKind::report, "t/telemetry", "two");
    outbox.keep(KeptKind::event, "t/event", "three");
    outbox.remove(outbox.next()->id);
  }
  if (test_support::has_posix_modes()) {
    EXPECT_EQ(file_mode(folder), 0700u);
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
      EXPECT_EQ(file_mode(item.path()), 0600u) << item.path();
    }
  }
  test_support::spit(folder / "00000000000000000099.event.json", "{not json");
  Outbox later(folder);
  EXPECT_EQ(payloads(later), (std::vector<std::string>{"two", "three"}));
  const auto first = later.next();
  EXPECT_EQ(first->topic, "t/telemetry");
  EXPECT_EQ(first->kind, KeptKind::report);
  EXPECT_FALSE(std::filesystem::exists(folder / "00000000000000000099.event.json"));
  later.keep(KeptKind::event, "t/event", "four");
  EXPECT_EQ(payloads(Outbox(folder)), (std::vector<std::string>{"two", "three", "four"}));
}

// Each class drops its own oldest when a bound is passed (events by count and bytes, reports by
// bytes); a message larger than its whole bound is not kept.
TEST(Outbox, EachClassDropsItsOwnOldestBeyondItsBounds) {
  TempDir dir;
  struct Case {
    const char* name;
    OutboxLimits limits;
    std::vector<std::pair<KeptKind, std::string>> kept;
    std::vector<std::size_t> dropped;  // per keep
    std::vector<std::string> left;
  } cases[] = {
      {"event count",
       {2, 1000, 1000},
       {{KeptKind::event, "a"},
        {KeptKind::report, "r"},
        {KeptKind::event, "b"},
        {KeptKind::event, "c"}},
       {0, 0, 0, 1},
       {"r", "b", "c"}},
      {"event bytes",
       {100, 6, 1000},
       {{KeptKind::event, "aaa"}, {KeptKind::event, "bbb"}, {KeptKind::event, "cccc"}},
       {0, 0, 2},
       {"cccc"}},
      {"report bytes",
       {100, 100, 5},
       {{KeptKind::report, "aa"},
        {KeptKind::event, "e"},
        {KeptKind::report, "bbb"},
        {KeptKind::report, "c"}},
       {0, 0, 0, 1},
       {"e", "bbb", "c"}},
      {"too large alone",
       {100, 100, 2},
       {{KeptKind::report, "a"}, {KeptKind::report, "toolarge"}},
       {0, 1},
       {"a"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    Outbox outbox(dir.path() / std::to_string(n++), c.limits);
    std::vector<std::size_t> dropped;
    for (const auto& [kind, payload] : c.kept) dropped.push_back(outbox.keep(kind, "t", payload));
    EXPECT_EQ(dropped, c.dropped) << c.name;
    EXPECT_EQ(payloads(outbox), c.left) << c.name;
  }
  Outbox outbox(dir.path() / "limit");
  EXPECT_TRUE(outbox.keeps(KeptKind::event));
  EXPECT_FALSE(outbox.keeps(KeptKind::report));
  outbox.set_reports(true, 100);
  EXPECT_TRUE(outbox.keeps(KeptKind::report));
  outbox.keep(KeptKind::report, "t", "aaaa");
  outbox.keep(KeptKind::event, "t", "e");
  outbox.keep(KeptKind::report, "t", "bb");
  EXPECT_EQ(outbox.set_reports(true, 3), 1u);
  EXPECT_EQ(payloads(outbox), (std::vector<std::string>{"e", "bb"}));
  EXPECT_EQ(outbox.set_reports(false, 3), 1u);
  EXPECT_EQ(payloads(outbox), std::vector<std::string>{"e"});
}

}  // namespace
}  // namespace quorvin::mqtt
