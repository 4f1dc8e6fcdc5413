#pragma once

namespace kestrune::cli {

// True when the arguments ask for the command line rather than the window, which opens only
// without arguments, or with one that is an existing folder or a snapshot file (by its first
// line) and neither a command nor an option. Anything else is the command line's, which tells an
// unknown command or option as a usage error.
bool WantsCommandLine(int argc, char** argv);

// Runs one command of the command line and returns the program's exit status: 0 when everything
// was done, 1 when something was left out, 2 for a usage error or a failure that stopped the
// command, 128 + the signal's number when Ctrl+C, SIGTERM or SIGHUP stopped it.
int RunCommandLine(int argc, char** argv);

}  // namespace kestrune::cli
