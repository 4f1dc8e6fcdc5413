#include "Dialogs.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>

#include "AppTitle.h"

namespace {

// Without a parent the box is application-modal and centred on the screen rather than on the
// window. OK is both the default and the escape button, so Enter and Escape both close it.
void ShowBox(QMessageBox::Icon icon, const QString& text) {
    QMessageBox box(icon, ApplicationTitle(QCoreApplication::applicationFilePath()), text,
                    QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    // Some styles put a picture on OK; the box shows text and a plain button only.
    box.button(QMessageBox::Ok)->setIcon(QIcon());
    box.exec();
}

}  // namespace

void TQtDialogs::ShowMessage(const QString& text) {
    ShowBox(QMessageBox::NoIcon, text);
}

void TQtDialogs::ShowError(const QString& message) {
    ShowBox(QMessageBox::Critical, message);
}

std::optional<QString> TQtDialogs::PickFolder(QWidget* owner, const QString& title) {
    // ReadOnly takes away the chooser's new-folder button (and renaming and deleting): the
    // user picks an existing folder here, nothing more. An empty start folder preselects nothing.
    const QString folder = QFileDialog::getExistingDirectory(
        owner, title, QString(), QFileDialog::ShowDirsOnly | QFileDialog::ReadOnly);
    if (folder.isEmpty()) return std::nullopt;
    return folder;
}

QString ErrorBoxText(const QString& message) {
    if (!message.isEmpty() && message.back() > QLatin1Char('.')) return message + QLatin1Char('.');
    return message;
}
