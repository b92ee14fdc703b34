// Extra trust anchors for the agent's TLS clients.
#include "quorvin/common/trust.hpp"

namespace quorvin {

namespace {
std::filesystem::path& anchor() {
  static std::filesystem::path value;
  return value;
}
}  // namespace

void set_test_trust_anchor(const std::filesystem::path& ca_file) { anchor() = ca_file; }
const std::filesystem::path& test_trust_anchor() { return anchor(); }

}  // namespace quorvin
