#include <QApplication>
#include <csignal>

#include "AppIcon.h"
#include "CommandLine.h"
#include "Dialogs.h"
#include "ProcessLimits.h"
#include "TForm2.h"
#include "TerminationSignals.h"

// The application's display name is left unset on purpose: Qt would append it to every window
// title, and the window's caption must read exactly as designed.
int main(int argc, char* argv[]) {
    // A file-size limit reached by a copy is reported as that line's failure, not a killed
    // program.
    std::signal(SIGXFSZ, SIG_IGN);
    // Deep trees and large exports keep many folders open at once.
    kestrune::RaiseOpenFileLimit();
    // A command runs without a QApplication, so that it needs no display.
    if (kestrune::cli::WantsCommandLine(argc, argv)) {
        return kestrune::cli::RunCommandLine(argc, argv);
    }
    QApplication application(argc, argv);
    SetApplicationIcon();
    TQtDialogs dialogs;
    TForm2 form(dialogs);
    Form2 = &form;
    TTerminationSignals termination;
    QObject::connect(&termination, &TTerminationSignals::Requested, &form, &TForm2::Terminate);
    form.show();
    const int status = application.exec();
    // Ended by a signal: say so in the exit status, as the shell does.
    return termination.Received() != 0 ? 128 + termination.Received() : status;
}
