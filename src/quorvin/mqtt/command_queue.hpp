#pragma once
// The bounded queue of inbound commands between the MQTT network thread, which offers them,
// and the command thread, which handles them one at a time. Internal to the mqtt module.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvin::mqtt {

// Commands waiting for the command thread, as their message bytes, in arrival order. The
// broker's flow control ends at the network thread, which takes every message it receives, so
// without a bound a platform that sends faster than commands are handled would grow this queue
// until memory runs out: a command that would take the waiting commands beyond either bound
// (their number, their bytes) is dropped and counted instead. The command in hand does not
// count against either bound. Every member is safe to call from any thread.
class CommandQueue {
 public:
  // What the network thread finds when a message arrives.
  enum class State {
    Idle,     // nothing waits, no command is in hand and the queue is not held
    Busy,     // a command waits or is in hand, or the queue is held
    Stopped,  // stop() ran: nothing more is taken
  };

  // What became of an offered command, with what the session's log lines need.
  struct Offer {
    enum class Outcome { Accepted, Dropped, Stopped };
    Outcome outcome = Outcome::Stopped;
    std::size_t waiting = 0;        // commands waiting before the offer
    std::size_t waiting_bytes = 0;  // their bytes
    // Accepted: how many commands were dropped since the queue last took one (the count starts
    // again). Dropped: how many before this one in the same run of drops (0 for the first).
    std::size_t dropped_before = 0;
  };

  // Takes at most `max_commands` waiting commands and `max_bytes` bytes of them.
  CommandQueue(std::size_t max_commands, std::size_t max_bytes);
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // What a message arriving now would find (see State).
  State state() const;

  // Queues the command when both bounds leave room for it and wakes the consumer; counts it as
  // dropped otherwise. Once stopped, takes and counts nothing. Never blocks beyond the lock.
  Offer offer(std::string bytes);

  // The consumer (one thread): waits for the oldest waiting command and takes it in hand;
  // nothing once stopped, including while waiting.
  std::optional<std::string> take();
  // The network thread, for a command it handles itself: takes it in hand and returns true
  // when the queue is idle (see State), false otherwise (it must then be offered like any other).
  bool begin_inline();
  // The consumer is done with the command in hand (nothing happens without one).
  void done();

  // Holds the queue: offers are still taken, take() hands out nothing and state() says Busy.
  // Returns once no command is in hand (the one in hand is finished first). Not on the
  // consumer's thread, nor on one the command in hand waits for.
  void hold();
  // Puts `earlier` (in their order) ahead of the waiting commands, outside the bounds (they were
  // taken within another queue's), and ends the hold. Only after hold(); nothing once stopped.
  void release(std::vector<std::string> earlier);

  // Refuses later offers and wakes a consumer waiting in take(); the waiting commands are no
  // longer handed out but kept for take_stranded(). The command in hand, if any, stays in hand
  // until done(). Later calls do nothing more.
  void stop();
  // After stop(): the commands that were waiting, in arrival order (once; empty afterwards).
  std::vector<std::string> take_stranded();

 private:
  const std::size_t max_commands_;
  const std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> commands_;
  std::size_t bytes_ = 0;              // of the waiting commands
  std::size_t dropped_ = 0;            // commands dropped since the queue last took one
  std::vector<std::string> stranded_;  // what stop() found waiting
  bool in_hand_ = false;
  bool held_ = false;
  bool stopped_ = false;
};

}  // namespace quorvin::mqtt
