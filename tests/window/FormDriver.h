#pragma once

// Test helpers for the window: a stand-in for the user behind TDialogs, and a fixture holding a
// shown TForm2 that is driven by its controls' object names. The trees on disk come from
// TempTree.h, as for the engine's tests.

#include <QAction>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Dialogs.h"
#include "TForm2.h"
#include "TProgressBar.h"
#include "TempTree.h"

// Failures print texts as texts.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace kestrune::window_test {

// The last-write time a fixture file has unless the test gives it another (TEntryPlan's own, so
// that the files of ManyFiles have it too), and a later one for a patch to give.
inline const std::timespec kBefore = test::TEntryPlan{}.mtime;
inline const std::timespec kAfter = test::At(kBefore.tv_sec + 60);

// Answers the window's dialogs the way a test tells it to and records what was asked.
class TFakeDialogs final : public TDialogs {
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

    std::vector<QString> messages;
    std::vector<QString> errors;
    // The picker's next answers, oldest first; nullopt stands for Cancel.
    std::deque<std::optional<QString>> pickerAnswers;
    std::vector<QString> pickerTitles;
    std::vector<QWidget*> pickerOwners;

    // The file choosers' next answers, oldest first, nullopt for Cancel; and what each was asked.
    std::deque<std::optional<QString>> fileAnswers;
    struct TFileAsk {
        bool save = false;
        QString title;
        QString start;  // the folder it opens in, or the path it offers
        QString filter;
        QWidget* owner = nullptr;
    };
    std::vector<TFileAsk> fileAsks;

    // The questions' next answers, oldest first (true for Yes), and the questions asked. While a
    // question is up, `whileAsked` runs, if set, as events the user's answer waits behind would.
    std::deque<bool> questionAnswers;
    std::vector<QString> questions;
    std::function<void()> whileAsked;
    // What each removed files' dialog showed, and how many times the next ones press its save
    // button before they are closed, oldest first (none: closed at once).
    struct TRemovedShown {
        QString heading;
        QStringList names;
        QWidget* owner = nullptr;
    };
    std::vector<TRemovedShown> removedShown;
    std::deque<int> removedSaves;
};

// Runs `action` at every pass of event processing while it lives: inside a running handler
// that is every progress tick of a scan, so the test can act "during" a scan the way a user can.
class TTickProbe {
  public:
    explicit TTickProbe(std::function<void(int pass)> action);
    void Stop() { timer_.stop(); }

  private:
    QTimer timer_;
    int passes_ = 0;
};

// Runs the built program with `args` and expects `expectedStatus`; its standard output.
std::string RunProgram(const QStringList& args, int expectedStatus = 0);

// Points QSettings at `folder` instead of the user's configuration folder.
void UseConfigHome(const std::string& folder);

// A shown TForm2 with a fresh program-wide state.
class TFormTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    template <class T = QWidget>
    T* Find(const char* name) const {
        T* child = form->findChild<T*>(QString::fromLatin1(name));
        if (child == nullptr) ADD_FAILURE() << "no control named " << name;
        return child;
    }
    QPushButton* Button(const char* name) const { return Find<QPushButton>(name); }
    QLineEdit* Folder() const { return Find<QLineEdit>("txtFolder"); }
    QPlainTextEdit* Memo() const { return Find<QPlainTextEdit>("Memo3"); }
    TProgressBar* Bar() const { return Find<TProgressBar>("ProgressBar1"); }

    QAction* Action(const char* name) const { return Find<QAction>(name); }

    // A key with Ctrl, as the user presses it in the window; a shortcut needs its window active.
    void Press(Qt::Key key);
    // Ctrl+S and Ctrl+O, the file dialog answered with `path`.
    void Save(const std::string& path);
    void Load(const std::string& path);

    // A mouse click, as the user gives it; a disabled button ignores it.
    void Click(const char* name);
    void FirstScan(const std::string& folder);
    void SecondScan(const std::string& folder);
    void Export(const std::string& destination);

    // Memo3's lines, split at line breaks.
    std::vector<std::string> MemoLines() const;
    // The enabled state of btnReset, btnFirstScan, btnSecondScan and btnExtract, as "1010".
    std::string Buttons() const;
    // Asserts the start state: empty folder box and list, the bar at 0 of 100, only the first
    // scan enabled among the operation buttons.
    void ExpectStartState() const;

    // The kept copy's home for this test: XDG_STATE_HOME names it while the test runs.
    test::TTempTree stateHome;
    // Where QSettings keeps the window's choices for this test, never the user's own file: the
    // rule is kept in configHome/kestrune/kestrune.conf.
    test::TTempTree configHome;
    TFakeDialogs dialogs;
    std::unique_ptr<TForm2> form;
};

}  // namespace kestrune::window_test
