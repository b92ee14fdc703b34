// The bounded queue of inbound commands for the command thread.
#include "quorvin/mqtt/command_queue.hpp"

#include <iterator>
#include <utility>

namespace quorvin::mqtt {

// One mutex guards all the changing state, and one condition variable carries the wake-ups. A
// command passes from offer() to take(), which marks it in hand until done(); begin_inline() sets
// the same mark without queueing. hold() and release() bracket a pause in which offers still queue
// up. stop() is final and sets the waiting commands aside for take_stranded().
CommandQueue::CommandQueue(std::size_t max_commands, std::size_t max_bytes)
    : max_commands_(max_commands), max_bytes_(max_bytes) {}

CommandQueue::State CommandQueue::state() const {
  std::lock_guard hold(mutex_);
  if (stopped_) return State::Stopped;
  return commands_.empty() && !in_hand_ && !held_ ? State::Idle : State::Busy;
}

CommandQueue::Offer CommandQueue::offer(std::string bytes) {
  Offer offer;
  const std::size_t size = bytes.size();
  {
    std::lock_guard hold(mutex_);
    if (stopped_) return offer;
    offer.waiting = commands_.size();
    offer.waiting_bytes = bytes_;
    // The size test comes first so that the subtraction cannot wrap. With a bound of 100 and 70
    // bytes waiting, 40 more are refused, as 70 > 60.
    if (offer.waiting < max_commands_ && size <= max_bytes_ && bytes_ <= max_bytes_ - size) {
      offer.outcome = Offer::Outcome::Accepted;
      offer.dropped_before = std::exchange(dropped_, 0);
      bytes_ += size;
      commands_.push_back(std::move(bytes));
    } else {
      offer.outcome = Offer::Outcome::Dropped;
      // Three drops in a row report 0, 1 and 2; the next accepted command reports 3.
      offer.dropped_before = dropped_++;
      return offer;
    }
  }
  ready_.notify_all();
  return offer;
}

std::optional<std::string> CommandQueue::take() {
  std::unique_lock hold(mutex_);
  ready_.wait(hold, [&] { return stopped_ || (!held_ && !commands_.empty()); });
  if (stopped_) return std::nullopt;
  std::string bytes = std::move(commands_.front());
  commands_.pop_front();
  bytes_ -= bytes.size();
  in_hand_ = true;
  return bytes;
}

bool CommandQueue::begin_inline() {
  std::lock_guard hold(mutex_);
  if (stopped_ || held_ || in_hand_ || !commands_.empty()) return false;
  in_hand_ = true;
  return true;
}

void CommandQueue::done() {
  {
    std::lock_guard hold(mutex_);
    in_hand_ = false;
  }
  // take() and hold() wait on the same condition, so waking just one waiter could pick the wrong
  // one.
  ready_.notify_all();
}

void CommandQueue::hold() {
  std::unique_lock hold(mutex_);
  held_ = true;
  // With held_ already set, nothing new is taken in hand while this wait frees the mutex for
  // done().
  ready_.wait(hold, [&] { return !in_hand_; });
}

void CommandQueue::release(std::vector<std::string> earlier) {
  {
    std::lock_guard hold(mutex_);
    if (stopped_) return;
    // Counted before the move below empties the strings. The sum may pass max_bytes_; offer() then
    // drops until take() brings it down.
    for (const std::string& bytes : earlier) bytes_ += bytes.size();
    commands_.insert(commands_.begin(), std::make_move_iterator(earlier.begin()),
                     std::make_move_iterator(earlier.end()));
    held_ = false;
  }
  ready_.notify_all();
}

void CommandQueue::stop() {
  {
    std::lock_guard hold(mutex_);
    if (stopped_) return;
    stopped_ = true;
    stranded_.assign(std::make_move_iterator(commands_.begin()),
                     std::make_move_iterator(commands_.end()));
    commands_.clear();
    bytes_ = 0;
  }
  ready_.notify_all();
}

std::vector<std::string> CommandQueue::take_stranded() {
  std::lock_guard hold(mutex_);
  return std::exchange(stranded_, {});
}

}  // namespace quorvin::mqtt
