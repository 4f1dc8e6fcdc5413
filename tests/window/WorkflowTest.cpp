// The workflow from the window's buttons: the two scans with their progress bar, the result
// list, the export, the reset from every state, the folder picker, closing during a scan.

#include <QApplication>
#include <QTest>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "FormDriver.h"
#include "ProgramState.h"
#include "TempTree.h"

namespace kestrune::window_test {
namespace {

using test::Exists;
using test::ReadWholeFile;
using test::Sorted;
using test::TEntryPlan;
using test::TTempTree;

using WorkflowTest = TFormTest;

TEST_F(WorkflowTest, StartsReady) {
    ExpectStartState();
}

// Each operation pressed with an empty folder box, in a state where its button is enabled.
class EmptyFolderBoxTest : public TFormTest, public ::testing::WithParamInterface<int> {};

TEST_P(EmptyFolderBoxTest, SaysSoAndChangesNothing) {
    TTempTree tree({{"a.txt", kBefore}});
    const TTempTree destination;
    const int step = GetParam();  // 0: first scan, 1: second scan, 2: export
    if (step >= 1) FirstScan(tree.Root());
    if (step >= 2) {
        tree.AddFile("b.txt", kBefore);
        SecondScan(tree.Root());
    }
    const std::string buttons = Buttons();
    const QString memo = Memo()->toPlainText();
    const int position = Bar()->Position();
    Folder()->clear();
    Click(step == 0 ? "btnFirstScan" : step == 1 ? "btnSecondScan" : "btnExtract");
    EXPECT_EQ(dialogs.messages, (std::vector<QString>{QStringLiteral("Сначала выберите папку.")}));
    EXPECT_EQ(Buttons(), buttons);
    EXPECT_EQ(Memo()->toPlainText(), memo);
    EXPECT_EQ(Bar()->Position(), position);
    EXPECT_TRUE(std::filesystem::is_empty(destination.Root()));
}

std::string OperationName(const ::testing::TestParamInfo<int>& row) {
    return row.param == 0 ? "FirstScan" : row.param == 1 ? "SecondScan" : "Export";
}

INSTANTIATE_TEST_SUITE_P(Operations, EmptyFolderBoxTest, ::testing::Values(0, 1, 2), OperationName);

// The bar through both scans of a tree, seen at the first tick of each scan and at its end.
struct TBarCase {
    int files;
    int maxAfterFirstScan;
    int positionAtFirstScanTick;   // -1: the scan has no tick
    int positionAtSecondScanTick;  // -1: the scan has no tick
};

std::ostream& operator<<(std::ostream& out, const TBarCase& c) {
    return out << c.files << " files";
}

class ProgressBarTest : public TFormTest, public ::testing::WithParamInterface<TBarCase> {};

TEST_P(ProgressBarTest, FollowsTheScans) {
    const TBarCase& c = GetParam();
    const TTempTree tree(test::ManyFiles(c.files));
    // The bar's position after the first step of the scan that `button` starts, -1 without one.
    // A tick is told from other event processing by the buttons, which a scan holds as
    // `running`: every operation waits for the first scan, only the reset stays open in the
    // second. Both scans start with the bar at 0, which pulses before the first step leave.
    auto firstTick = [&](const char* button, const char* running) {
        int position = -1;
        TTickProbe probe([&](int) {
            if (position < 0 && Buttons() == running && Bar()->Position() != 0) {
                position = Bar()->Position();
            }
        });
        Click(button);
        return position;
    };
    Folder()->setText(QString::fromStdString(tree.Root()));
    EXPECT_EQ(firstTick("btnFirstScan", "0000"), c.positionAtFirstScanTick);
    EXPECT_EQ(FilesIn(BeforeList), static_cast<std::size_t>(c.files));
    EXPECT_EQ(Bar()->Max(), c.maxAfterFirstScan);
    EXPECT_EQ(Bar()->Position(), 0);
    EXPECT_EQ(Buttons(), "1010");

    EXPECT_EQ(firstTick("btnSecondScan", "1000"), c.positionAtSecondScanTick);
    EXPECT_EQ(Bar()->Max(), c.maxAfterFirstScan);
    EXPECT_EQ(Bar()->Position(), 0);
    EXPECT_LT(Bar()->minimum(), Bar()->maximum()) << "no busy indicator";
}

INSTANTIATE_TEST_SUITE_P(Trees, ProgressBarTest,
                         ::testing::Values(TBarCase{5000, 4999, 100, 1000},
                                           // A Max of exactly 1000 moves one step per tick.
                                           TBarCase{1001, 1000, 100, 1}, TBarCase{1, 0, -1, -1}),
                         [](const auto& row) { return std::to_string(row.param.files) + "Files"; });

TEST_F(WorkflowTest, NoChangeThenARepeatedSecondScanListsOnlyFiles) {
    TTempTree tree({{"a.txt", kBefore}, {"sub/b.txt", kBefore}});
    FirstScan(tree.Root());
    SecondScan(tree.Root());
    EXPECT_EQ(Memo()->toPlainText(), QStringLiteral("Файлы не изменились."));
    EXPECT_EQ(Buttons(), "1010");
    EXPECT_EQ(Folder()->text().toStdString(), tree.Root()) << "kept for the next scan";
    EXPECT_EQ(Bar()->Position(), 0);
    EXPECT_EQ(AfterList.Count(), 0u);

    SecondScan(tree.Root());  // still nothing: the message stands once
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{"Файлы не изменились."}));

    tree.SetTime("sub/b.txt", kAfter);  // the patch, at last
    SecondScan(tree.Root());
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{"sub/b.txt"}));
    EXPECT_EQ(Buttons(), "1001");
    EXPECT_TRUE(dialogs.messages.empty());
}

TEST_F(WorkflowTest, ChangesAreListedThenExportedAsTheyStandAndAgain) {
    TTempTree tree(
        {{"same.txt", kBefore}, {"data/maps/town.dat", kBefore, "old"}, {"gone.txt", kBefore}});
    const TTempTree out1, out2;
    FirstScan(tree.Root());
    tree.Add({{"data/maps/town.dat", kAfter, "new"},
              {"data/new.txt", kBefore, "added"},
              {"top.txt", kBefore, "top"}});
    std::filesystem::remove(tree.Path("gone.txt"));
    SecondScan(tree.Root());
    EXPECT_EQ(Sorted(MemoLines()),
              (std::vector<std::string>{"data/maps/town.dat", "data/new.txt", "top.txt"}));
    EXPECT_EQ(Buttons(), "1001");
    EXPECT_TRUE(Folder()->text().isEmpty()) << "emptied for the destination";

    Export(out1.Root());
    EXPECT_EQ(ReadWholeFile(out1.Path("data/maps/town.dat")), "new");
    EXPECT_EQ(ReadWholeFile(out1.Path("data/new.txt")), "added");
    EXPECT_EQ(ReadWholeFile(out1.Path("top.txt")), "top");
    EXPECT_FALSE(Exists(out1.Path("same.txt")));
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_EQ(Buttons(), "1001");

    // The user edits the list: drops a line and adds names exactly as typed, a no-break space
    // and a leading blank included.
    const std::string odd = "with\u00a0nbsp.txt", blank = " lead.txt";
    tree.Add({{odd, kBefore, "nbsp"},
              {blank, kBefore, "blank"},
              {"data/new.txt", kAfter, "added again"}});
    Memo()->setPlainText(QString::fromStdString("data/new.txt\n" + odd + "\n" + blank + "\n"));
    Export(out1.Root());  // the same destination again
    Export(out2.Root());  // and another
    EXPECT_EQ(ReadWholeFile(out1.Path("data/new.txt")), "added again");
    for (const TTempTree* out : {&out1, &out2}) {
        EXPECT_EQ(ReadWholeFile(out->Path(odd)), "nbsp");
        EXPECT_EQ(ReadWholeFile(out->Path(blank)), "blank");
    }
    EXPECT_FALSE(Exists(out2.Path("top.txt")));
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_TRUE(dialogs.errors.empty());
}

// The destination may lie inside the scanned folder: the copies land there and the sources stay.
TEST_F(WorkflowTest, ExportIntoAFolderInsideTheSource) {
    TTempTree tree({{"a.txt", kBefore}});
    FirstScan(tree.Root());
    tree.Add({{"a.txt", kAfter, "patched"}, {"data/b.txt", kBefore, "added"}});
    SecondScan(tree.Root());
    Export(tree.Path("patch"));
    Export(tree.Path("patch"));  // again, over its own earlier copies
    EXPECT_EQ(ReadWholeFile(tree.Path("patch/a.txt")), "patched");
    EXPECT_EQ(ReadWholeFile(tree.Path("patch/data/b.txt")), "added");
    EXPECT_EQ(ReadWholeFile(tree.Path("a.txt")), "patched");
    EXPECT_FALSE(Exists(tree.Path("patch/patch")));
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_TRUE(dialogs.errors.empty());
}

// "..." pressed while a scan runs fills the folder box, but the scan keeps the folder it took.
TEST_F(WorkflowTest, PickingAFolderDuringAScanChangesOnlyTheBox) {
    const TTempTree tree(test::ManyFiles(2000));
    const TTempTree other;
    dialogs.pickerAnswers = {QString::fromStdString(other.Root())};
    bool picked = false;
    TTickProbe probe([&](int) {
        if (picked || Buttons() != "0000") return;  // not yet inside the scan
        picked = true;
        Click("btnSelectFolder");
    });
    FirstScan(tree.Root());
    probe.Stop();
    ASSERT_TRUE(picked) << "the scan gave no tick to pick in";
    EXPECT_EQ(FilesIn(BeforeList), 2000u);
    EXPECT_EQ(BaseFolder, tree.Root());
    EXPECT_EQ(Folder()->text().toStdString(), other.Root());
    EXPECT_EQ(Buttons(), "1010");
}

TEST_F(WorkflowTest, ExportToARelativeFolderWhoseFirstFolderIsMissingShowsTheErrorBox) {
    TTempTree tree({{"a.txt", kBefore}});
    FirstScan(tree.Root());
    tree.AddFile("b.txt", kBefore);
    SecondScan(tree.Root());
    const std::string relative = "kestrune-missing-" + std::to_string(::getpid()) + "/sub";
    Export(relative);
    EXPECT_EQ(dialogs.errors,
              (std::vector<QString>{QStringLiteral("Unable to create directory.")}));
    EXPECT_FALSE(Exists(relative));
    EXPECT_EQ(Buttons(), "1001") << "the program goes on";
}

// "Сброс" from each state in which it is enabled: after the first scan, after a second scan
// without changes, with changes listed, after an export.
class ResetTest : public TFormTest, public ::testing::WithParamInterface<int> {};

TEST_P(ResetTest, RestoresTheStartState) {
    TTempTree tree({{"a.txt", kBefore}});
    const TTempTree out;
    const int steps = GetParam();
    FirstScan(tree.Root());
    if (steps >= 1) SecondScan(tree.Root());
    if (steps >= 2) {
        tree.AddFile("b.txt", kBefore);
        SecondScan(tree.Root());
    }
    if (steps >= 3) Export(out.Root());
    Click("btnReset");
    ExpectStartState();
    EXPECT_EQ(BaseFolder, tree.Root()) << "the reset leaves it";
    FirstScan(tree.Root());  // and everything can start over
    EXPECT_EQ(Buttons(), "1010");
}

std::string StateName(const ::testing::TestParamInfo<int>& row) {
    static const char* const names[] = {"BeforeSnapshotTaken", "NoChange", "ChangesListed",
                                        "Exported"};
    return names[row.param];
}

INSTANTIATE_TEST_SUITE_P(States, ResetTest, ::testing::Values(0, 1, 2, 3), StateName);

// "Сброс" pressed while the second scan's walk, or its comparison, processes events.
class ResetDuringScanTest : public TFormTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ResetDuringScanTest, StopsTheScanAtItsNextTickThenResets) {
    const bool duringComparison = GetParam();
    const std::vector<TEntryPlan> files = test::ManyFiles(3000);
    const TTempTree tree(files);
    FirstScan(tree.Root());
    for (const TEntryPlan& file : files) tree.SetTime(file.path, kAfter);
    // What the scan had done when "Сброс" was pressed; a walk that went on would record more
    // files, a comparison that went on would move the bar.
    bool pressed = false, wentOn = false;
    std::size_t recordedAtPress = 0;
    int positionAtPress = 0;
    TTickProbe probe([&](int) {
        if (pressed) {
            wentOn = wentOn || AfterList.Count() > recordedAtPress ||
                     Bar()->Position() > positionAtPress;
            return;
        }
        if (Buttons() != "1000") return;  // not yet inside the scan
        // The walk has recorded every file once the comparison runs; the walk's last tick comes
        // after its last file, with the bar full, while the comparison's come with it part-way.
        const bool inComparison = FilesIn(AfterList) == 3000 && Bar()->Position() < Bar()->Max();
        if (duringComparison == inComparison) {
            pressed = true;
            recordedAtPress = AfterList.Count();
            positionAtPress = Bar()->Position();
            EXPECT_EQ(FilesIn(BeforeList), 3000u) << "nothing is emptied under the running scan";
            Click("btnReset");
        }
    });
    SecondScan(tree.Root());
    probe.Stop();
    ASSERT_TRUE(pressed) << "the scan gave no tick to press it in";
    EXPECT_FALSE(wentOn) << "the scan went on after the reset";
    ExpectStartState();
    EXPECT_TRUE(dialogs.messages.empty());
}

INSTANTIATE_TEST_SUITE_P(Phases, ResetDuringScanTest, ::testing::Values(false, true),
                         [](const auto& row) {
                             return std::string(row.param ? "Comparison" : "Walk");
                         });

TEST_F(WorkflowTest, PickerCancelKeepsTheBoxAChoiceFillsIt) {
    Folder()->setText(QStringLiteral("typed"));
    dialogs.pickerAnswers = {std::nullopt, QStringLiteral("/srv/патч"), QString()};
    Click("btnSelectFolder");
    EXPECT_EQ(Folder()->text(), QStringLiteral("typed"));
    Click("btnSelectFolder");
    EXPECT_EQ(Folder()->text(), QStringLiteral("/srv/патч"));
    Click("btnSelectFolder");  // a choice that gives no path
    EXPECT_TRUE(Folder()->text().isEmpty());
    EXPECT_EQ(dialogs.pickerTitles, (std::vector<QString>(3, QStringLiteral("Выберите папку"))));
    EXPECT_EQ(dialogs.pickerOwners, (std::vector<QWidget*>(3, form.get())));
}

// A file rewritten right after the first scan ends, in the same two-second slot as the time the
// scan recorded, would keep its stamp; the scan ends only once that slot is over, processing
// events while it waits, with the buttons as they were during the walk until then.
TEST_F(WorkflowTest, ARewriteRightAfterTheFirstScanIsListed) {
    std::timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    TTempTree tree({{"settings.ini", now, "level=1"}, {"old.txt", kBefore}});
    std::vector<std::string> states;
    TTickProbe probe([&](int) { states.push_back(Buttons()); });
    FirstScan(tree.Root());
    probe.Stop();
    EXPECT_EQ(Buttons(), "1010");
    for (const std::string& state : states) EXPECT_EQ(state, "0000");
    std::ofstream(tree.Path("settings.ini"), std::ios::binary | std::ios::trunc) << "level=2";
    SecondScan(tree.Root());
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{"settings.ini"}));
}

// Closing the window in the middle of either scan.
class CloseDuringScanTest : public TFormTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CloseDuringScanTest, WaitsForTheScanToEndThenCloses) {
    const bool second = GetParam();
    TTempTree tree(test::ManyFiles(2000));
    if (second) {
        FirstScan(tree.Root());
        tree.AddFile("new.txt", kBefore);
    }
    bool closed = false, openAfterClose = false;
    TTickProbe probe([&](int) {
        if (closed || Buttons() != (second ? "1000" : "0000")) return;  // not yet inside the scan
        closed = true;
        form->close();
        openAfterClose = form->isVisible();
    });
    if (second) {
        SecondScan(tree.Root());
    } else {
        FirstScan(tree.Root());
    }
    probe.Stop();
    ASSERT_TRUE(closed) << "the scan gave no tick to close it in";
    EXPECT_TRUE(openAfterClose);
    EXPECT_FALSE(form->isVisible());
    // The scan ran to its end: its own snapshot holds every file.
    EXPECT_EQ(FilesIn(second ? AfterList : BeforeList), second ? 2001u : 2000u);
    if (second) {
        EXPECT_EQ(MemoLines(), (std::vector<std::string>{"new.txt"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Scans, CloseDuringScanTest, ::testing::Values(false, true),
                         [](const auto& row) {
                             return std::string(row.param ? "Second" : "First");
                         });

}  // namespace
}  // namespace kestrune::window_test
