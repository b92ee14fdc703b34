#pragma once
// The agent's error kinds. Each carries its message text; callers catch by kind.
#include <stdexcept>
#include <string>

namespace quorvin {

// A malformed value or patch.
class ValueError : public std::runtime_error {
 public:
  explicit ValueError(const std::string& message) : std::runtime_error(message) {}
};

// A patch that names settings the platform may never change remotely.
class ProtectedKeyError : public ValueError {
 public:
  explicit ProtectedKeyError(const std::string& message) : ValueError(message) {}
};

// A key that is not present.
class KeyError : public std::runtime_error {
 public:
  explicit KeyError(const std::string& message) : std::runtime_error(message) {}
};

// A general failure at run time.
class RuntimeError : public std::runtime_error {
 public:
  explicit RuntimeError(const std::string& message) : std::runtime_error(message) {}
};

// Work given up because the agent is stopping: no failure, and nothing to report.
class StopRequested : public RuntimeError {
 public:
  StopRequested() : RuntimeError("stopped: the agent is shutting down") {}
};

// A failure of the self-update machinery.
class UpdaterError : public RuntimeError {
 public:
  explicit UpdaterError(const std::string& message) : RuntimeError(message) {}
};

// A file that should be there is not.
class FileNotFoundError : public std::runtime_error {
 public:
  explicit FileNotFoundError(const std::string& message) : std::runtime_error(message) {}
};

// A file-system operation that failed; the message names the path and the reason.
class FileSystemError : public std::runtime_error {
 public:
  FileSystemError(const std::string& message, int error_number)
      : std::runtime_error(message), error_number_(error_number) {}
  int error_number() const { return error_number_; }

 private:
  int error_number_;
};

// "[Errno 13] Permission denied: '/etc/orlimo/quorvin/config.json'"-style text for errno.
std::string errno_message(int error_number, const std::string& path);

}  // namespace quorvin
