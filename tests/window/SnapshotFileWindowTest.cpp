// The before snapshot outside the window's memory: saved with Ctrl+S, loaded with Ctrl+O, by a
// drop or by the program's argument, the same two commands in the folder box's context menu, the
// copy kept without asking, and files the command line reads and writes.

#include <pwd.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "FormDriver.h"
#include "KeptCopy.h"
#include "ProgramState.h"
#include "SnapshotFile.h"
#include "TempTree.h"

namespace kestrune::window_test {
namespace {

using test::TTempTree;

const QString kFilter = QStringLiteral("Снимки папок (*.mtree)");

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

void Write(const std::string& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// The names of a snapshot file's entries, folders included, as the engine loads them.
std::vector<std::string> NamesIn(const std::string& file, std::string* tree = nullptr) {
    TSnapshot loaded;
    const TSnapshotLoadOutcome outcome =
        LoadSnapshotFile(file, loaded, [](TTickReason) { return true; });
    EXPECT_FALSE(outcome.fault) << file << " does not load, line " << outcome.line;
    if (tree != nullptr) *tree = loaded.Tree();
    std::vector<std::string> names;
    for (std::size_t i = 0; i < loaded.Count(); ++i) names.emplace_back(loaded.Name(i));
    return names;
}

class SnapshotFileWindowTest : public TFormTest {
  protected:
    // Ends the window, which waits for the kept copy to be written.
    void CloseWindow() { form.reset(); }

    // A drop of `path` on `target`; whether the target took it when the drag entered.
    static bool Drop(QWidget* target, const std::string& path) {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(Q(path))});
        // What a file manager offers besides the address, which a text box would insert.
        data.setText(QUrl::fromLocalFile(Q(path)).toString());
        const QPoint at = target->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        if (enter.isAccepted()) QApplication::sendEvent(target, &drop);
        return enter.isAccepted();
    }

    TTempTree tree{{{"a.txt", kBefore}, {"sub/b.txt", kBefore}, {"empty/", kBefore}}};
    TTempTree files;  // where the snapshot files go
};

// Saved after a first scan, loaded after a reset: the second scan then lists the patch as it
// would after the window's own first scan.
TEST_F(SnapshotFileWindowTest, SavedThenLoadedTheSnapshotServesTheSecondScan) {
    EXPECT_FALSE(Action("actSave")->isEnabled()) << "nothing to save yet";
    FirstScan(tree.Root());
    const std::string file = files.Path("saved.mtree");
    Save(file);
    ASSERT_EQ(dialogs.fileAsks.size(), 1u);
    const TFakeDialogs::TFileAsk& asked = dialogs.fileAsks[0];
    EXPECT_TRUE(asked.save);
    EXPECT_EQ(asked.title, QStringLiteral("Сохранить снимок"));
    EXPECT_EQ(asked.start,
              QDir::home().filePath(QFileInfo(Q(tree.Root())).fileName() + "-before.mtree"));
    EXPECT_EQ(asked.filter, kFilter);
    EXPECT_EQ(asked.owner, form.get());
    EXPECT_TRUE(dialogs.messages.empty());
    std::string recorded;
    EXPECT_EQ(test::Sorted(NamesIn(file, &recorded)),
              (std::vector<std::string>{"a.txt", "empty", "sub", "sub/b.txt"}));
    EXPECT_EQ(recorded, tree.Root());
    EXPECT_EQ(Buttons(), "1010") << "saving changes nothing";

    Click("btnReset");
    tree.SetTime("sub/b.txt", kAfter);
    tree.AddFile("c.txt", kAfter);
    Folder()->setText(QStringLiteral("elsewhere"));
    Load(file);
    ASSERT_EQ(dialogs.fileAsks.size(), 2u);
    EXPECT_FALSE(dialogs.fileAsks[1].save);
    EXPECT_EQ(dialogs.fileAsks[1].title, QStringLiteral("Загрузить снимок"));
    EXPECT_EQ(dialogs.fileAsks[1].start, Q(KeptCopyFolder())) << "where the kept copy lies";
    EXPECT_EQ(dialogs.fileAsks[1].filter, kFilter);
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_EQ(Buttons(), "1010") << "as after a first scan";
    EXPECT_EQ(Folder()->text(), Q(tree.Root()));
    EXPECT_EQ(BaseFolder, tree.Root());
    EXPECT_EQ(FilesIn(BeforeList), 2u);
    EXPECT_EQ(Bar()->Max(), 1);
    EXPECT_EQ(Bar()->Position(), 0);
    EXPECT_FALSE(Action("actLoad")->isEnabled());
    EXPECT_TRUE(Action("actSave")->isEnabled());

    Click("btnSecondScan");
    EXPECT_EQ(test::Sorted(MemoLines()), (std::vector<std::string>{"c.txt", "sub/b.txt"}));
}

// A file that does not load leaves the window as it was and says where and why.
struct TBadFileCase {
    const char* name;
    const char* contents;  // nullptr: no file at all
    const char* what;      // after the file's path and a dash
};

class BadSnapshotFileTest : public SnapshotFileWindowTest,
                            public ::testing::WithParamInterface<TBadFileCase> {};

TEST_P(BadSnapshotFileTest, ChangesNothingAndSaysWhatIsWrong) {
    const std::string file = files.Path("bad.mtree");
    if (GetParam().contents != nullptr) Write(file, GetParam().contents);
    Folder()->setText(QStringLiteral("typed"));
    Load(file);
    EXPECT_EQ(dialogs.messages,
              (std::vector<QString>{QStringLiteral("Не удалось загрузить снимок.\n\n%1 — %2")
                                        .arg(Q(file), GetParam().what)}));
    EXPECT_EQ(Buttons(), "0100");
    EXPECT_EQ(BeforeList.Count(), 0u);
    EXPECT_EQ(Folder()->text(), QStringLiteral("typed"));
    EXPECT_EQ(Bar()->Max(), 100);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadSnapshotFileTest,
    ::testing::Values(TBadFileCase{"Missing", nullptr, "нет такого файла или папки"},
                      TBadFileCase{"Empty", "", "файл пуст"},
                      TBadFileCase{"NotASnapshot", "a.txt\n",
                                   "строка 1: это не снимок папки: нет строки «#mtree»"},
                      TBadFileCase{"BadTime", "#mtree\n. type=dir\n./a.txt type=file time=soon\n",
                                   "строка 3: неверное время (time=)"},
                      // Written by this program, and cut short before its last line.
                      TBadFileCase{
                          "CutShort",
                          "#mtree\n#kestrune-snapshot 1\n. type=dir\n./a.txt type=file time=1.0\n",
                          "файл обрывается: он записан не полностью"},
                      TBadFileCase{"ClimbsOut", "#mtree\n./../x type=file time=1.0\n",
                                   "строка 2: путь выходит за пределы папки"}),
    [](const auto& row) { return std::string(row.param.name); });

// Ctrl+O and a dropped snapshot file load only in the Ready state, as a first scan starts only
// there; Ctrl+S saves only once there is a before snapshot. The folder box's context menu holds
// the same two commands after Qt's own.
TEST_F(SnapshotFileWindowTest, CommandsAreEnabledInTheirStatesOnly) {
    const std::string file = files.Path("ok.mtree");
    RunProgram({QStringLiteral("snapshot"), Q(tree.Root()), QStringLiteral("-o"), Q(file)});
    const auto menuItems = [&] {
        std::vector<std::pair<QString, bool>> items;
        QTimer::singleShot(0, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (menu == nullptr) return;
            for (QAction* action : menu->actions())
                items.emplace_back(action->isSeparator() ? QStringLiteral("-") : action->text(),
                                   action->isEnabled());
            menu->close();
        });
        emit Folder()->customContextMenuRequested(Folder()->rect().center());
        return items;
    };
    std::vector<std::pair<QString, bool>> items = menuItems();
    ASSERT_GE(items.size(), 4u);
    const auto standard = items.size() - 3;
    EXPECT_GT(standard, 1u) << "Qt's own items come first";
    EXPECT_EQ(items[standard], std::make_pair(QStringLiteral("-"), true));
    EXPECT_EQ(items[standard + 1].first.left(16), QStringLiteral("Сохранить снимок"));
    EXPECT_FALSE(items[standard + 1].second);
    EXPECT_EQ(items[standard + 2].first.left(16), QStringLiteral("Загрузить снимок"));
    EXPECT_TRUE(items[standard + 2].second);
    Press(Qt::Key_S);  // nothing to save: no dialog

    FirstScan(tree.Root());
    items = menuItems();
    ASSERT_GE(items.size(), 4u);
    EXPECT_TRUE(items[items.size() - 2].second);
    EXPECT_FALSE(items[items.size() - 1].second);
    const std::size_t before = BeforeList.Count();
    Press(Qt::Key_O);  // no dialog either
    EXPECT_FALSE(Drop(form.get(), file)) << "a snapshot file is refused after a first scan";
    EXPECT_TRUE(dialogs.fileAsks.empty());
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_EQ(BeforeList.Count(), before);
    EXPECT_EQ(Buttons(), "1010");
}

// A folder dropped anywhere on the window, the folder box included, fills the folder box; a
// snapshot file dropped in the Ready state loads; other files are refused.
TEST_F(SnapshotFileWindowTest, DropsFillTheFolderBoxOrLoadASnapshot) {
    const std::string file = files.Path("Снимок.MTREE");
    RunProgram({QStringLiteral("snapshot"), Q(tree.Root()), QStringLiteral("-o"), Q(file)});
    Write(files.Path("notes.txt"), "text");

    EXPECT_FALSE(Drop(form.get(), files.Path("notes.txt")));
    EXPECT_TRUE(Drop(Folder(), files.Root()));
    EXPECT_EQ(Folder()->text(), Q(files.Root())) << "the address is not typed into the box";
    EXPECT_TRUE(Drop(Memo(), tree.Path("sub")));
    EXPECT_EQ(Folder()->text(), Q(tree.Path("sub")));
    EXPECT_TRUE(Memo()->document()->isEmpty());
    EXPECT_EQ(Buttons(), "0100");

    EXPECT_TRUE(Drop(form.get(), file));
    EXPECT_EQ(Buttons(), "1010");
    EXPECT_EQ(Folder()->text(), Q(tree.Root()));
    EXPECT_EQ(FilesIn(BeforeList), 2u);
    EXPECT_TRUE(Drop(Folder(), files.Root())) << "folders are taken in every state";
    EXPECT_EQ(Folder()->text(), Q(files.Root()));
    EXPECT_TRUE(dialogs.messages.empty());
}

// A drag event whose source proposes `proposed` among `possible`, as a file manager proposes a
// move when the user holds Shift.
template <class TEvent>
class TProposedDrop : public TEvent {
  public:
    TProposedDrop(QPoint at, Qt::DropActions possible, Qt::DropAction proposed,
                  const QMimeData* data)
        : TEvent(at, possible, data, Qt::LeftButton, Qt::NoModifier) {
        this->m_defaultAction = proposed;
    }
};

struct TDropActionCase {
    const char* name;
    Qt::DropActions possible;
    Qt::DropAction proposed;
    Qt::DropAction taken;  // IgnoreAction: refused
};

std::ostream& operator<<(std::ostream& out, const TDropActionCase& c) {
    return out << c.name;
}

class DropActionTest : public SnapshotFileWindowTest,
                       public ::testing::WithParamInterface<TDropActionCase> {};

// A source that honours a move deletes what was dropped: a proposed move is taken as a copy, or a
// link, and a drop that could only be taken as a move is refused.
TEST_P(DropActionTest, IsTakenAsACopyOrALinkNeverAsAMove) {
    const TDropActionCase& c = GetParam();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(Q(tree.Root()))});
    const QPoint at = form->rect().center();
    TProposedDrop<QDragEnterEvent> enter(at, c.possible, c.proposed, &data);
    ASSERT_EQ(enter.proposedAction(), c.proposed);
    QApplication::sendEvent(form.get(), &enter);
    TProposedDrop<QDropEvent> drop(at, c.possible, c.proposed, &data);
    QApplication::sendEvent(form.get(), &drop);
    const bool taken = c.taken != Qt::IgnoreAction;
    EXPECT_EQ(enter.isAccepted(), taken);
    EXPECT_EQ(drop.isAccepted(), taken);
    if (taken) {
        EXPECT_EQ(enter.dropAction(), c.taken);
        EXPECT_EQ(drop.dropAction(), c.taken);
    }
    EXPECT_EQ(Folder()->text(), taken ? Q(tree.Root()) : QString());
    EXPECT_TRUE(test::IsFolder(tree.Root()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DropActionTest,
    ::testing::Values(
        TDropActionCase{"MoveProposedCopyOffered", Qt::CopyAction | Qt::MoveAction, Qt::MoveAction,
                        Qt::CopyAction},
        TDropActionCase{"MoveProposedLinkOffered", Qt::LinkAction | Qt::MoveAction, Qt::MoveAction,
                        Qt::LinkAction},
        TDropActionCase{"LinkProposed", Qt::CopyAction | Qt::LinkAction | Qt::MoveAction,
                        Qt::LinkAction, Qt::LinkAction},
        TDropActionCase{"OnlyAMoveOffered", Qt::MoveAction, Qt::MoveAction, Qt::IgnoreAction}),
    [](const auto& row) { return std::string(row.param.name); });

// What the program does with its argument: a snapshot file is loaded, a folder fills the box.
// The file was taken with digests, of a tree with a link.
TEST_F(SnapshotFileWindowTest, OpeningAFileLoadsItAndAFolderFillsTheBox) {
    const std::string file = files.Path("opened.mtree");
    tree.AddLink("link", "a.txt", kBefore);
    RunProgram({QStringLiteral("snapshot"), QStringLiteral("--digest"), Q(tree.Root()),
                QStringLiteral("-o"), Q(file)});
    form->Open(Q(files.Root()));
    EXPECT_EQ(Folder()->text(), Q(files.Root()));
    EXPECT_EQ(Buttons(), "0100");
    form->Open(Q(file));
    EXPECT_EQ(Buttons(), "1010");
    EXPECT_EQ(Folder()->text(), Q(tree.Root()));
    EXPECT_EQ(FilesIn(BeforeList), 3u);
    // What only the content rule reads is kept too, for that rule and for saving the file again.
    EXPECT_TRUE(BeforeList.HasDigests());
    const std::optional<std::size_t> link = BeforeList.IndexOf("link");
    ASSERT_TRUE(link);
    ASSERT_NE(BeforeList.LinkTargetOf(*link), nullptr);
    EXPECT_EQ(*BeforeList.LinkTargetOf(*link), "a.txt");
    EXPECT_TRUE(dialogs.messages.empty());
}

// A file bsdtar wrote records no tree: it loads, and the folder box is left to the user.
TEST_F(SnapshotFileWindowTest, AFileWithoutATreeLeavesTheFolderBoxToTheUser) {
    const std::string file = files.Path("bsdtar.mtree");
    QProcess bsdtar;
    bsdtar.start(QStringLiteral("bsdtar"),
                 {QStringLiteral("-cf"), Q(file), QStringLiteral("--format=mtree"),
                  QStringLiteral("-C"), Q(tree.Root()), QStringLiteral(".")});
    if (!bsdtar.waitForFinished(60'000) || bsdtar.exitCode() != 0)
        GTEST_SKIP() << "bsdtar (libarchive-tools) is not installed";
    Folder()->setText(QStringLiteral("typed"));
    Load(file);
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_EQ(Buttons(), "1010");
    EXPECT_EQ(Folder()->text(), QStringLiteral("typed"));
    EXPECT_EQ(FilesIn(BeforeList), 2u);
    tree.SetTime("a.txt", kAfter);
    SecondScan(tree.Root());
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{"a.txt"}));
}

// Every completed first scan is kept without asking; a place where it cannot be written changes
// nothing and says nothing.
TEST_F(SnapshotFileWindowTest, TheFirstScanIsKeptWithoutAsking) {
    FirstScan(tree.Root());
    EXPECT_EQ(Buttons(), "1010");
    EXPECT_EQ(KeptCopyPath(), stateHome.Path("kestrune/last-before.mtree"));
    CloseWindow();
    std::string recorded;
    EXPECT_EQ(test::Sorted(NamesIn(KeptCopyPath(), &recorded)),
              (std::vector<std::string>{"a.txt", "empty", "sub", "sub/b.txt"}));
    EXPECT_EQ(recorded, tree.Root());

    // A new window after a restart: the kept copy serves as the before snapshot.
    tree.AddFile("new.txt", kAfter);
    form = std::make_unique<TForm2>(dialogs);
    form->show();
    Load(KeptCopyPath());
    Click("btnSecondScan");
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{"new.txt"}));

    // XDG_STATE_HOME below a regular file: no folder can be made there.
    Click("btnReset");
    Write(stateHome.Path("file"), "");
    ::setenv("XDG_STATE_HOME", stateHome.Path("file").c_str(), 1);
    FirstScan(tree.Root());
    CloseWindow();
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_TRUE(dialogs.errors.empty());
}

// Without XDG_STATE_HOME and HOME (a service's environment, `env -i`), the copy is kept below the
// user's home as the password database records it, not below "/".
TEST(KeptCopyTest, WithoutHomeTheUsersHomeFromThePasswordDatabaseIsUsed) {
    const auto saved = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    };
    const std::optional<std::string> savedHome = saved("HOME"),
                                     savedState = saved("XDG_STATE_HOME");
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("HOME");
    const passwd* user = ::getpwuid(::getuid());
    const std::string expected =
        user != nullptr && user->pw_dir != nullptr && user->pw_dir[0] == '/'
            ? std::string(user->pw_dir) + "/.local/state/kestrune"
            : std::string();
    const std::string folder = KeptCopyFolder();
    const std::string path = KeptCopyPath();
    if (savedHome) ::setenv("HOME", savedHome->c_str(), 1);
    if (savedState) ::setenv("XDG_STATE_HOME", savedState->c_str(), 1);
    EXPECT_EQ(folder, expected);
    EXPECT_EQ(path, expected.empty() ? std::string() : expected + "/last-before.mtree");
}

// A save that fails says why and changes nothing: a path through a regular file, and a folder
// that cannot be written.
TEST_F(SnapshotFileWindowTest, AFailedSaveSaysWhy) {
    FirstScan(tree.Root());
    Write(files.Path("plain"), "");
    const std::string underAFile = files.Path("plain/saved.mtree");
    Save(underAFile);
    EXPECT_EQ(dialogs.messages,
              (std::vector<QString>{QStringLiteral("Не удалось сохранить снимок.\n\n%1 — %2")
                                        .arg(Q(underAFile), "нет такого файла или папки")}));
    EXPECT_EQ(Buttons(), "1010");
}

TEST_F(SnapshotFileWindowTest, AReadOnlyFolderFailsTheSave) {
    FirstScan(tree.Root());
    if (::geteuid() == 0) GTEST_SKIP() << "a read-only folder does not stop root's writes";
    files.AddFolder("locked");
    files.Chmod("locked", 0555);
    const std::string locked = files.Path("locked/saved.mtree");
    Save(locked);
    EXPECT_EQ(dialogs.messages,
              (std::vector<QString>{QStringLiteral("Не удалось сохранить снимок.\n\n%1 — %2")
                                        .arg(Q(locked), "нет доступа")}));
    EXPECT_EQ(test::ListFolder(files.Path("locked")), std::vector<std::string>{});
}

// The window and the command line read each other's files.
TEST_F(SnapshotFileWindowTest, TheCommandLineReadsTheWindowsFileAndTheOtherWayRound) {
    const std::string byWindow = files.Path("window.mtree");
    const std::string byCommand = files.Path("command.mtree");
    RunProgram({QStringLiteral("snapshot"), Q(tree.Root()), QStringLiteral("-o"), Q(byCommand)});
    FirstScan(tree.Root());
    Save(byWindow);
    tree.SetTime("a.txt", kAfter);
    tree.AddFile("sub/new.txt", kAfter);
    tree.AddFolder("empty/made");

    // `changes` finds the tree in the file and lists what the patch did.
    const QString listed = Q(RunProgram({QStringLiteral("changes"), Q(byWindow)}));
    std::vector<std::string> lines;
    for (const QString& line : listed.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        lines.push_back(line.toStdString());
    EXPECT_EQ(test::Sorted(lines),
              (std::vector<std::string>{"a.txt", "empty/made/", "sub/new.txt"}));

    Click("btnSecondScan");
    const std::vector<std::string> afterFirstScan = MemoLines();
    EXPECT_EQ(test::Sorted(afterFirstScan),
              (std::vector<std::string>{"a.txt", "empty/made/", "sub/new.txt"}));
    Click("btnReset");
    Load(byCommand);
    Click("btnSecondScan");
    EXPECT_EQ(MemoLines(), afterFirstScan);
    EXPECT_TRUE(dialogs.messages.empty());
}

}  // namespace
}  // namespace kestrune::window_test
