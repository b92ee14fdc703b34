#pragma once
// The agent's own version text.
namespace quorvin {

// The version this build reports: in --version, the status report, the heartbeat, enrolment,
// update events and every update decision. Defined in version.cpp, the only file that knows it,
// so that a build reporting another version differs by that one object.
extern const char* const AGENT_VERSION;

}  // namespace quorvin
