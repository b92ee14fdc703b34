// The bounded queue between the MQTT network thread and the command thread, without a broker:
// its bounds by number and by bytes, drop counting, order, the idle check of the PING fast path,
// the stop, and the hold and carry-over of a session's hand-over to its successor.
#include "quorvin/mqtt/command_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace quorvin::mqtt {
namespace {

using namespace std::chrono_literals;
using Outcome = CommandQueue::Offer::Outcome;
using State = CommandQueue::State;

constexpr Outcome A = Outcome::Accepted;
constexpr Outcome D = Outcome::Dropped;

// One bound case: the sizes offered in turn to an empty queue nobody takes from, and what
// becomes of each.
struct BoundCase {
  const char* name;
  std::size_t max_commands, max_bytes;
  std::vector<std::size_t> sizes;
  std::vector<Outcome> outcomes;
};

TEST(CommandQueue, BoundsByNumberAndByBytes) {
  constexpr std::size_t kMany = 1000;
  const BoundCase cases[] = {
      {"number", 2, kMany, {1, 1, 1}, {A, A, D}},
      {"empty commands count by number", 1, kMany, {0, 0}, {A, D}},
      {"bytes, exactly full", 10, 10, {4, 6, 1, 0}, {A, A, D, A}},
      {"bytes, a smaller one still fits", 10, 10, {4, 7, 6}, {A, D, A}},
      {"one command beyond the bytes with nothing waiting", 10, 5, {6, 5}, {D, A}},
      {"no room at all", 0, kMany, {1}, {D}},
      {"no bytes at all", 10, 0, {1, 0}, {D, A}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandQueue queue(c.max_commands, c.max_bytes);
    std::size_t waiting = 0, waiting_bytes = 0;
    for (std::size_t k = 0; k < c.sizes.size(); ++k) {
      SCOPED_TRACE(k);
      const auto offer = queue.offer(std::string(c.sizes[k], 'x'));
      EXPECT_EQ(offer.outcome, c.outcomes[k]);
      EXPECT_EQ(offer.waiting, waiting);
      EXPECT_EQ(offer.waiting_bytes, waiting_bytes);
      if (offer.outcome == A) {
        ++waiting;
        waiting_bytes += c.sizes[k];
      }
    }
  }
}

TEST(CommandQueue, TheCommandInHandDoesNotCountAgainstTheBounds) {
  CommandQueue queue(1, 10);
  ASSERT_EQ(queue.offer(std::string(10, 'a')).outcome, A);
  ASSERT_EQ(queue.take(), std::string(10, 'a'));
  const auto second = queue.offer(std::string(10, 'b'));
  EXPECT_EQ(second.outcome, A);
  EXPECT_EQ(second.waiting, 0u);
  EXPECT_EQ(second.waiting_bytes, 0u);
  const auto third = queue.offer("c");
  EXPECT_EQ(third.outcome, D);
  EXPECT_EQ(third.waiting, 1u);
  EXPECT_EQ(third.waiting_bytes, 10u);
}

TEST(CommandQueue, DropsAreCountedPerRunAndReportedByTheNextAcceptedCommand) {
  CommandQueue queue(1, 100);
  ASSERT_EQ(queue.offer("first").outcome, A);
  for (std::size_t k = 0; k < 3; ++k) {
    const auto offer = queue.offer("dropped");
    EXPECT_EQ(offer.outcome, D);
    EXPECT_EQ(offer.dropped_before, k);  // 0 marks the first drop of a run
  }
  ASSERT_EQ(queue.take(), "first");
  const auto again = queue.offer("again");
  EXPECT_EQ(again.outcome, A);
  EXPECT_EQ(again.dropped_before, 3u);
  // A new run starts from nothing.
  EXPECT_EQ(queue.offer("dropped").dropped_before, 0u);
  queue.done();
  ASSERT_EQ(queue.take(), "again");
  EXPECT_EQ(queue.offer("next").dropped_before, 1u);
  EXPECT_EQ(queue.offer("next").dropped_before, 0u);
}

TEST(CommandQueue, TakesInArrivalOrderAndFreesBytesAsItTakes) {
  CommandQueue queue(10, 6);
  for (const char* bytes : {"ab", "cd", "ef"}) ASSERT_EQ(queue.offer(bytes).outcome, A);
  EXPECT_EQ(queue.offer("g").outcome, D);
  EXPECT_EQ(queue.take(), "ab");
  queue.done();
  EXPECT_EQ(queue.offer("gh").outcome, A);
  std::vector<std::string> taken;
  for (int k = 0; k < 3; ++k) {
    taken.push_back(*queue.take());
    queue.done();
  }
  EXPECT_EQ(taken, (std::vector<std::string>{"cd", "ef", "gh"}));
}

TEST(CommandQueue, IdleOnlyWithNothingWaitingAndNothingInHand) {
  CommandQueue queue(10, 100);
  EXPECT_EQ(queue.state(), State::Idle);
  queue.offer("a");
  EXPECT_EQ(queue.state(), State::Busy);
  ASSERT_EQ(queue.take(), "a");
  EXPECT_EQ(queue.state(), State::Busy);  // nothing waits, but "a" is in hand
  queue.done();
  EXPECT_EQ(queue.state(), State::Idle);
  queue.done();  // without a command in hand: nothing happens
  EXPECT_EQ(queue.state(), State::Idle);
  // A dropped command leaves the queue as it was.
  CommandQueue full(0, 100);
  EXPECT_EQ(full.offer("x").outcome, D);
  EXPECT_EQ(full.state(), State::Idle);
}

TEST(CommandQueue, StopDropsWhatWaitsAndRefusesTheRest) {
  CommandQueue queue(10, 100);
  queue.offer("a");
  queue.offer("b");
  ASSERT_EQ(queue.take(), "a");
  queue.stop();
  EXPECT_EQ(queue.state(), State::Stopped);  // even with "a" still in hand
  const auto late = queue.offer("c");
  EXPECT_EQ(late.outcome, Outcome::Stopped);
  EXPECT_EQ(late.dropped_before, 0u);
  queue.done();
  EXPECT_EQ(queue.take(), std::nullopt);  // "b" was dropped
  EXPECT_EQ(queue.state(), State::Stopped);
  queue.stop();  // a second time changes nothing
  EXPECT_EQ(queue.take(), std::nullopt);
  EXPECT_EQ(queue.take_stranded(), std::vector<std::string>{"b"});
  EXPECT_TRUE(queue.take_stranded().empty());
}

// A hand-over: the retiring queue finishes its command in hand and hands out nothing more; what
// it took meanwhile goes, in order, ahead of what the successor's held queue took.
TEST(CommandQueue, HoldFinishesTheCommandInHandAndCarriesTheRestOver) {
  CommandQueue current(10, 100), successor(10, 100);
  current.offer("a");
  ASSERT_EQ(current.take(), "a");
  current.offer("b");
  auto held = std::async(std::launch::async, [&] { current.hold(); });
  EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout);  // "a" is still in hand
  current.done();
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  auto consumer = std::async(std::launch::async, [&] { return current.take(); });
  EXPECT_EQ(current.offer("c").outcome, A);
  EXPECT_EQ(consumer.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(current.begin_inline());  // a PING goes to the queue too

  successor.hold();
  EXPECT_EQ(successor.state(), State::Busy);
  EXPECT_FALSE(successor.begin_inline());
  successor.offer("d");
  current.stop();
  ASSERT_EQ(consumer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(consumer.get(), std::nullopt);
  successor.release(current.take_stranded());
  for (const char* expected : {"b", "c", "d"}) {
    EXPECT_EQ(successor.take(), expected);
    successor.done();
  }
  EXPECT_EQ(successor.state(), State::Idle);
  EXPECT_TRUE(successor.begin_inline());
  EXPECT_EQ(successor.state(), State::Busy);
  successor.done();
}

TEST(CommandQueue, AWaitingConsumerWakesForACommandAndForTheStop) {
  CommandQueue queue(10, 100);
  auto first = std::async(std::launch::async, [&] { return queue.take(); });
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
  queue.offer("a");
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get(), "a");
  queue.done();

  auto second = std::async(std::launch::async, [&] { return queue.take(); });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  queue.stop();
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.get(), std::nullopt);
}

}  // namespace
}  // namespace quorvin::mqtt
