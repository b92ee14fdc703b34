#pragma once
// The command line: dispatch, banner and status report.
#include <string>

namespace quorvin {

// The start banner: a leading line break, eleven lines of a box, a trailing line break.
extern const std::string BANNER;

// Parses the command line, runs one command and returns the process's exit status.
int cli_main(int argc, char** argv);

// The status report on standard output. Throws when the configuration cannot be loaded,
// before anything is printed.
void cmd_status();

}  // namespace quorvin
