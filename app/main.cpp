#include <csignal>
#include <cstdio>

#include "CommandLine.h"
#include "ProcessLimits.h"
#ifdef KESTRUNE_WITH_WINDOW
#include "WindowMain.h"
#endif

// The program: the command line when the first argument is a command, otherwise the window.
int main(int argc, char* argv[]) {
    // A file-size limit reached by a copy is reported as that line's failure, not a killed
    // program.
    std::signal(SIGXFSZ, SIG_IGN);
    // Deep trees and large exports keep many folders open at once.
    kestrune::RaiseOpenFileLimit();
    // A command runs without the window's libraries being started, so that it needs no display.
    if (kestrune::cli::WantsCommandLine(argc, argv)) {
        return kestrune::cli::RunCommandLine(argc, argv);
    }
#ifdef KESTRUNE_WITH_WINDOW
    return RunWindow(argc, argv);
#else
    std::fputs("Kestrune: this build has no window; it runs the commands (Kestrune --help)\n",
               stderr);
    return 2;
#endif
}
