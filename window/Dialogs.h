#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QDialog;
class QWidget;

// Everything the workflow asks of the user outside its own window. The program uses TQtDialogs;
// tests stand in for the user with their own implementation.
class TDialogs {
  public:
    virtual ~TDialogs() = default;

    // A modal message box holding `text` with a single OK button and no icon. Returns once the
    // user has closed it.
    virtual void ShowMessage(const QString& text) = 0;

    // The default error box for an error that ended a handler: a stop icon, OK and `message` as
    // it stands (see ErrorBoxText). Returns once the user has closed it.
    virtual void ShowError(const QString& message) = 0;

    // A folder chooser owned by `owner`, showing `title`, offering folders only and nothing
    // preselected. nullopt when the user cancels; otherwise the chosen folder's path.
    virtual std::optional<QString> PickFolder(QWidget* owner, const QString& title) = 0;

    // A file chooser owned by `owner`, showing `title`, for a file to open: it opens in `folder`
    // and offers the files that `filter` (as "Name (*.ext)") matches. nullopt when the user
    // cancels; otherwise the chosen file's path.
    virtual std::optional<QString> PickFileToOpen(QWidget* owner, const QString& title,
                                                  const QString& folder, const QString& filter) = 0;

    // A file chooser owned by `owner`, showing `title`, for a file to save: it offers `proposed`
    // (a path), filters on `filter` (several with ";;" between them, the first selected), gives a
    // name typed without a suffix the selected filter's first, and asks before a file is replaced.
    // nullopt when the user cancels; otherwise the path to write.
    virtual std::optional<QString> PickFileToSave(QWidget* owner, const QString& title,
                                                  const QString& proposed,
                                                  const QString& filter) = 0;

    // A modal question holding `question` with Qt's Yes and No buttons, No the default and the
    // answer to Escape or to a box closed unanswered. True when the user answered Yes.
    virtual bool AskYesNo(const QString& question) = 0;

    // A modal dialog owned by `owner` that lists the files a patch removed: `heading` (their
    // count) above `names`, one a line, with a button that calls `save` with the dialog as the
    // owner of what it opens (the dialog stays open meanwhile) and one that closes it. Returns
    // once the user has closed it.
    virtual void ShowRemovedFiles(QWidget* owner, const QString& heading, const QStringList& names,
                                  const std::function<void(QWidget* owner)>& save) = 0;
};

// The dialogs of a run with nobody at the screen (the screenshot tool, the benchmark): every
// chooser is cancelled and every question answered No at once; what becomes of a message is the
// subclass's choice.
class TUnattendedDialogs : public TDialogs {
  public:
    std::optional<QString> PickFolder(QWidget*, const QString&) override { return std::nullopt; }
    std::optional<QString> PickFileToOpen(QWidget*, const QString&, const QString&,
                                          const QString&) override {
        return std::nullopt;
    }
    std::optional<QString> PickFileToSave(QWidget*, const QString&, const QString&,
                                          const QString&) override {
        return std::nullopt;
    }
    bool AskYesNo(const QString&) override { return false; }
    void ShowRemovedFiles(QWidget*, const QString&, const QStringList&,
                          const std::function<void(QWidget*)>&) override {}
};

// The dialogs of the Qt platform, captioned with the application's title.
class TQtDialogs final : public TDialogs {
  public:
    void ShowMessage(const QString& text) override;
    void ShowError(const QString& message) override;
    std::optional<QString> PickFolder(QWidget* owner, const QString& title) override;
    std::optional<QString> PickFileToOpen(QWidget* owner, const QString& title,
                                          const QString& folder, const QString& filter) override;
    std::optional<QString> PickFileToSave(QWidget* owner, const QString& title,
                                          const QString& proposed, const QString& filter) override;
    bool AskYesNo(const QString& question) override;
    void ShowRemovedFiles(QWidget* owner, const QString& heading, const QStringList& names,
                          const std::function<void(QWidget* owner)>& save) override;
};

// The dialog TQtDialogs shows for ShowRemovedFiles, titled "Удалённые файлы"; `shown` runs once
// it is on the screen (the screenshot tool grabs it then and closes it).
void ShowRemovedFilesDialog(QWidget* owner, const QString& heading, const QStringList& names,
                            const std::function<void(QWidget* owner)>& save,
                            const std::function<void(QDialog&)>& shown = nullptr);

// The error box's text for an error's message: a "." is appended when the message's last
// character has a code above that of "." ("Disk full" and "Why?" get one; "Done." and "Stop!" do
// not).
QString ErrorBoxText(const QString& message);
