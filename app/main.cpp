#include <csignal>

#include "CommandLine.h"
#include "ProcessLimits.h"
#include "WindowModule.h"

// The program: the window without arguments or with one folder or snapshot file to open, otherwise
// the command line, which also refuses what is neither.
int main(int argc, char* argv[]) {
    // A file-size limit reached by a copy is reported as that line's failure, not a killed
    // program.
    std::signal(SIGXFSZ, SIG_IGN);
    // Deep trees and large exports keep many folders open at once.
    kestrune::RaiseOpenFileLimit();
    // A command, and a mistyped one, runs without the window's libraries being loaded, so that it
    // needs no display and starts at once.
    if (kestrune::cli::WantsCommandLine(argc, argv)) {
        return kestrune::cli::RunCommandLine(argc, argv);
    }
    return StartWindow(argv[0], argc >= 2 ? argv[1] : nullptr);
}
