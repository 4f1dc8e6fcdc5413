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

namespace {

// The suffix a filter such as "Name (*.mtree)" offers: "mtree".
QString SuffixOf(const QString& filter) {
    const qsizetype dot = filter.lastIndexOf(QLatin1String("*."));
    if (dot < 0) return {};
    QString suffix = filter.mid(dot + 2);
    suffix.truncate(suffix.indexOf(QLatin1Char(')')));
    return suffix;
}

std::optional<QString> Chosen(QFileDialog& dialog) {
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

}  // namespace

std::optional<QString> TQtDialogs::PickFileToOpen(QWidget* owner, const QString& title,
                                                  const QString& folder, const QString& filter) {
    QFileDialog dialog(owner, title, folder, filter);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    return Chosen(dialog);
}

std::optional<QString> TQtDialogs::PickFileToSave(QWidget* owner, const QString& title,
                                                  const QString& proposed, const QString& filter) {
    QFileDialog dialog(owner, title, proposed, filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(SuffixOf(filter));
    return Chosen(dialog);
}

bool TQtDialogs::AskYesNo(const QString& question) {
    QMessageBox box(QMessageBox::NoIcon, ApplicationTitle(QCoreApplication::applicationFilePath()),
                    question, QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    for (QAbstractButton* button : box.buttons()) button->setIcon(QIcon());
    box.exec();
    return box.clickedButton() == box.button(QMessageBox::Yes);
}

QString ErrorBoxText(const QString& message) {
    if (!message.isEmpty() && message.back() > QLatin1Char('.')) return message + QLatin1Char('.');
    return message;
}
