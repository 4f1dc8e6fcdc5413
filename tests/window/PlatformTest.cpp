// The small platform layer under the window: the application title, the error box's text rule,
// the progress bar's semantics, and the real message boxes, folder picker and save dialog.

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "AppTitle.h"
#include "Dialogs.h"
#include "FormDriver.h"
#include "Reports.h"
#include "ResultList.h"
#include "ShownNames.h"
#include "TProgressBar.h"
#include "TerminationSignals.h"

namespace kestrune::window_test {
namespace {

// One row of the title table: label becomes the test instance's name, path is what
// ApplicationTitle is given, and title is the text it must return.
struct TTitleCase {
    const char* label;
    const char* path;
    const char* title;
};

// Prints only the path, so a failing row is reported by the path it was given rather than as the
// struct's raw bytes.
std::ostream& operator<<(std::ostream& out, const TTitleCase& c) {
    return out << c.path;
}

class ApplicationTitleTest : public ::testing::TestWithParam<TTitleCase> {};

// Only the last path component counts, cut at its first dot, with the first letter kept and the
// rest lower-cased: "/a.b/c.d/Tool.Exe.old" gives "Tool" because the folders' dots are ignored,
// "/opt/KESTRUNE.bin" gives "Kestrune", and "/x/.hidden" cuts at position 0 and gives an empty
// title.
TEST_P(ApplicationTitleTest, FileNameCutAtFirstDotRestLowerCased) {
    EXPECT_EQ(ApplicationTitle(QString::fromUtf8(GetParam().path)).toStdString(), GetParam().title);
}

// The last argument names each instance after its label, because gtest accepts only letters,
// digits and underscores in instance names and the paths hold slashes and dots.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplicationTitleTest,
    ::testing::Values(TTitleCase{"AsBuilt", "/work/build/window/Kestrune", "Kestrune"},
                      TTitleCase{"UpperCaseWithEnding", "/opt/KESTRUNE.bin", "Kestrune"},
                      TTitleCase{"DotsInFolders", "/a.b/c.d/Tool.Exe.old", "Tool"},
                      TTitleCase{"LowerCase", "/usr/bin/kestrune", "kestrune"},
                      TTitleCase{"Cyrillic", "/x/ПАТЧ-Tool", "Патч-tool"},
                      TTitleCase{"OnlyAnEnding", "/x/.hidden", ""}),
    [](const auto& row) { return std::string(row.param.label); });

// One row of the error-box table: the message passed in and the text the box must show.
struct TFullStopCase {
    const char* label;
    const char* message;
    const char* shown;
};

// Quotes the message so that the empty and trailing-space rows stay visible in a failure report.
std::ostream& operator<<(std::ostream& out, const TFullStopCase& c) {
    return out << '"' << c.message << '"';
}

class ErrorBoxTextTest : public ::testing::TestWithParam<TFullStopCase> {};

// The rows pin the rule to character codes: a full stop is added when the last character's code is
// above that of '.', so letters, '/' and '?' get one ("Why?" becomes "Why?."). '!', ',', a space
// and '.' itself are below or equal and are left alone, and an empty message stays empty.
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

// A new bar's range is 0 to 100. A max below the min (-1 < 0) or a min above the max (101 > 100)
// throws std::out_of_range, and the bar keeps its old limits and its position of 40.
TEST(ProgressBarTest, MaxBelowMinIsRefusedAndLeavesTheBar) {
    TProgressBar bar;
    bar.SetPosition(40);
    EXPECT_THROW(bar.SetMax(-1), std::out_of_range);
    EXPECT_EQ(bar.Max(), 100);
    EXPECT_EQ(bar.Position(), 40);
    EXPECT_THROW(bar.SetMin(101), std::out_of_range);
    EXPECT_EQ(bar.Min(), 0);
}

// The position is clamped, never rejected: 150 becomes 100, shrinking the max to 30 pulls the
// position from 100 down to 30, -5 becomes the min 0, and a step of 1000 from 0 stops at 30.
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

// StepIt wraps instead of clamping. With max 3, the steps give 1 and 2, the third reaches 3, which
// equals the max, and starts over at 0, and the fourth gives 1. So StepIt never leaves the bar
// sitting at its max.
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

// Max() reports the logical range, while the underlying QProgressBar's minimum() and maximum() are
// kept apart. The test also checks that setting a real range afterwards brings the widget's own
// maximum and value back in line.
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

// Steps come faster than a screen shows them and are drawn a frame late at most: once events are
// processed after that, the bar shows where the steps left it. A position set is drawn at once.
TEST(ProgressBarTest, StepsAreDrawnOnceEventsComeAfterThem) {
    // Position() is the logical value and is exact at once: 50 × 1000 plus 3 single steps gives
    // 50003. value() is what the widget draws, and it may lag behind.
    TProgressBar bar;
    bar.SetMax(100000);
    for (int i = 0; i < 50; ++i) bar.StepBy(1000);
    for (int i = 0; i < 3; ++i) bar.StepIt();
    EXPECT_EQ(bar.Position(), 50003);
    // Events are processed for up to 2000 ms until the drawn value catches up with the steps.
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar.value() == 50003; }, 2000)) << bar.value();
    bar.StepBy(1000);
    // Read without any event processing, right after a step that could still be waiting to be
    // drawn. The drawn value must already be 7, so a set position is not delayed like a step.
    bar.SetPosition(7);
    EXPECT_EQ(bar.value(), 7);
}

// However many names the comparison finds, the list takes them in batches with events processed
// between them, keeps their order, and a stop between batches keeps what was shown.
TEST(ResultListTest, FillsInBatchesInOrderAndStopsBetweenThem) {
    // 25,000 names, each with a non-ASCII letter, so the list's text round-trips through UTF-8 as
    // well as keeping its order.
    std::vector<std::string> found;
    for (int i = 0; i < 25'000; ++i) found.push_back("d/" + std::to_string(i) + " ä.txt");
    // Both are left empty. The writer only needs them to be constructed.
    TShownNames names;
    const TSnapshot after;
    {
        // Scoped, so that the first memo and writer are destroyed before the second run builds
        // fresh ones.
        QPlainTextEdit memo;
        TResultListWriter list(memo, names, after);
        int pauses = 0;
        // The callback counts its calls and always allows going on, so AppendRest returns true
        // once every name is in. 25,000 names in batches of 5,000 make 5 batches with 4 pauses
        // between them.
        EXPECT_TRUE(list.AppendRest(found, [&] { return ++pauses > 0; }));
        EXPECT_EQ(pauses, 4) << "25,000 names in batches of at most 5,000";
        EXPECT_EQ(ResultListLines(*memo.document()), found);
    }
    QPlainTextEdit memo;
    TResultListWriter list(memo, names, after);
    // The first pause returns false, so AppendRest stops after the first batch, returns false and
    // leaves those 5,000 lines in place.
    EXPECT_FALSE(list.AppendRest(found, [] { return false; }));
    const std::vector<std::string> shown = ResultListLines(*memo.document());
    EXPECT_EQ(shown, std::vector<std::string>(found.begin(), found.begin() + 5'000));
}

// A line separator (U+2028, Shift+Enter) breaks the line on screen, so it breaks the name too,
// and a no-break space stays what it is.
TEST(ResultListTest, ReadsLinesAsTheyStandOnScreen) {
    QPlainTextEdit memo;
    // U+2028 ends a line on screen, so "a.txt" and "b.txt" come back as two names. U+00A0 is an
    // ordinary character inside "c d.txt".
    memo.setPlainText(QString::fromUtf8("a.txt\u2028b.txt\nc\u00a0d.txt\n"));
    EXPECT_EQ(ResultListLines(*memo.document()),
              (std::vector<std::string>{"a.txt", "b.txt", "c\u00a0d.txt"}));
}

// Twelve folders with errno 0: the header counts all 12, but only f0 to f9 are listed. The last
// line is an ellipsis, and "/data/f10" is absent.
TEST(ReportsTest, LongListsShowTheFirstTenAndSayHowMany) {
    std::vector<TUnreadable> folders;
    for (int i = 0; i < 12; ++i) folders.push_back({"/data/f" + std::to_string(i), 0});
    const QString text = UnreadableFoldersText(folders);
    EXPECT_TRUE(text.startsWith(QStringLiteral("Не удалось прочитать папок: 12.")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("/data/f9")));
    EXPECT_FALSE(text.contains(QStringLiteral("/data/f10")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("\n…")));
}

// Each entry is followed by the condition behind it where the window has words for its errno.
TEST(ReportsTest, UnreadableFilesAreCountedBesideTheFolders) {
    // With no files, the combined text equals the folders-only text. With files, the header counts
    // files instead of folders, or both when both are present. EBADMSG has no wording here, so
    // b.txt is shown bare, while EIO and EACCES get a phrase after a dash.
    const std::vector<TUnreadable> none;
    const std::vector<TUnreadable> folders = {{"/data/locked", EACCES}};
    const std::vector<TUnreadable> files = {{"/data/x/a.txt", EIO}, {"/data/x/b.txt", EBADMSG}};
    EXPECT_EQ(UnreadableEntriesText(folders, none), UnreadableFoldersText(folders));
    EXPECT_EQ(UnreadableEntriesText(none, files),
              QStringLiteral("Не удалось прочитать файлов: 2. Список файлов может быть неполным.\n"
                             "\n/data/x/a.txt — ошибка ввода-вывода\n/data/x/b.txt"));
    EXPECT_EQ(UnreadableEntriesText(folders, files),
              QStringLiteral("Не удалось прочитать папок: 1 и файлов: 2. Список файлов может быть "
                             "неполным.\n\n/data/locked — нет доступа\n/data/x/a.txt — ошибка "
                             "ввода-вывода\n/data/x/b.txt"));
}

// A folder that is one of the folders above it is named as a loop, whatever its errno.
TEST(ReportsTest, ALoopIsNamedAsOne) {
    // The third field marks the loop. Its entry gets the loop wording even with errno 0, and
    // entries keep their input order, the loop first.
    const std::vector<TUnreadable> folders = {{"/data/sub/loop", 0, true},
                                              {"/data/locked", EACCES}};
    EXPECT_EQ(UnreadableFoldersText(folders),
              QStringLiteral("Не удалось прочитать папок: 2. Список файлов может быть неполным.\n"
                             "\n/data/sub/loop — петля: эта папка уже пройдена выше по пути"
                             "\n/data/locked — нет доступа"));
}

// Every reason a line can fail for, in the words the export's message gives it, with and without
// an errno the window has words for.
struct TReasonCase {
    // name becomes the instance's name. reason and error are the failure's kind and errno, and
    // text is the wording expected after the entry's dash.
    const char* name;
    TCopyFailure reason;
    int error;
    const char* text;
};

class FailureReasonTest : public ::testing::TestWithParam<TReasonCase> {};

TEST_P(FailureReasonTest, IsWordedInTheExportMessage) {
    // One copied file plus one failure gives the "1 of 2" total in the header, so the total is
    // counted from copied plus failures.
    TExportOutcome outcome;
    outcome.copied = 1;
    outcome.failures.push_back({0, "data/a.txt", GetParam().reason, GetParam().error});
    EXPECT_EQ(ExportFailuresText(outcome),
              QStringLiteral("Не скопировано файлов: 1 из 2.\n\ndata/a.txt — ") +
                  QString::fromUtf8(GetParam().text));
}

// The rows show two patterns. For Unreadable and FolderNotCreated, a known errno is appended after
// a colon to the generic phrase. For NotWritable, a known errno replaces the generic phrase
// outright (ENOSPC gives only the disk-full words). EBADMSG has no words, so it falls back to the
// generic phrase, and EPERM is worded the same as EACCES.
INSTANTIATE_TEST_SUITE_P(
    Reasons, FailureReasonTest,
    ::testing::Values(
        TReasonCase{"MissingSource", TCopyFailure::MissingSource, ENOENT, "нет исходного файла"},
        TReasonCase{"Unreadable", TCopyFailure::Unreadable, EBADMSG, "не удалось прочитать"},
        TReasonCase{"UnreadableNoAccess", TCopyFailure::Unreadable, EACCES,
                    "не удалось прочитать: нет доступа"},
        TReasonCase{"UnreadableIoError", TCopyFailure::Unreadable, EIO,
                    "не удалось прочитать: ошибка ввода-вывода"},
        TReasonCase{"FolderNotCreated", TCopyFailure::FolderNotCreated, 0,
                    "не удалось создать папку"},
        TReasonCase{"FolderNotCreatedDiskFull", TCopyFailure::FolderNotCreated, ENOSPC,
                    "не удалось создать папку: нет места на диске"},
        TReasonCase{"NotWritable", TCopyFailure::NotWritable, EBADMSG, "не удалось записать"},
        TReasonCase{"DiskFull", TCopyFailure::NotWritable, ENOSPC, "нет места на диске"},
        TReasonCase{"QuotaExceeded", TCopyFailure::NotWritable, EDQUOT, "превышена дисковая квота"},
        TReasonCase{"NoAccess", TCopyFailure::NotWritable, EACCES, "нет доступа"},
        TReasonCase{"NotPermitted", TCopyFailure::NotWritable, EPERM, "нет доступа"},
        TReasonCase{"ReadOnlyDisk", TCopyFailure::NotWritable, EROFS, "диск только для чтения"},
        TReasonCase{"FileTooLarge", TCopyFailure::NotWritable, EFBIG, "файл слишком велик"},
        TReasonCase{"NameTooLong", TCopyFailure::NotWritable, ENAMETOOLONG, "слишком длинное имя"},
        TReasonCase{"TooManyOpenFiles", TCopyFailure::NotWritable, EMFILE,
                    "слишком много открытых файлов"},
        TReasonCase{"ReadOnlyKept", TCopyFailure::ReadOnlyKept, 0,
                    "файл назначения только для чтения"},
        TReasonCase{"Refused", TCopyFailure::Refused, 0, "путь выходит за пределы папки"},
        TReasonCase{"NotRegularFile", TCopyFailure::NotRegularFile, 0, "не обычный файл"},
        TReasonCase{"ThroughLink", TCopyFailure::ThroughLink, ELOOP,
                    "путь проходит через символическую ссылку"},
        TReasonCase{"InvalidName", TCopyFailure::InvalidName, 0, "недопустимое имя файла"}),
    [](const auto& row) { return std::string(row.param.name); });

// Each line break, CR and U+2028 becomes a backslash escape, so one name always stays on one line
// of a report.
TEST(ReportsTest, LineBreaksInNamesAreShownAsEscapes) {
    EXPECT_EQ(DisplayName("a\nb\rc\u2028d.txt").toStdString(), "a\\nb\\rc\\u2028d.txt");
}

// The real boxes, shown and closed from the keyboard the way the user closes them.
struct TBoxCase {
    // error chooses ShowError over ShowMessage, key is the key that must close the box, and icon
    // is the one the box must carry.
    bool error;
    Qt::Key key;
    QMessageBox::Icon icon;
};

std::ostream& operator<<(std::ostream& out, const TBoxCase& c) {
    return out << (c.error ? "error box" : "message box") << ", key " << c.key;
}

// Runs `act` once on the first modal widget of type T to be shown, from inside the modal loop
// that shows it. The widget is looked for at every pass until it is there, so the test does not
// hang on when the loop first processes events; one that never comes is a failure, and a widget
// `act` leaves open is closed, so that the modal call returns either way.
template <class T>
class TWhenModal {
  public:
    // A 0 ms timer fires on every pass of whatever event loop is running, including the one inside
    // the modal call. A pass on which the active modal widget is missing, or is not a T, is
    // skipped, and the timer keeps looking.
    explicit TWhenModal(std::function<void(T&)> act) : act_(std::move(act)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* widget = qobject_cast<T*>(QApplication::activeModalWidget());
            if (widget == nullptr) return;
            // Stopped before act_ runs, because act_ may process events itself (keyClick,
            // qWaitFor), and a running timer would then call this lambda again on the same widget.
            timer_.stop();
            // Set before act_, so an ASSERT that returns from act_ early still counts the widget
            // as seen.
            seen_ = true;
            act_(*widget);
            // Closing a box that was left open makes the modal call return, so the test fails
            // instead of hanging.
            if (widget->isVisible()) {
                ADD_FAILURE() << "the modal widget was left open";
                widget->close();
            }
        });
        timer_.start(0);
    }
    // False after the modal call means no widget of type T ever became modal, which is how a
    // missing box is caught.
    bool Seen() const { return seen_; }

  private:
    std::function<void(T&)> act_;
    QTimer timer_;
    bool seen_ = false;
};

class RealMessageBoxTest : public ::testing::TestWithParam<TBoxCase> {};

TEST_P(RealMessageBoxTest, ModalWithTitleTextOneOkAndClosedByTheKey) {
    TQtDialogs dialogs;
    const TWhenModal<QMessageBox> whenShown([&](QMessageBox& box) {
        // The title comes from the running executable's path, so the two checks together tie
        // ApplicationTitle to the box for this test binary.
        EXPECT_EQ(box.windowTitle(), ApplicationTitle(QCoreApplication::applicationFilePath()));
        EXPECT_EQ(box.windowTitle(), QStringLiteral("window_tests"));
        EXPECT_EQ(box.text(), QStringLiteral("Сначала выберите папку."));
        EXPECT_EQ(box.icon(), GetParam().icon);
        // ASSERT here returns only from the lambda. The modal loop is then still ended by
        // TWhenModal closing the box.
        ASSERT_EQ(box.buttons().size(), 1);
        EXPECT_EQ(box.buttons().front()->text(), QStringLiteral("OK"));
        EXPECT_TRUE(box.isModal());
        // The key goes to the box itself, as a user's keypress would. The box must then be hidden
        // before the lambda ends.
        QTest::keyClick(&box, GetParam().key);
        EXPECT_FALSE(box.isVisible()) << "the key did not close the box";
    });
    const QString text = QStringLiteral("Сначала выберите папку.");
    if (GetParam().error) {
        dialogs.ShowError(text);
    } else {
        dialogs.ShowMessage(text);
    }
    EXPECT_TRUE(whenShown.Seen());
}

INSTANTIATE_TEST_SUITE_P(Keys, RealMessageBoxTest,
                         ::testing::Values(TBoxCase{false, Qt::Key_Return, QMessageBox::NoIcon},
                                           TBoxCase{false, Qt::Key_Escape, QMessageBox::NoIcon},
                                           TBoxCase{true, Qt::Key_Enter, QMessageBox::Critical}),
                         [](const auto& row) {
                             // The Qt::Key value would make a poor name, so the name is built from
                             // the row's error flag and key instead.
                             return std::string(row.param.error ? "ErrorBoxEnter"
                                                : row.param.key == Qt::Key_Return
                                                    ? "MessageEnter"
                                                    : "MessageEscape");
                         });

// The real question: Qt's Yes and No in Russian, No the answer to Enter and Escape alike.
struct TQuestionCase {
    // name becomes the instance's name, key is the key pressed or nothing for a click on Yes, and
    // answer is what AskYesNo must return.
    const char* name;
    std::optional<Qt::Key> key;  // nothing: Yes clicked
    bool answer;
};

std::ostream& operator<<(std::ostream& out, const TQuestionCase& c) {
    return out << c.name;
}

class RealQuestionTest : public ::testing::TestWithParam<TQuestionCase> {};

// Enter and Escape both answer false, so No is both the default and the escape button. Only an
// explicit click on Yes gives true.
TEST_P(RealQuestionTest, AsksWithRussianYesAndNoAndNoIsTheDefault) {
    TQtDialogs dialogs;
    const TWhenModal<QMessageBox> whenShown([&](QMessageBox& box) {
        EXPECT_EQ(box.windowTitle(), QStringLiteral("window_tests"));
        EXPECT_EQ(box.text(), QStringLiteral("Выгрузка не закончена. Прервать?"));
        EXPECT_TRUE(box.isModal());
        QStringList texts;
        for (const QAbstractButton* button : box.buttons()) texts << button->text();
        EXPECT_EQ(texts.size(), 2);
        // The list of texts is joined with '|' so a failure shows every button's text. The '&'
        // marks each button's keyboard mnemonic.
        EXPECT_TRUE(texts.contains(QStringLiteral("&Да"))) << texts.join(u'|').toStdString();
        EXPECT_TRUE(texts.contains(QStringLiteral("&Нет"))) << texts.join(u'|').toStdString();
        if (GetParam().key) {
            QTest::keyClick(&box, *GetParam().key);
        } else {
            QTest::mouseClick(box.button(QMessageBox::Yes), Qt::LeftButton);
        }
        EXPECT_FALSE(box.isVisible()) << "the answer did not close the box";
    });
    EXPECT_EQ(dialogs.AskYesNo(QStringLiteral("Выгрузка не закончена. Прервать?")),
              GetParam().answer);
    EXPECT_TRUE(whenShown.Seen());
}

INSTANTIATE_TEST_SUITE_P(Answers, RealQuestionTest,
                         ::testing::Values(TQuestionCase{"Enter", Qt::Key_Return, false},
                                           TQuestionCase{"Escape", Qt::Key_Escape, false},
                                           TQuestionCase{"YesClicked", std::nullopt, true}),
                         [](const auto& row) { return std::string(row.param.name); });

// The real question up during an export: a termination signal dismisses it and stops the export
// without waiting for an answer.
TEST(RealQuestionTest, ATerminationSignalDismissesItAndStopsTheExport) {
    // XDG_STATE_HOME is pointed at a temporary tree, so the state the window writes after a scan
    // stays out of the user's own state folder.
    test::TTempTree stateHome;
    ::setenv("XDG_STATE_HOME", stateHome.Root().c_str(), 1);
    test::TTempTree tree({{"old.txt", kBefore}});
    const test::TTempTree out;
    TQtDialogs dialogs;
    TForm2 form(dialogs);
    form.show();
    const auto press = [&](const char* button, const std::string& folder) {
        form.findChild<QLineEdit*>(QStringLiteral("txtFolder"))
            ->setText(QString::fromStdString(folder));
        QTest::mouseClick(form.findChild<QPushButton*>(QString::fromLatin1(button)),
                          Qt::LeftButton);
    };
    press("btnFirstScan", tree.Root());
    tree.AddFile("a.txt", kBefore, "first");
    // 8 << 20 is 8,388,608 bytes. large.bin sorts between a.txt and z.txt, and the test later
    // expects z.txt not to have been copied.
    tree.AddFile("big/large.bin", kBefore, std::string(std::size_t{8} << 20, 'L'));
    tree.AddFile("z.txt", kBefore, "last");
    press("btnSecondScan", tree.Root());
    TTerminationSignals termination;
    // This connection is the only path from the signal to the form's Terminate.
    QObject::connect(&termination, &TTerminationSignals::Requested, &form, &TForm2::Terminate);
    bool closed = false;
    // On the first progress tick of the export, the form is closed once, which brings up the
    // "unfinished, abort?" question. std::exchange makes later ticks do nothing.
    const TTickProbe probe([&](int) {
        if (!std::exchange(closed, true)) form.close();
    });
    const TWhenModal<QMessageBox> whenAsked([&](QMessageBox& box) {
        EXPECT_EQ(box.text(), QStringLiteral("Выгрузка не закончена. Прервать?"));
        // The signal is raised while the question is modal. qWaitFor then processes events so that
        // the notification can reach the form, and the box must go away without any button being
        // pressed.
        std::raise(SIGTERM);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !box.isVisible(); })) << "the question stays";
    });
    press("btnExtract", out.Root());
    EXPECT_TRUE(whenAsked.Seen());
    // Received() records which signal arrived. The form must be gone and the last file must not
    // have been copied.
    EXPECT_EQ(termination.Received(), SIGTERM);
    EXPECT_FALSE(form.isVisible());
    EXPECT_FALSE(test::Exists(out.Path("z.txt")));
    ::unsetenv("XDG_STATE_HOME");
}

TEST(RealFolderPickerTest, OwnedByTheWindowFoldersOnlyWithoutNewFolderAndCancelGivesNothing) {
    TQtDialogs dialogs;
    QWidget owner;
    owner.show();
    const TWhenModal<QFileDialog> whenShown([&](QFileDialog& picker) {
        // The picker must be a child of the window that asked for it.
        EXPECT_EQ(picker.parentWidget(), &owner);
        EXPECT_EQ(picker.windowTitle(), QStringLiteral("Выберите папку"));
        EXPECT_EQ(picker.fileMode(), QFileDialog::Directory);
        EXPECT_TRUE(picker.testOption(QFileDialog::ShowDirsOnly));
        // Either nothing is selected or the selection is the folder being shown. No file can be
        // picked.
        EXPECT_TRUE(picker.selectedFiles().isEmpty() ||
                    picker.selectedFiles().front() == picker.directory().absolutePath());
        // The new-folder button is not always present, so it is checked only when present, and
        // then it must be disabled.
        if (auto* newFolder = picker.findChild<QWidget*>(QStringLiteral("newFolderButton"))) {
            EXPECT_FALSE(newFolder->isEnabled());
        }
        // Qt's own texts are Russian too, as the program loads them.
        QStringList texts;
        for (const QLabel* label : picker.findChildren<QLabel*>()) texts << label->text();
        for (const QAbstractButton* button : picker.findChildren<QAbstractButton*>())
            texts << button->text();
        // None of Qt's English labels may remain, and the Russian "Cancel" must be present, which
        // shows Qt's translations were loaded.
        for (const char* english :
             {"Look in:", "Directory:", "Files of type:", "&Choose", "Cancel"})
            EXPECT_FALSE(texts.contains(QString::fromLatin1(english))) << english;
        EXPECT_TRUE(texts.contains(QStringLiteral("Отмена"))) << texts.join(u'|').toStdString();
        // Cancelling the picker must make PickFolder return nothing.
        picker.reject();
    });
    EXPECT_EQ(dialogs.PickFolder(&owner, QStringLiteral("Выберите папку")), std::nullopt);
    EXPECT_TRUE(whenShown.Seen());
}

// The real save dialog gives a name typed without a suffix the one of the filter selected, the
// first filter's at the start, and leaves a name with a suffix of its own as typed.
struct TSuffixCase {
    // name becomes the instance's name, filters is the filter string passed to the dialog, typed
    // is what goes into the name box, and saved is the file name expected in the offered folder.
    const char* name;
    const char* filters;
    int selected;  // the filter the user picks, or -1 for the one selected at the start
    const char* typed;
    const char* saved;
};

std::ostream& operator<<(std::ostream& out, const TSuffixCase& c) {
    return out << c.name;
}

class RealSaveDialogTest : public ::testing::TestWithParam<TSuffixCase> {};

// The expected result is always inside the temporary folder holding the offered name, so a typed
// name is taken relative to the folder on offer.
TEST_P(RealSaveDialogTest, GivesATypedNameTheSelectedFiltersSuffix) {
    const TSuffixCase& c = GetParam();
    test::TTempTree folder;
    TQtDialogs dialogs;
    QWidget owner;
    owner.show();
    const TWhenModal<QFileDialog> whenShown([&](QFileDialog& dialog) {
        // setCurrentIndex alone does not emit activated or textActivated, since Qt emits those
        // only for user choices. The dialog picks its suffix from them, so both are emitted by
        // hand.
        if (c.selected >= 0) {
            auto* types = dialog.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
            ASSERT_NE(types, nullptr);
            types->setCurrentIndex(c.selected);
            // As a click on the list emits them.
            emit types->activated(c.selected);
            emit types->textActivated(types->itemText(c.selected));
        }
        auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(name, nullptr);
        name->setText(QString::fromUtf8(c.typed));
        QMetaObject::invokeMethod(&dialog, "accept");
    });
    const std::optional<QString> chosen = dialogs.PickFileToSave(
        &owner, QStringLiteral("Сохранить"), QString::fromStdString(folder.Path("offered")),
        QString::fromUtf8(c.filters));
    EXPECT_TRUE(whenShown.Seen());
    EXPECT_EQ(chosen, QString::fromStdString(folder.Path(c.saved)));
}

// Three filters, the first with two patterns. "patch" with no filter chosen takes the first
// pattern's suffix and becomes "patch.tar.gz". With filter 2 it becomes "patch.zip". "patch.tgz"
// keeps its own suffix even though *.tar is selected.
const char* const kArchives =
    "Архивы tar, сжатые gzip (*.tar.gz *.tgz);;Архивы tar (*.tar);;Архивы zip (*.zip)";

INSTANTIATE_TEST_SUITE_P(
    Filters, RealSaveDialogTest,
    ::testing::Values(TSuffixCase{"OneFilter", "Снимки папок (*.mtree)", -1, "before",
                                  "before.mtree"},
                      TSuffixCase{"FirstOfSeveral", kArchives, -1, "patch", "patch.tar.gz"},
                      TSuffixCase{"OneChosen", kArchives, 2, "patch", "patch.zip"},
                      TSuffixCase{"OwnSuffixKept", kArchives, 1, "patch.tgz", "patch.tgz"}),
    [](const auto& row) { return std::string(row.param.name); });

// The removed files' dialog: its count above the names, read-only, a save button that leaves it
// open and hands itself as the owner of what it opens, and a close button.
TEST(RealRemovedFilesDialogTest, ListsTheNamesSavesOnAskingAndCloses) {
    // The save callback records the widget it is given, so the test can check who owns the file
    // chooser.
    TQtDialogs dialogs;
    QWidget owner;
    owner.show();
    std::vector<QWidget*> saves;
    const TWhenModal<QDialog> whenShown([&](QDialog& dialog) {
        EXPECT_EQ(dialog.parentWidget(), &owner);
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Удалённые файлы"));
        QStringList labels;
        for (const QLabel* label : dialog.findChildren<QLabel*>()) labels << label->text();
        // The count text is the only label the dialog has.
        EXPECT_EQ(labels, QStringList{QStringLiteral("Удалено файлов: 2.")});
        auto* list = dialog.findChild<QPlainTextEdit*>(QStringLiteral("txtRemoved"));
        ASSERT_NE(list, nullptr);
        EXPECT_TRUE(list->isReadOnly());
        // The names appear one per line, in the order given.
        EXPECT_EQ(list->toPlainText(), QStringLiteral("docs/old.txt\nлишний.dat"));
        QPushButton* save = nullptr;
        QPushButton* close = nullptr;
        for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
            if (button->text() == QStringLiteral("Сохранить список…")) save = button;
            if (button->text() == QStringLiteral("Закрыть")) close = button;
        }
        ASSERT_NE(save, nullptr);
        ASSERT_NE(close, nullptr);
        // The callback runs during this click, while the dialog is still up.
        QTest::mouseClick(save, Qt::LeftButton);
        EXPECT_TRUE(dialog.isVisible()) << "saving leaves the dialog open";
        QTest::mouseClick(close, Qt::LeftButton);
        EXPECT_FALSE(dialog.isVisible());
    });
    dialogs.ShowRemovedFiles(&owner, QStringLiteral("Удалено файлов: 2."),
                             {QStringLiteral("docs/old.txt"), QStringLiteral("лишний.dat")},
                             [&](QWidget* asker) { saves.push_back(asker); });
    EXPECT_TRUE(whenShown.Seen());
    // Exactly one save was asked for. The asker is neither null nor the outer window, so a file
    // chooser opened from it belongs to the removed-files dialog.
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_NE(saves[0], nullptr);
    EXPECT_NE(saves[0], &owner) << "the dialog owns the file chooser";
}

}  // namespace
}  // namespace kestrune::window_test
