#include <QApplication>

#include "AppIcon.h"
#include "Dialogs.h"
#include "TForm2.h"

// The application's display name is left unset on purpose: Qt would append it to every window
// title, and the window's caption must read exactly as designed.
int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    SetApplicationIcon();
    TQtDialogs dialogs;
    TForm2 form(dialogs);
    Form2 = &form;
    form.show();
    return application.exec();
}
