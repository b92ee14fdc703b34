/*
 * Captures log output in memory so that tests can search it or wait for it. Logging threads append
 * formatted lines to a sink shared with the LogCapture object, and the query methods read them
 * under the sink's own line mutex.
 */
#include "support/log_capture.hpp"

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "quorvin/common/logging.hpp"

namespace quorvin::test_support {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  mutable std::mutex lines_mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Indexed by spdlog's level number, where trace comes first and is shown as DEBUG too.
    static const char* names[] = {"DEBUG", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "OFF"};
    std::string line = std::string(msg.logger_name.data(), msg.logger_name.size()) + " " +
                       names[msg.level] + ": " +
                       std::string(msg.payload.data(), msg.payload.size());
    {
      std::lock_guard lock(lines_mutex);
      lines.push_back(std::move(line));
    }
    changed.notify_all();
  }
  void flush_() override {}
};

LogCapture::LogCapture(const std::string& level) : sink_(std::make_shared<Sink>()) {
  setup_logging(level);
  set_log_sink_for_testing(sink_);
}

LogCapture::~LogCapture() {
  set_log_sink_for_testing(nullptr);
  reset_logging_for_testing();
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(sink_->lines_mutex);
  return sink_->lines;
}

bool LogCapture::has(const std::string& line) const {
  // Searches a copy, so logging goes on meanwhile.
  for (const auto& l : lines()) {
    if (l == line) return true;
  }
  return false;
}

bool LogCapture::contains(const std::string& fragment) const {
  for (const auto& l : lines()) {
    if (l.find(fragment) != std::string::npos) return true;
  }
  return false;
}

bool LogCapture::wait_for(const std::string& fragment, int timeout_ms) const {
  std::unique_lock lock(sink_->lines_mutex);
  // The condition is checked before waiting, so a line captured earlier counts at once. It reads
  // the vector directly because lines() would lock the mutex already held here.
  return sink_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& l : sink_->lines) {
      if (l.find(fragment) != std::string::npos) return true;
    }
    return false;
  });
}

void LogCapture::clear() {
  std::lock_guard lock(sink_->lines_mutex);
  sink_->lines.clear();
}

}  // namespace quorvin::test_support
