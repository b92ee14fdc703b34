#pragma once
// Environment variables set for the life of a test scope, with the old values put back after.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvin::test_support {

// Sets environment variables for its lifetime and puts back what was there before. A name may
// appear more than once: the last value holds while the object lives, and the value from before
// the object comes back when it ends.
class ScopedEnvironment {
 public:
  // Sets each name to its value, in order (an empty value is set, not removed).
  explicit ScopedEnvironment(const std::vector<std::pair<std::string, std::string>>& values);
  // Puts back each name's earlier value, or removes it when it had none.
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace quorvin::test_support
