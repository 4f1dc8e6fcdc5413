#include "WindowMain.h"

#include <QApplication>
#include <QFile>
#include <cstdio>
#include <cstdlib>

#include "AppIcon.h"
#include "Dialogs.h"
#include "QtTranslations.h"
#include "TForm2.h"
#include "TerminationSignals.h"

namespace {

constexpr const char* kNoDisplay =
    "Kestrune: no display to open the window on: start it from a desktop session, or use the "
    "command line (Kestrune --help)\n";

bool Set(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

// Qt picks its platform from these; with none of them it would try X11 and abort the program
// when no display is there.
bool HasDisplay() {
    return Set("QT_QPA_PLATFORM") || Set("DISPLAY") || Set("WAYLAND_DISPLAY");
}

QtMessageHandler qtHandler = nullptr;

// A display that is named but cannot be reached ends in a fatal message while the application
// object is made. Qt has said why by then; the program adds how to go on and fails as any other
// start-up failure does, with 1, rather than with the abort's 134.
void ExitWithoutDisplay(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtFatalMsg) {
        qtHandler(type, context, text);
        return;
    }
    std::fprintf(stderr, "%s\n%s", qPrintable(text), kNoDisplay);
    std::_Exit(1);
}

}  // namespace

// The application's display name is left unset on purpose: Qt would append it to every window
// title, and the window's caption must read exactly as designed.
int KestruneRunWindow(char* program, const char* open) {
    if (!HasDisplay()) {
        std::fputs(kNoDisplay, stderr);
        return 1;
    }
    // Qt is given the program's name alone: the one argument is a path to open, which Qt must not
    // take for one of its own options.
    int qtArgc = 1;
    char* qtArgv[] = {program, nullptr};
    qtHandler = qInstallMessageHandler(ExitWithoutDisplay);
    QApplication application(qtArgc, qtArgv);
    qInstallMessageHandler(qtHandler);
    InstallQtTranslations();
    SetApplicationIcon();
    TQtDialogs dialogs;
    TForm2 form(dialogs);
    Form2 = &form;
    TTerminationSignals termination;
    QObject::connect(&termination, &TTerminationSignals::Requested, &form, &TForm2::Terminate);
    form.show();
    // A file manager opens a snapshot file with the program (the desktop entry's %f).
    if (open != nullptr) form.Open(QFile::decodeName(open));
    const int status = application.exec();
    // Ended by a signal: say so in the exit status, as the shell does.
    return termination.Received() != 0 ? 128 + termination.Received() : status;
}
