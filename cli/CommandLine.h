#pragma once

namespace kestrune::cli {

// True when the arguments ask for the command line rather than the window: the first is one of
// the commands (snapshot, changes, export) or --help, -h, --version.
bool WantsCommandLine(int argc, char** argv);

// Runs one command of the command line and returns the program's exit status: 0 when everything
// was done, 1 when something was left out, 2 for a usage error or a failure that stopped the
// command, 128 + the signal's number when Ctrl+C, SIGTERM or SIGHUP stopped it.
int RunCommandLine(int argc, char** argv);

}  // namespace kestrune::cli
