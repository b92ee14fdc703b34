// A call repeated at a steady pace on a thread of its own until it is called off.
#include "quorvin/os/ticker.hpp"

#include <utility>

namespace quorvin {

Ticker::~Ticker() { stop(); }

void Ticker::start(std::chrono::milliseconds interval, std::function<void()> tick) {
  std::lock_guard hold(mutex_);
  if (thread_.joinable() || stop_) return;
  thread_ = std::thread([this, interval, tick = std::move(tick)] {
    std::unique_lock wait(mutex_);
    // Each deadline counts from the last, so that slow ticks do not stretch the pace.
    auto next = std::chrono::steady_clock::now() + interval;
    while (!stopping_.wait_until(wait, next, [this] { return stop_; })) {
      wait.unlock();
      tick();
      wait.lock();
      next += interval;
    }
  });
}

void Ticker::stop() {
  std::thread ending;
  {
    std::lock_guard hold(mutex_);
    stop_ = true;
    ending = std::move(thread_);
  }
  stopping_.notify_all();
  if (ending.joinable()) ending.join();
}

}  // namespace quorvin
