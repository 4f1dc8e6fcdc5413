// The small platform layer under the window: the application title, the error box's text rule,
// the progress bar's semantics, and the real message boxes and folder picker.

#include <QApplication>
#include <QCoreApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <stdexcept>

#include <gtest/gtest.h>

#include "AppTitle.h"
#include "Dialogs.h"
#include "FormDriver.h"
#include "Reports.h"
#include "ResultList.h"
#include "TProgressBar.h"

namespace kestrune::window_test {
namespace {

struct TTitleCase {
    const char* label;
    const char* path;
    const char* title;
};

std::ostream& operator<<(std::ostream& out, const TTitleCase& c) {
    return out << c.path;
}

class ApplicationTitleTest : public ::testing::TestWithParam<TTitleCase> {};

TEST_P(ApplicationTitleTest, FileNameCutAtFirstDotRestLowerCased) {
    EXPECT_EQ(ApplicationTitle(QString::fromUtf8(GetParam().path)).toStdString(), GetParam().title);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplicationTitleTest,
    ::testing::Values(TTitleCase{"AsBuilt", "/work/build/window/Kestrune", "Kestrune"},
                      TTitleCase{"UpperCaseWithEnding", "/opt/KESTRUNE.bin", "Kestrune"},
                      TTitleCase{"DotsInFolders", "/a.b/c.d/Tool.Exe.old", "Tool"},
                      TTitleCase{"LowerCase", "/usr/bin/kestrune", "kestrune"},
                      TTitleCase{"Cyrillic", "/x/ПАТЧ-Tool", "Патч-tool"},
                      TTitleCase{"OnlyAnEnding", "/x/.hidden", ""}),
    [](const auto& row) { return std::string(row.param.label); });

struct TFullStopCase {
    const char* label;
    const char* message;
    const char* shown;
};

std::ostream& operator<<(std::ostream& out, const TFullStopCase& c) {
    return out << '"' << c.message << '"';
}

class ErrorBoxTextTest : public ::testing::TestWithParam<TFullStopCase> {};

TEST_P(ErrorBoxTextTest, FullStopWhenLastCharacterIsAboveTheDot) {
    EXPECT_EQ(ErrorBoxText(QString::fromUtf8(GetParam().message)).toStdString(), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorBoxTextTest,
    ::testing::Values(
        TFullStopCase{"Letter", "Unable to create directory", "Unable to create directory."},
        TFullStopCase{"FullStop", "Done.", "Done."}, TFullStopCase{"Exclamation", "Stop!", "Stop!"},
        TFullStopCase{"Question", "Why?", "Why?."},
        TFullStopCase{"Space", "ends in a space ", "ends in a space "},
        TFullStopCase{"Comma", "a,", "a,"}, TFullStopCase{"Slash", "a/", "a/."},
        TFullStopCase{"Cyrillic", "Ошибка", "Ошибка."}, TFullStopCase{"Empty", "", ""}),
    [](const auto& row) { return std::string(row.param.label); });

TEST(ProgressBarTest, MaxBelowMinIsRefusedAndLeavesTheBar) {
    TProgressBar bar;
    bar.SetPosition(40);
    EXPECT_THROW(bar.SetMax(-1), std::out_of_range);
    EXPECT_EQ(bar.Max(), 100);
    EXPECT_EQ(bar.Position(), 40);
    EXPECT_THROW(bar.SetMin(101), std::out_of_range);
    EXPECT_EQ(bar.Min(), 0);
}

TEST(ProgressBarTest, PositionStaysWithinTheRange) {
    TProgressBar bar;
    bar.SetPosition(150);
    EXPECT_EQ(bar.Position(), 100);
    bar.SetMax(30);
    EXPECT_EQ(bar.Position(), 30);
    bar.SetPosition(-5);
    EXPECT_EQ(bar.Position(), 0);
    bar.StepBy(1000);
    EXPECT_EQ(bar.Position(), 30);
}

TEST(ProgressBarTest, StepItStartsOverOnReachingMax) {
    TProgressBar bar;
    bar.SetMax(3);
    std::vector<int> seen;
    for (int i = 0; i < 4; ++i) {
        bar.StepIt();
        seen.push_back(bar.Position());
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 0, 1}));
}

TEST(ProgressBarTest, EmptyRangeStandsStillInsteadOfShowingABusyIndicator) {
    TProgressBar bar;
    bar.SetMax(0);
    EXPECT_EQ(bar.Max(), 0);
    EXPECT_LT(bar.minimum(), bar.maximum());  // QProgressBar animates an empty range
    EXPECT_EQ(bar.value(), bar.minimum());
    bar.SetMax(10);
    bar.SetPosition(4);
    EXPECT_EQ(bar.maximum(), 10);
    EXPECT_EQ(bar.value(), 4);
}

// However many names the comparison finds, the list takes them in batches with events processed
// between them, keeps their order, and a stop between batches keeps what was shown.
TEST(ResultListTest, FillsInBatchesInOrderAndStopsBetweenThem) {
    std::vector<std::string> found;
    for (int i = 0; i < 25'000; ++i) found.push_back("d/" + std::to_string(i) + " ä.txt");
    {
        QPlainTextEdit memo;
        TResultListWriter list(memo);
        int pauses = 0;
        EXPECT_TRUE(list.AppendRest(found, [&] { return ++pauses > 0; }));
        EXPECT_EQ(pauses, 4) << "25,000 names in batches of at most 5,000";
        EXPECT_EQ(ResultListLines(*memo.document()), found);
    }
    QPlainTextEdit memo;
    TResultListWriter list(memo);
    EXPECT_FALSE(list.AppendRest(found, [] { return false; }));
    const std::vector<std::string> shown = ResultListLines(*memo.document());
    EXPECT_EQ(shown, std::vector<std::string>(found.begin(), found.begin() + 5'000));
}

// A line separator (U+2028, Shift+Enter) breaks the line on screen, so it breaks the name too,
// and a no-break space stays what it is.
TEST(ResultListTest, ReadsLinesAsTheyStandOnScreen) {
    QPlainTextEdit memo;
    memo.setPlainText(QString::fromUtf8("a.txt\u2028b.txt\nc\u00a0d.txt\n"));
    EXPECT_EQ(ResultListLines(*memo.document()),
              (std::vector<std::string>{"a.txt", "b.txt", "c\u00a0d.txt"}));
}

TEST(ReportsTest, LongListsShowTheFirstTenAndSayHowMany) {
    std::vector<std::string> folders;
    for (int i = 0; i < 12; ++i) folders.push_back("/data/f" + std::to_string(i));
    const QString text = UnreadableFoldersText(folders);
    EXPECT_TRUE(text.startsWith(QStringLiteral("Не удалось прочитать папок: 12.")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("/data/f9")));
    EXPECT_FALSE(text.contains(QStringLiteral("/data/f10")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("\n…")));
}

TEST(ReportsTest, UnreadableFilesAreCountedBesideTheFolders) {
    const std::vector<std::string> none;
    const std::vector<std::string> folders = {"/data/locked"};
    const std::vector<std::string> files = {"/data/x/a.txt", "/data/x/b.txt"};
    EXPECT_EQ(UnreadableEntriesText(folders, none), UnreadableFoldersText(folders));
    EXPECT_EQ(UnreadableEntriesText(none, files),
              QStringLiteral("Не удалось прочитать файлов: 2. Список файлов может быть неполным.\n"
                             "\n/data/x/a.txt\n/data/x/b.txt"));
    EXPECT_EQ(UnreadableEntriesText(folders, files),
              QStringLiteral("Не удалось прочитать папок: 1 и файлов: 2. Список файлов может быть "
                             "неполным.\n\n/data/locked\n/data/x/a.txt\n/data/x/b.txt"));
}

TEST(ReportsTest, LineBreaksInNamesAreShownAsEscapes) {
    EXPECT_EQ(DisplayName("a\nb\rc\u2028d.txt").toStdString(), "a\\nb\\rc\\u2028d.txt");
}

// The real boxes, shown and closed from the keyboard the way the user closes them.
struct TBoxCase {
    bool error;
    Qt::Key key;
    QMessageBox::Icon icon;
};

std::ostream& operator<<(std::ostream& out, const TBoxCase& c) {
    return out << (c.error ? "error box" : "message box") << ", key " << c.key;
}

class RealMessageBoxTest : public ::testing::TestWithParam<TBoxCase> {};

TEST_P(RealMessageBoxTest, ModalWithTitleTextOneOkAndClosedByTheKey) {
    TQtDialogs dialogs;
    bool seen = false;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        seen = true;
        EXPECT_EQ(box->windowTitle(), ApplicationTitle(QCoreApplication::applicationFilePath()));
        EXPECT_EQ(box->windowTitle(), QStringLiteral("window_tests"));
        EXPECT_EQ(box->text(), QStringLiteral("Сначала выберите папку."));
        EXPECT_EQ(box->icon(), GetParam().icon);
        ASSERT_EQ(box->buttons().size(), 1);
        EXPECT_EQ(box->buttons().front()->text(), QStringLiteral("OK"));
        EXPECT_TRUE(box->isModal());
        QTest::keyClick(box, GetParam().key);
        if (box->isVisible()) {
            ADD_FAILURE() << "the key did not close the box";
            box->done(0);
        }
    });
    const QString text = QStringLiteral("Сначала выберите папку.");
    if (GetParam().error) {
        dialogs.ShowError(text);
    } else {
        dialogs.ShowMessage(text);
    }
    EXPECT_TRUE(seen);
}

INSTANTIATE_TEST_SUITE_P(Keys, RealMessageBoxTest,
                         ::testing::Values(TBoxCase{false, Qt::Key_Return, QMessageBox::NoIcon},
                                           TBoxCase{false, Qt::Key_Escape, QMessageBox::NoIcon},
                                           TBoxCase{true, Qt::Key_Enter, QMessageBox::Critical}),
                         [](const auto& row) {
                             return std::string(row.param.error ? "ErrorBoxEnter"
                                                : row.param.key == Qt::Key_Return
                                                    ? "MessageEnter"
                                                    : "MessageEscape");
                         });

TEST(RealFolderPickerTest, OwnedByTheWindowFoldersOnlyWithoutNewFolderAndCancelGivesNothing) {
    TQtDialogs dialogs;
    QWidget owner;
    owner.show();
    bool seen = false;
    QTimer::singleShot(0, [&] {
        auto* picker = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(picker, nullptr);
        seen = true;
        EXPECT_EQ(picker->parentWidget(), &owner);
        EXPECT_EQ(picker->windowTitle(), QStringLiteral("Выберите папку"));
        EXPECT_EQ(picker->fileMode(), QFileDialog::Directory);
        EXPECT_TRUE(picker->testOption(QFileDialog::ShowDirsOnly));
        EXPECT_TRUE(picker->selectedFiles().isEmpty() ||
                    picker->selectedFiles().front() == picker->directory().absolutePath());
        if (auto* newFolder = picker->findChild<QWidget*>(QStringLiteral("newFolderButton"))) {
            EXPECT_FALSE(newFolder->isEnabled());
        }
        picker->reject();
    });
    EXPECT_EQ(dialogs.PickFolder(&owner, QStringLiteral("Выберите папку")), std::nullopt);
    EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace kestrune::window_test
