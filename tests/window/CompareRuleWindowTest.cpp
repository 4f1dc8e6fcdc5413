// The window's rules of comparison, chosen by key or from Memo3's context menu and kept across
// restarts, each listing what the real command line lists by the same rule; new empty folders;
// and the files the patch removed, in their dialog and the list it saves.

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <set>
#include <utility>

#include "FastPulses.h"
#include "FormDriver.h"
#include "ProgramState.h"
#include "SnapshotFile.h"
#include "TempTree.h"

namespace kestrune::window_test {
namespace {

using test::TTempTree;

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> lines;
    for (const QString& line : Q(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        lines.push_back(line.toStdString());
    return lines;
}

void Rewrite(const TTempTree& tree, const std::string& name, const std::string& contents,
             std::timespec mtime) {
    std::ofstream(tree.Path(name), std::ios::binary | std::ios::trunc) << contents;
    tree.SetTime(name, mtime);
}

const QString kNoDigests =
    QStringLiteral("В снимке нет контрольных сумм: файлы будут сравниваться по времени и размеру.");
const QString kFromTheNextScan = QStringLiteral(
    "Новое правило сравнения будет действовать со следующего сбора информации о файлах или "
    "загрузки снимка.");

class CompareRuleWindowTest : public TFormTest {
  protected:
    // Ctrl+1, Ctrl+2 or Ctrl+3.
    void Choose(TChangeRule rule) {
        Press(rule == TChangeRule::Stamp  ? Qt::Key_1
              : rule == TChangeRule::Time ? Qt::Key_2
                                          : Qt::Key_3);
    }

    // The patch: restamped.bin gets a new time with the same bytes, rewritten.txt new bytes of
    // the same size under its old time, grown.txt six bytes more under its old time (as tar -x and
    // cp -p leave files); sub/gone.txt and the empty folder old-empty go, new.txt, the empty
    // fresh and sub/new-empty come.
    void ApplyPatch() {
        tree.SetTime("restamped.bin", kAfter);
        Rewrite(tree, "rewritten.txt", "gamma2", kBefore);
        Rewrite(tree, "grown.txt", "delta, longer", kBefore);
        std::filesystem::remove(tree.Path("sub/gone.txt"));
        std::filesystem::remove(tree.Path("old-empty"));
        tree.AddFile("new.txt", kAfter, "new");
        tree.AddFolder("fresh");
        tree.AddFolder("sub/new-empty");
    }

    // What `Kestrune changes` lists of the before snapshot in `file` and the tree as it is now.
    std::vector<std::string> CommandLineList(const std::string& file, const char* rule) const {
        return Split(RunProgram({QStringLiteral("changes"), QStringLiteral("--by"),
                                 QLatin1String(rule), Q(file), Q(tree.Root())}));
    }

    TTempTree tree{{{"same.txt", kBefore, "alpha"},
                    {"restamped.bin", kBefore, "beta"},
                    {"rewritten.txt", kBefore, "gamma1"},
                    {"grown.txt", kBefore, "delta, "},
                    {"sub/gone.txt", kBefore, "epsilon"},
                    {"sub/kept.txt", kBefore, "zeta"},
                    {"old-empty/", kBefore}}};
    TTempTree files;  // where the snapshot files and lists go
};

struct TRuleCase {
    const char* name;  // as the command line takes it
    TChangeRule rule;
    std::vector<std::string> listed;  // sorted
};

class RuleListsTest : public CompareRuleWindowTest,
                      public ::testing::WithParamInterface<TRuleCase> {};

// The window lists what the command line lists by the same rule, in the same order; only the
// content rule lists exactly what changed. Ctrl+S saves the digests the content rule took.
TEST_P(RuleListsTest, ListsWhatTheCommandLineListsByTheSameRule) {
    const TRuleCase& row = GetParam();
    Choose(row.rule);
    FirstScan(tree.Root());
    EXPECT_EQ(BeforeList.HasDigests(), row.rule == TChangeRule::Content);
    const std::string file = files.Path("before.mtree");
    Save(file);
    ApplyPatch();
    SecondScan(tree.Root());
    EXPECT_EQ(test::Sorted(MemoLines()), row.listed);
    EXPECT_EQ(MemoLines(), CommandLineList(file, row.name));
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_EQ(Buttons(), "1001");
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RuleListsTest,
    ::testing::Values(
        TRuleCase{"content",
                  TChangeRule::Content,
                  {"fresh/", "grown.txt", "new.txt", "rewritten.txt", "sub/new-empty/"}},
        TRuleCase{"time",
                  TChangeRule::Time,
                  {"fresh/", "grown.txt", "new.txt", "restamped.bin", "sub/new-empty/"}},
        TRuleCase{
            "stamp", TChangeRule::Stamp, {"fresh/", "new.txt", "restamped.bin", "sub/new-empty/"}}),
    [](const auto& row) { return std::string(row.param.name); });

// The choice is kept in the configuration file and read back at the next start; a missing or
// unknown value is the stamp rule.
TEST_F(CompareRuleWindowTest, TheChoiceIsKeptAcrossARestart) {
    EXPECT_TRUE(Action("actRuleStamp")->isChecked()) << "nothing kept yet";
    Choose(TChangeRule::Time);
    EXPECT_TRUE(Action("actRuleTime")->isChecked());
    EXPECT_FALSE(Action("actRuleStamp")->isChecked());
    form.reset();
    const std::string conf = configHome.Path("kestrune/kestrune.conf");
    EXPECT_EQ(test::ReadWholeFile(conf), std::optional<std::string>("[compare]\nrule=time\n"));

    for (const auto& [kept, action] :
         {std::pair{"content", "actRuleContent"}, std::pair{"time", "actRuleTime"},
          std::pair{"stamp", "actRuleStamp"}, std::pair{"sha256", "actRuleStamp"},
          std::pair{"", "actRuleStamp"}}) {
        std::ofstream(conf, std::ios::trunc) << "[compare]\nrule=" << kept << "\n";
        form = std::make_unique<TForm2>(dialogs);
        EXPECT_TRUE(Action(action)->isChecked()) << "kept: " << kept;
        form.reset();
    }
    std::filesystem::remove(conf);
    form = std::make_unique<TForm2>(dialogs);
    EXPECT_TRUE(Action("actRuleStamp")->isChecked()) << "no file";
    form->show();
}

// A second scan compares by the rule in force when its before snapshot was taken; a choice made
// in between says that it waits for the next first scan.
TEST_F(CompareRuleWindowTest, TheSecondScanKeepsTheRuleOfItsFirstScan) {
    FirstScan(tree.Root());
    Choose(TChangeRule::Stamp);  // the rule in force: nothing to say
    EXPECT_TRUE(dialogs.messages.empty());
    Choose(TChangeRule::Content);
    EXPECT_EQ(dialogs.messages, std::vector<QString>{kFromTheNextScan});
    EXPECT_TRUE(Action("actRuleContent")->isChecked());
    ApplyPatch();
    SecondScan(tree.Root());
    EXPECT_EQ(test::Sorted(MemoLines()),
              (std::vector<std::string>{"fresh/", "new.txt", "restamped.bin", "sub/new-empty/"}))
        << "by stamp";
    Click("btnReset");
    Choose(TChangeRule::Stamp);  // in the start state nothing waits for it
    EXPECT_EQ(dialogs.messages.size(), 1u);
}

// A snapshot file with digests is compared by content; one without them, under the content
// rule, by time and size, which the window says once, at the load.
TEST_F(CompareRuleWindowTest, ALoadedFileIsComparedByContentWhereItHoldsDigests) {
    const std::string plain = files.Path("plain.mtree");
    const std::string digested = files.Path("digested.mtree");
    RunProgram({QStringLiteral("snapshot"), Q(tree.Root()), QStringLiteral("-o"), Q(plain)});
    RunProgram({QStringLiteral("snapshot"), QStringLiteral("--digest"), Q(tree.Root()),
                QStringLiteral("-o"), Q(digested)});
    ApplyPatch();
    Choose(TChangeRule::Content);

    Load(plain);
    EXPECT_EQ(dialogs.messages, std::vector<QString>{kNoDigests});
    Click("btnSecondScan");
    EXPECT_EQ(MemoLines(), CommandLineList(plain, "time"));
    EXPECT_EQ(dialogs.messages.size(), 1u) << "said once";

    Click("btnReset");
    Load(digested);
    Click("btnSecondScan");
    EXPECT_EQ(MemoLines(), CommandLineList(digested, "content"));
    EXPECT_EQ(test::Sorted(MemoLines()),
              (std::vector<std::string>{"fresh/", "grown.txt", "new.txt", "rewritten.txt",
                                        "sub/new-empty/"}));
    EXPECT_EQ(dialogs.messages.size(), 1u);
}

// Ctrl+R shows the removed files in the order of the before snapshot, with their count, and
// saves them as `changes --removed` writes them; it is there only once a second scan found some,
// also when that scan listed nothing.
TEST_F(CompareRuleWindowTest, TheRemovedFilesDialogListsAndSavesThem) {
    // A name in Latin-1, as old archives make them: shown as Windows-1251 reads it, saved under
    // its own bytes.
    const std::string latin1 = "caf\xe9.txt";
    tree.AddFile(latin1, kBefore, "eta");
    Press(Qt::Key_R);
    EXPECT_FALSE(Action("actRemoved")->isEnabled());
    FirstScan(tree.Root());
    const std::string file = files.Path("before.mtree");
    Save(file);
    EXPECT_FALSE(Action("actRemoved")->isEnabled()) << "no second scan yet";
    for (const std::string& gone : {std::string("sub/gone.txt"), std::string("old-empty"), latin1})
        std::filesystem::remove(tree.Path(gone));
    SecondScan(tree.Root());
    EXPECT_EQ(Memo()->toPlainText(), QStringLiteral("Файлы не изменились."));
    EXPECT_EQ(AfterList.Count(), 0u);
    ASSERT_TRUE(Action("actRemoved")->isEnabled());

    // What the command line lists, one name a NUL byte, in the order of the before snapshot.
    std::vector<std::string> names;
    {
        const std::string listed =
            RunProgram({QStringLiteral("changes"), QStringLiteral("--removed"),
                        QStringLiteral("-0"), Q(file)});
        for (std::size_t at = 0, end; (end = listed.find('\0', at)) != std::string::npos;
             at = end + 1)
            names.push_back(listed.substr(at, end - at));
    }
    EXPECT_EQ(test::Sorted(names),
              (std::vector<std::string>{latin1, "old-empty/", "sub/gone.txt"}));
    const std::string list = files.Path("removed.txt");
    dialogs.removedSaves = {1};
    dialogs.fileAnswers.emplace_back(Q(list));
    Press(Qt::Key_R);
    ASSERT_EQ(dialogs.removedShown.size(), 1u);
    const TFakeDialogs::TRemovedShown& shown = dialogs.removedShown[0];
    EXPECT_EQ(shown.heading, QStringLiteral("Удалено файлов и пустых папок: 3."));
    QStringList expected;
    std::string removed;
    for (const std::string& name : names) {
        expected.push_back(name == latin1 ? QStringLiteral("cafй.txt") : Q(name));
        removed += name + "\n";
    }
    EXPECT_EQ(shown.names, expected);
    EXPECT_EQ(shown.owner, form.get());
    ASSERT_EQ(dialogs.fileAsks.size(), 2u);
    const TFakeDialogs::TFileAsk& asked = dialogs.fileAsks[1];
    EXPECT_TRUE(asked.save);
    EXPECT_EQ(asked.title, QStringLiteral("Сохранить список удалённых файлов"));
    EXPECT_TRUE(asked.start.endsWith(QStringLiteral("-removed.txt"))) << asked.start.toStdString();
    EXPECT_EQ(asked.filter, QStringLiteral("Текстовые файлы (*.txt)"));
    EXPECT_EQ(test::ReadWholeFile(list), std::optional<std::string>(removed));
    EXPECT_TRUE(dialogs.messages.empty());

    // A list that cannot be written says where and why, and leaves nothing behind.
    const std::string nowhere = files.Path("missing/removed.txt");
    dialogs.removedSaves = {1};
    dialogs.fileAnswers.emplace_back(Q(nowhere));
    Press(Qt::Key_R);
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_TRUE(dialogs.messages[0].startsWith(
        QStringLiteral("Не удалось сохранить список.\n\n%1 — ").arg(Q(nowhere))))
        << dialogs.messages[0].toStdString();
    EXPECT_FALSE(test::Exists(nowhere));

    // A file that only changed: nothing removed.
    Click("btnReset");
    EXPECT_FALSE(Action("actRemoved")->isEnabled());
    FirstScan(tree.Root());
    tree.SetTime("same.txt", kAfter);
    SecondScan(tree.Root());
    EXPECT_EQ(MemoLines(), std::vector<std::string>{"same.txt"});
    EXPECT_FALSE(Action("actRemoved")->isEnabled());
    Press(Qt::Key_R);
    EXPECT_EQ(dialogs.removedShown.size(), 2u) << "no dialog without removed files";
}

// "Сброс" pressed while the second scan reads files for their digests stops the reading at its
// next tick, before anything is compared, and resets.
TEST_F(CompareRuleWindowTest, ResetDuringTheContentReadingStopsTheScan) {
    TTempTree many(test::ManyFiles(3000));
    for (const char* big : {"big1.bin", "big2.bin", "big3.bin", "big4.bin"})
        many.AddFile(big, kBefore, std::string(std::size_t{32} << 20, 'x'));
    Choose(TChangeRule::Content);
    FirstScan(many.Root());
    ASSERT_TRUE(BeforeList.HasDigests());
    const test::TFastPulses pulses;
    bool pressed = false, wentOn = false;
    TTickProbe probe([&](int) {
        if (pressed) {
            wentOn = wentOn || AfterList.HasDigests() || !Memo()->document()->isEmpty();
            return;
        }
        if (Buttons() != "1000") return;  // not yet inside the scan
        // The walk has filled the bar once every file is recorded; the reading starts it over,
        // and the digests come into the after snapshot only once all are read.
        if (FilesIn(AfterList) == 3004 && Bar()->Position() < Bar()->Max() &&
            !AfterList.HasDigests()) {
            pressed = true;
            Click("btnReset");
        }
    });
    SecondScan(many.Root());
    probe.Stop();
    ASSERT_TRUE(pressed) << "the reading gave no tick to press it in";
    EXPECT_FALSE(wentOn) << "the scan went on after the reset";
    ExpectStartState();
    EXPECT_TRUE(dialogs.messages.empty());
}

// The second scan by content queues the files it must read at each tick of its walk. Over a walk
// of many ticks it lists what the command line lists; "Сброс" pressed midway through the walk,
// with files already being read, stops the scan and resets.
TEST_F(CompareRuleWindowTest, TheContentReadingBesideTheWalkListsWhatTheCommandLineLists) {
    // 3000 files, 50 to a folder: the walk records a folder at a time, so it ticks between them.
    std::vector<test::TEntryPlan> plan;
    for (std::size_t i = 0; i < 3000; ++i) {
        const std::string n = std::to_string(i);
        plan.push_back(
            {"d" + std::to_string(i / 50) + "/f" + n + ".txt", kBefore, "contents " + n});
    }
    const TTempTree many(plan);
    Choose(TChangeRule::Content);
    FirstScan(many.Root());
    const std::string file = files.Path("before.mtree");
    Save(file);
    // Every 7th file gets new bytes of its size under its old time, every 10th a new time only.
    std::vector<std::string> changed;
    for (std::size_t i = 0; i < plan.size(); i += 7) {
        std::string contents = plan[i].contents;
        contents[0] = 'C';
        Rewrite(many, plan[i].path, contents, plan[i].mtime);
        changed.push_back(plan[i].path);
    }
    for (std::size_t i = 3; i < plan.size(); i += 10) many.SetTime(plan[i].path, kAfter);
    const std::vector<std::string> expected = test::Sorted(changed);

    const test::TFastPulses pulses;
    for (const bool stopMidway : {false, true}) {
        SCOPED_TRACE(stopMidway ? "stopped midway" : "run to its end");
        std::set<std::size_t> ticks;  // the files recorded at each tick of the walk
        bool pressed = false;
        TTickProbe probe([&](int) {
            if (pressed || Buttons() != "1000") return;  // not inside the scan
            const std::size_t recorded = FilesIn(AfterList);
            if (recorded == 0 || recorded == plan.size()) return;
            ticks.insert(recorded);
            if (stopMidway && recorded >= plan.size() / 2) {
                pressed = true;
                Click("btnReset");
            }
        });
        SecondScan(many.Root());
        probe.Stop();
        EXPECT_GE(ticks.size(), 3u) << "the walk ticked too seldom to queue its files in parts";
        if (stopMidway) {
            ASSERT_TRUE(pressed);
            ExpectStartState();
        } else {
            EXPECT_EQ(test::Sorted(MemoLines()), expected);
            EXPECT_EQ(MemoLines(),
                      Split(RunProgram({QStringLiteral("changes"), QStringLiteral("--by"),
                                        QStringLiteral("content"), Q(file), Q(many.Root())})));
            Click("btnReset");
            Load(file);
        }
    }
    EXPECT_TRUE(dialogs.messages.empty());
}

// Memo3's context menu: Qt's own items, then the three rules with the one in force checked, then
// the removed files, enabled as their keys are, then the patch in one file, enabled as "Выгрузить
// патч".
TEST_F(CompareRuleWindowTest, Memo3sContextMenuHoldsTheRulesAndTheRemovedFiles) {
    struct TItem {
        QString text;
        bool enabled;
        bool checked;
        bool operator==(const TItem&) const = default;
    };
    const auto menuItems = [&] {
        std::vector<TItem> items;
        QTimer::singleShot(0, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (menu == nullptr) return;
            for (QAction* action : menu->actions())
                items.push_back({action->isSeparator() ? QStringLiteral("-") : action->text(),
                                 action->isEnabled(), action->isChecked()});
            menu->close();
        });
        emit Memo()->customContextMenuRequested(Memo()->rect().center());
        return items;
    };
    Choose(TChangeRule::Content);
    std::vector<TItem> items = menuItems();
    ASSERT_GE(items.size(), 9u);
    const std::size_t standard = items.size() - 8;
    EXPECT_GT(standard, 1u) << "Qt's own items come first";
    const std::vector<TItem> ours(items.begin() + static_cast<std::ptrdiff_t>(standard),
                                  items.end());
    const auto expected = [](bool scanned) {
        return std::vector<TItem>{{QStringLiteral("-"), true, false},
                                  {QStringLiteral("Сравнивать по отметке времени"), true, false},
                                  {QStringLiteral("Сравнивать по времени и размеру"), true, false},
                                  {QStringLiteral("Сравнивать по содержимому"), true, true},
                                  {QStringLiteral("-"), true, false},
                                  {QStringLiteral("Удалённые файлы…"), scanned, false},
                                  {QStringLiteral("-"), true, false},
                                  {QStringLiteral("Сохранить патч одним файлом…"), scanned, false}};
    };
    EXPECT_TRUE(ours == expected(false));

    FirstScan(tree.Root());
    ApplyPatch();
    SecondScan(tree.Root());
    items = menuItems();
    ASSERT_GE(items.size(), 8u);
    EXPECT_TRUE(std::vector<TItem>(items.end() - 8, items.end()) == expected(true));
    EXPECT_TRUE(dialogs.messages.empty());
}

}  // namespace
}  // namespace kestrune::window_test
