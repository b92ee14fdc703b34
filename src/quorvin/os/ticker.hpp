#pragma once
// A call repeated at a steady pace on a thread of its own until it is called off: the Windows
// service's progress reports while it stops.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace quorvin {

class Ticker {
 public:
  Ticker() = default;
  // Calls stop().
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Starts calling `tick` every `interval` (the first call one interval from now) on a thread
  // of its own; nothing when it ticks already or was stopped. `tick` must not throw, nor call
  // start or stop. Any thread.
  void start(std::chrono::milliseconds interval, std::function<void()> tick);

  // Ends the ticking for good and waits for its thread: a tick under way finishes first, none
  // follows. Any thread but the ticker's own.
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable stopping_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace quorvin
