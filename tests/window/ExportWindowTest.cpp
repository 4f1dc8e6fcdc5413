// The window through a long export: it keeps processing events, closing it asks first, and a
// close answered Yes or a termination signal stops the export without leaving a partial file.

#include <QTest>
#include <csignal>
#include <filesystem>
#include <stdexcept>

#include "FormDriver.h"
#include "ProgramState.h"
#include "TempTree.h"
#include "TerminationSignals.h"

namespace kestrune::window_test {
namespace {

namespace fs = std::filesystem;
using test::Exists;
using test::ReadWholeFile;
using test::TTempTree;

// A before snapshot of `tree`, then a patch that adds a small file, a large one and another
// small one, listed in that order.
class LongExportTest : public TFormTest {
  protected:
    void SetUp() override {
        TFormTest::SetUp();
        tree.AddFile("old.txt", kBefore);
        FirstScan(tree.Root());
        tree.AddFile("a.txt", kBefore, "first");
        tree.AddFile("big/large.bin", kBefore, std::string(std::size_t{48} << 20, 'L'));
        tree.AddFile("z.txt", kBefore, "last");
        SecondScan(tree.Root());
        ASSERT_EQ(MemoLines().size(), 3u);
        Memo()->setPlainText(QStringLiteral("a.txt\nbig/large.bin\nz.txt"));
    }

    // Every file below `folder` whose name marks a copy in progress.
    static std::vector<std::string> Temporaries(const std::string& folder) {
        std::vector<std::string> found;
        if (!fs::exists(folder)) return found;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.path().filename().string().starts_with(".kestrune-")) {
                found.push_back(entry.path().string());
            }
        }
        return found;
    }

    TTempTree tree;
    TTempTree out;
};

TEST_F(LongExportTest, ProcessesEventsWithEveryButtonDisabledAndMovesTheBar) {
    const int barMax = Bar()->Max();
    std::vector<std::string> buttonsSeen;
    int highestPosition = 0;
    int maxSeen = 0;
    const TTickProbe probe([&](int) {
        buttonsSeen.push_back(Buttons() + (Button("btnSelectFolder")->isEnabled() ? "1" : "0"));
        highestPosition = std::max(highestPosition, Bar()->Position());
        maxSeen = Bar()->Max();
    });
    Export(out.Root());
    ASSERT_FALSE(buttonsSeen.empty()) << "no events processed during the export";
    for (const std::string& state : buttonsSeen) EXPECT_EQ(state, "00000");
    EXPECT_EQ(maxSeen, 1000);
    EXPECT_GT(highestPosition, 0);
    EXPECT_EQ(ReadWholeFile(out.Path("z.txt")), "last");
    EXPECT_EQ(fs::file_size(out.Path("big/large.bin")), std::size_t{48} << 20);
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_EQ(Buttons(), "1001") << "the buttons are back as they were";
    EXPECT_TRUE(Button("btnSelectFolder")->isEnabled());
    EXPECT_EQ(Bar()->Max(), barMax);
    EXPECT_EQ(Bar()->Position(), 0);
}

// Closing the window during the export asks first, the export standing still meanwhile; Yes
// stops it, No lets it go on. A termination signal stops it without asking, even while the
// question is up.
enum class TWhileAsked { Nothing, ClosedAgain, Terminated };

struct TStopCase {
    const char* name;
    bool bySignal;  // a termination signal rather than a close
    bool answer;    // Yes to the question
    TWhileAsked whileAsked;
    bool stops;
};

std::ostream& operator<<(std::ostream& out, const TStopCase& c) {
    return out << c.name;
}

class StoppedExportTest : public LongExportTest, public ::testing::WithParamInterface<TStopCase> {};

TEST_P(StoppedExportTest, AsksOnCloseAndStopsWithoutAPartialFile) {
    const TStopCase& c = GetParam();
    TTerminationSignals termination;
    QObject::connect(&termination, &TTerminationSignals::Requested, form.get(), &TForm2::Terminate);
    if (!c.bySignal) dialogs.questionAnswers.push_back(c.answer);
    std::string buttonsWhileAsked;
    bool lastCopiedWhileAsked = false;
    dialogs.whileAsked = [&] {
        // What the question's own event loop runs while the user thinks.
        if (c.whileAsked == TWhileAsked::ClosedAgain) form->close();
        if (c.whileAsked == TWhileAsked::Terminated) {
            std::raise(SIGTERM);
            EXPECT_TRUE(QTest::qWaitFor([&] { return termination.Received() != 0; }));
        }
        QTest::qWait(20);
        buttonsWhileAsked = Buttons();
        lastCopiedWhileAsked = Exists(out.Path("z.txt"));
    };
    bool asked = false;
    const TTickProbe probe([&](int) {
        if (asked) return;
        asked = true;
        if (c.bySignal) {
            std::raise(SIGTERM);
        } else {
            form->close();
        }
    });
    Export(out.Root());
    EXPECT_TRUE(asked);
    if (c.bySignal) {
        EXPECT_EQ(dialogs.questions, std::vector<QString>{});
    } else {
        EXPECT_EQ(dialogs.questions,
                  (std::vector<QString>{QStringLiteral("Выгрузка не закончена. Прервать?")}));
        EXPECT_EQ(buttonsWhileAsked, "0000");
        EXPECT_FALSE(lastCopiedWhileAsked) << "the export went on while the question was up";
    }
    if (c.stops) {
        EXPECT_FALSE(form->isVisible()) << "the window closes once the export has stopped";
        EXPECT_FALSE(Exists(out.Path("z.txt"))) << "the export went on after it was told to stop";
        if (Exists(out.Path("a.txt"))) {
            EXPECT_EQ(ReadWholeFile(out.Path("a.txt")), "first");
        }
    } else {
        EXPECT_TRUE(form->isVisible());
        EXPECT_EQ(ReadWholeFile(out.Path("a.txt")), "first");
        EXPECT_EQ(ReadWholeFile(out.Path("z.txt")), "last");
        EXPECT_EQ(Buttons(), "1001");
    }
    if (Exists(out.Path("big/large.bin"))) {
        EXPECT_EQ(fs::file_size(out.Path("big/large.bin")), std::size_t{48} << 20)
            << "a short file";
    }
    EXPECT_EQ(Temporaries(out.Root()), std::vector<std::string>{});
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_TRUE(dialogs.errors.empty());
    const bool terminated = c.bySignal || c.whileAsked == TWhileAsked::Terminated;
    EXPECT_EQ(termination.Received(), terminated ? SIGTERM : 0);
}

INSTANTIATE_TEST_SUITE_P(
    By, StoppedExportTest,
    ::testing::Values(
        TStopCase{"ClosingAnsweredYes", false, true, TWhileAsked::Nothing, true},
        TStopCase{"ClosingAnsweredNo", false, false, TWhileAsked::Nothing, false},
        TStopCase{"ClosingAgainWhileAsked", false, false, TWhileAsked::ClosedAgain, false},
        TStopCase{"TerminationSignalWhileAsked", false, false, TWhileAsked::Terminated, true},
        TStopCase{"TerminationSignal", true, false, TWhileAsked::Nothing, true}),
    [](const ::testing::TestParamInfo<TStopCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kestrune::window_test
