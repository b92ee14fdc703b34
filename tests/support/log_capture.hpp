#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvin::test_support {

// Records every log line the agent writes (logger name, level and message) while it lives.
// Lines are "quorvin.agent INFO: message". Sets every logger to the given threshold.
class LogCapture {
 public:
  explicit LogCapture(const std::string& level = "DEBUG");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // Whether some line equals `line` exactly.
  bool has(const std::string& line) const;
  // Whether some line contains `fragment`.
  bool contains(const std::string& fragment) const;
  // Waits up to `timeout_ms` for a line containing `fragment`.
  bool wait_for(const std::string& fragment, int timeout_ms = 5000) const;
  void clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace quorvin::test_support
