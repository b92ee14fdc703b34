// The error kinds' message helpers.
#include "quorvin/common/errors.hpp"

#include <cstring>

#include "quorvin/common/quoted.hpp"

namespace quorvin {

// An empty path leaves out the colon and the quoted part, so the text ends with the system's
// reason.
std::string errno_message(int error_number, const std::string& path) {
  std::string text = "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number);
  if (!path.empty()) text += ": " + quoted_form(path);
  return text;
}

}  // namespace quorvin
