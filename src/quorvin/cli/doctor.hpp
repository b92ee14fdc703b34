#pragma once
// `quorvin doctor`: checks, in order, what the agent needs to come online, one line each.
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "quorvin/config/config.hpp"

namespace quorvin {

// The largest difference between this machine's clock and the API server's that passes.
inline constexpr std::int64_t CLOCK_SKEW_LIMIT_SECONDS = 300;

struct DoctorSeams {
  // The system clock in seconds since the Unix epoch (empty: the real one). Tests shift it.
  std::function<std::int64_t()> now;
  // Bound on each connection and each wait for an answer.
  std::chrono::milliseconds timeout{10000};
};

// Runs every check on the calling thread and writes one line per check to `out` ("✓ ...", or
// "✗ ..." followed by one indented line with the fix, or "- ... skipped" when an earlier
// failure leaves nothing to check). Never throws for what it checks. Returns 0 when every
// check holds and 1 otherwise.
int cmd_doctor(std::ostream& out, const DoctorSeams& seams = {});

// The data folder's and secret files' access problems, one text each (empty: none found);
// what is checked depends on the system (doctor_posix.cpp, doctor_windows.cpp). Reads only.
std::vector<std::string> permission_problems(const QuorvinConfig& config);

// What permission_problems checks on this system, for the passing line.
extern const char* const PERMISSIONS_CHECKED;

// The fix printed when permission_problems found any.
extern const char* const PERMISSIONS_FIX;

}  // namespace quorvin
