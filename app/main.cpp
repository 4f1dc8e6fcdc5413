#include <csignal>
#include <cstdio>

#include "CommandLine.h"
#include "ProcessLimits.h"
#ifdef KESTRUNE_WITH_WINDOW
#include "WindowMain.h"
#endif

// The program: the window without arguments or with one folder or snapshot file to open, otherwise
// the command line, which also refuses what is neither.
int main(int argc, char* argv[]) {
    // A file-size limit reached by a copy is reported as that line's failure, not a killed
    // program.
    std::signal(SIGXFSZ, SIG_IGN);
    // Deep trees and large exports keep many folders open at once.
    kestrune::RaiseOpenFileLimit();
    // A command, and a mistyped one, runs without the window's libraries being started, so that it
    // needs no display.
    if (kestrune::cli::WantsCommandLine(argc, argv)) {
        return kestrune::cli::RunCommandLine(argc, argv);
    }
#ifdef KESTRUNE_WITH_WINDOW
    return RunWindow(argv[0], argc >= 2 ? argv[1] : nullptr);
#else
    std::fputs("Kestrune: this build has no window; it runs the commands (Kestrune --help)\n",
               stderr);
    return 2;
#endif
}
