#pragma once
// The command line: dispatch, banner and status report.
#include <ostream>
#include <string>

#include "quorvin/config/config.hpp"

namespace quorvin {

// The start banner: a leading line break, eleven lines of a box, a trailing line break.
extern const std::string BANNER;

// The platform's public web address: the API URL offered when none is stored.
inline constexpr const char* PUBLIC_WEB_URL = "https://orlimo.io";

// Parses the command line, runs one command and returns the process's exit status.
int cli_main(int argc, char** argv);

// The status report on standard output. Throws when the configuration cannot be loaded,
// before anything is printed.
void cmd_status();

// The status report's facts as one JSON object on one line of standard output, members in the
// report's order; empty texts stay empty, pending_update is null when none is staged. Throws
// like cmd_status.
void cmd_status_json();

// The setup wizard on the console: shows the stored settings, takes the operator's answers and
// saves them. Throws when input ends at a prompt or the configuration cannot be loaded or saved.
QuorvinConfig interactive_setup();

// Wizard, enrolment and service installation; progress lines on standard output. Returns the
// process's exit status: 1 when the service was installed but did not start (it stays installed,
// for the administrator to mend and start), 0 otherwise: a system without a supported service
// manager ends with a ✗ line and the advice to run the agent by hand, as a step not taken.
int cmd_install();

// The lines for a service that was installed but did not start: a ✗ line, where its log is and
// how to start it once mended.
std::string service_not_started_lines();

// Removes the service registration.
void cmd_uninstall();

// `quorvin reset-identity`: refuses (1) while the agent's service runs, naming the command that
// stops it; otherwise removes the device id, certificate, key and fingerprint record, keeps every
// other setting, and prints each path it removed (0). Throws when the configuration cannot be
// loaded or a file cannot be removed.
int cmd_reset_identity(std::ostream& out);

// `quorvin install --reset-identity`, for a machine about to be captured as an image: stops the
// agent's service where it runs, removes the identity as cmd_reset_identity does, saves `config`
// (the install's answers applied, every other setting kept) and registers the service to start
// at the next boot, enrolling nothing and starting nothing. Progress on standard output. Returns
// 0 when the service is registered, 1 when it did not stop (nothing removed) or could not be
// registered. Throws FileSystemError when the identity cannot be removed or the record saved.
int install_for_image(QuorvinConfig& config);

}  // namespace quorvin
