// The bookkeeping of the MQTT session's publishes that await the broker's acknowledgement.
#include "quorvin/mqtt/acknowledgements.hpp"

namespace quorvin::mqtt {

std::uint64_t Acknowledgements::track(const std::function<int()>& send) {
  std::lock_guard hold(mutex_);
  const int mid = send();
  if (mid < 0) return 0;
  const std::uint64_t ticket = ++last_ticket_;
  // An id may already hold an older ticket, so the new one queues behind it.
  by_id_[mid].push_back(ticket);
  pending_.insert(ticket);
  return ticket;
}

bool Acknowledgements::acknowledge(int mid) {
  {
    std::lock_guard hold(mutex_);
    const auto found = by_id_.find(mid);
    if (found == by_id_.end()) return false;
    pending_.erase(found->second.front());
    found->second.pop_front();
    // Dropping the emptied queue keeps every entry in the map non-empty, which the front() call
    // above relies on.
    if (found->second.empty()) by_id_.erase(found);
  }
  // Notified after the lock is released, so woken waiters need not block on it.
  changed_.notify_all();
  return true;
}

bool Acknowledgements::wait_acknowledged(std::uint64_t ticket,
                                         std::chrono::milliseconds timeout) const {
  std::unique_lock hold(mutex_);
  // A ticket that was never given is not in `pending_` either, and would otherwise pass for an
  // acknowledged one.
  if (ticket == 0 || ticket > last_ticket_) return false;
  return changed_.wait_for(hold, timeout, [&] { return pending_.count(ticket) == 0; });
}

bool Acknowledgements::wait_all(std::chrono::steady_clock::time_point deadline,
                                const std::function<bool()>& give_up) const {
  std::unique_lock hold(mutex_);
  changed_.wait_until(hold, deadline, [&] { return pending_.empty() || give_up(); });
  // Asked again because the wait also ends on the deadline or `give_up`.
  return pending_.empty();
}

// Taking the lock, even briefly, means a waiter that has just had false from `give_up` is already
// asleep before the notification, so it cannot miss it.
void Acknowledgements::wake() {
  { std::lock_guard hold(mutex_); }
  changed_.notify_all();
}

std::size_t Acknowledgements::outstanding() const {
  std::lock_guard hold(mutex_);
  return pending_.size();
}

}  // namespace quorvin::mqtt
