#pragma once
// Which QoS 1 publishes of the MQTT session the broker has yet to acknowledge. Internal to the
// mqtt module.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>

namespace quorvin::mqtt {

// The session's publishes awaiting the broker's acknowledgement, across every connection of the
// session. Each publish gets a ticket that never repeats. The client library's message id does
// not identify a publish for long: it wraps after 65535, and a message the broker had not
// acknowledged when a connection ended keeps its id and is sent again on the next connection.
// So the tickets are kept under their message id in publish order, and an acknowledgement of
// an id settles the oldest ticket under it. Every member is safe to call from any thread.
class Acknowledgements {
 public:
  // Runs `send`, which hands one QoS 1 message to the client library and returns its message id
  // (negative when nothing was sent), with the bookkeeping locked, so that the acknowledgement
  // cannot be counted before its publish is. Returns the new ticket, or 0 when nothing was sent.
  // `send` must not call back into this object.
  std::uint64_t track(const std::function<int()>& send);
  // The broker acknowledged message id `mid`. False, and nothing changes, when no publish under
  // that id awaits an acknowledgement.
  bool acknowledge(int mid);
  // Waits at most `timeout` for the broker to acknowledge the publish of `ticket`. False for the
  // ticket 0 and for a ticket that was never given.
  bool wait_acknowledged(std::uint64_t ticket, std::chrono::milliseconds timeout) const;
  // Waits until nothing awaits an acknowledgement, `give_up` answers true, or the deadline
  // passes; true when nothing awaits one. `give_up` is asked with the bookkeeping locked, after
  // each wake-up; wake() makes a waiter ask it again.
  bool wait_all(std::chrono::steady_clock::time_point deadline,
                const std::function<bool()>& give_up) const;
  // Wakes every waiter, so that it asks its `give_up` again.
  void wake();
  // How many publishes await an acknowledgement.
  std::size_t outstanding() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t last_ticket_ = 0;
  std::map<int, std::deque<std::uint64_t>> by_id_;  // message id -> tickets, oldest first
  std::set<std::uint64_t> pending_;                 // every ticket in by_id_
};

}  // namespace quorvin::mqtt
