#pragma once
// Trust anchors of the agent's TLS clients beyond the host's default roots.
#include <filesystem>

namespace quorvin {

// Test seam: one more CA file that the agent's HTTPS requests trust besides the host's default
// roots (an empty path removes it). There is no way for a user to set it.
void set_test_trust_anchor(const std::filesystem::path& ca_file);
const std::filesystem::path& test_trust_anchor();

}  // namespace quorvin
