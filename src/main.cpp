/*
 * Passes the command line to cli_main, whose result becomes the process's exit status.
 */
#include "quorvin/cli/cli.hpp"

int main(int argc, char** argv) { return quorvin::cli_main(argc, argv); }
