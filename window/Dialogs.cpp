#include "Dialogs.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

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

// The suffix a filter such as "Name (*.mtree)" offers: "mtree"; its first, for one with several
// ("Name (*.tar.gz *.tgz)": "tar.gz").
QString SuffixOf(const QString& filter) {
    const qsizetype dot = filter.indexOf(QLatin1String("*."));
    if (dot < 0) return {};
    QString suffix = filter.mid(dot + 2);
    for (const QChar end : {QLatin1Char(' '), QLatin1Char(')')}) {
        if (const qsizetype at = suffix.indexOf(end); at >= 0) suffix.truncate(at);
    }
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
    // With several filters (";;" between them) a name typed without a suffix gets the one of the
    // filter selected, the first at the start.
    dialog.setDefaultSuffix(SuffixOf(dialog.selectedNameFilter()));
    QObject::connect(
        &dialog, &QFileDialog::filterSelected, &dialog,
        [&dialog](const QString& chosen) { dialog.setDefaultSuffix(SuffixOf(chosen)); });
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

void TQtDialogs::ShowRemovedFiles(QWidget* owner, const QString& heading, const QStringList& names,
                                  const std::function<void(QWidget*)>& save) {
    ShowRemovedFilesDialog(owner, heading, names, save);
}

void ShowRemovedFilesDialog(QWidget* owner, const QString& heading, const QStringList& names,
                            const std::function<void(QWidget*)>& save,
                            const std::function<void(QDialog&)>& shown) {
    QDialog dialog(owner);
    dialog.setObjectName(QStringLiteral("dlgRemoved"));
    dialog.setWindowTitle(QStringLiteral("Удалённые файлы"));
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(heading, &dialog));
    // A list the user can select from and copy, but not edit: it is what the patch did.
    auto* list = new QPlainTextEdit(&dialog);
    list->setObjectName(QStringLiteral("txtRemoved"));
    list->setReadOnly(true);
    list->setLineWrapMode(QPlainTextEdit::NoWrap);
    list->setPlainText(names.join(QLatin1Char('\n')));
    layout->addWidget(list);
    auto* buttons = new QDialogButtonBox(&dialog);
    QPushButton* saveButton =
        buttons->addButton(QStringLiteral("Сохранить список…"), QDialogButtonBox::ActionRole);
    QPushButton* closeButton = buttons->addButton(QDialogButtonBox::Close);
    closeButton->setText(QStringLiteral("Закрыть"));
    closeButton->setIcon(QIcon());  // plain text, as the message boxes' OK
    closeButton->setDefault(true);
    QObject::connect(saveButton, &QPushButton::clicked, &dialog,
                     [&save, &dialog] { save(&dialog); });
    QObject::connect(closeButton, &QPushButton::clicked, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    dialog.resize(560, 400);
    if (shown) QTimer::singleShot(0, &dialog, [&dialog, &shown] { shown(dialog); });
    dialog.exec();
}
