// Running the agent on Linux and macOS: supervisors there need nothing from the process.
#include "quorvin/os/service_host.hpp"

namespace quorvin {

int run_under_service_manager(const std::function<int(bool as_service)>& body) {
  return body(false);
}

bool standard_error_is_read() { return true; }

}  // namespace quorvin
