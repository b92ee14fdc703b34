#include "quorvin/cli.hpp"

int main(int argc, char** argv) { return quorvin::cli_main(argc, argv); }
