#pragma once

// Test helpers for the window: temporary folder trees on disk, a stand-in for the user behind
// TDialogs, and a fixture holding a shown TForm2 that is driven by its controls' object names.

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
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

// Failures print texts as texts.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace kestrune::window_test {

// The last-write time every fixture file gets unless told otherwise, and a later one.
inline constexpr std::time_t kBefore = 1710504000;  // 2024-03-15 12:00:00 UTC
inline constexpr std::time_t kAfter = kBefore + 60;

// A folder below /tmp, removed with everything in it when the object goes; kept, with its path
// printed, when the running test has failed.
class TTempFolder {
  public:
    TTempFolder();
    ~TTempFolder();
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;

    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  private:
    std::string path_;
};

// Writes a file (its folders created as needed) and sets its last-write time.
void WriteFile(const std::string& path, const std::string& contents = "x",
               std::time_t mtime = kBefore);
void SetMtime(const std::string& path, std::time_t mtime);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// `count` files below `root`, a thousand to a folder: d0/f0.txt, d0/f1.txt, ..., d1/f1000.txt.
void MakeFiles(const std::string& root, int count);

// Answers the window's dialogs the way a test tells it to and records what was asked.
class TFakeDialogs final : public TDialogs {
  public:
    void ShowMessage(const QString& text) override;
    void ShowError(const QString& message) override;
    std::optional<QString> PickFolder(QWidget* owner, const QString& title) override;

    std::vector<QString> messages;
    std::vector<QString> errors;
    // The picker's next answers, oldest first; nullopt stands for Cancel.
    std::deque<std::optional<QString>> pickerAnswers;
    std::vector<QString> pickerTitles;
    std::vector<QWidget*> pickerOwners;
};

// Runs `action` at every pass of event processing while it lives: inside a running handler
// that is every progress tick of a scan, so the test can act "during" a scan the way a user can.
class TTickProbe {
  public:
    explicit TTickProbe(std::function<void(int pass)> action);
    int Passes() const { return passes_; }
    void Stop() { timer_.stop(); }

  private:
    QTimer timer_;
    int passes_ = 0;
};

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

    TFakeDialogs dialogs;
    std::unique_ptr<TForm2> form;
};

}  // namespace kestrune::window_test
