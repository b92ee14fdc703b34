// The agent's own version text, given by the build (QUORVIN_AGENT_VERSION).
#include "quorvin/common/version.hpp"

namespace quorvin {

const char* const AGENT_VERSION = QUORVIN_AGENT_VERSION;

}  // namespace quorvin
