// «Сохранить патч одним файлом…» in the result list's context menu: when it is offered, the
// archive it writes beside the real bsdtar, the list as edited, the failures it reports leaving no
// partial file, and a close or a termination signal during a long pack.

#include <sys/resource.h>

#include <QDir>
#include <QProcess>
#include <QTest>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "Background.h"
#include "FormDriver.h"
#include "PatchSave.h"
#include "ProgramState.h"
#include "TempTree.h"
#include "TerminationSignals.h"

namespace kestrune::window_test {
namespace {

namespace fs = std::filesystem;
using test::Exists;
using test::ReadWholeFile;
using test::TTempTree;

const QString kTitle = QStringLiteral("Сохранить патч одним файлом");

// What bsdtar makes of `archive`: its entries' names in their order (-t), or one entry's bytes.
std::vector<std::string> ArchiveNames(const std::string& archive) {
    QProcess bsdtar;
    bsdtar.start(QStringLiteral("bsdtar"),
                 {QStringLiteral("-tf"), QString::fromStdString(archive)});
    EXPECT_TRUE(bsdtar.waitForFinished(60'000));
    EXPECT_EQ(bsdtar.exitCode(), 0) << bsdtar.readAllStandardError().toStdString();
    std::vector<std::string> names;
    for (const QByteArray& line : bsdtar.readAllStandardOutput().split('\n'))
        if (!line.isEmpty()) names.push_back(line.toStdString());
    return names;
}

std::string ArchiveEntry(const std::string& archive, const std::string& name) {
    QProcess bsdtar;
    bsdtar.start(QStringLiteral("bsdtar"), {QStringLiteral("-xOf"), QString::fromStdString(archive),
                                            QString::fromStdString(name)});
    EXPECT_TRUE(bsdtar.waitForFinished(60'000));
    EXPECT_EQ(bsdtar.exitCode(), 0) << bsdtar.readAllStandardError().toStdString();
    return bsdtar.readAllStandardOutput().toStdString();
}

// Whether one of the manifest's lines starts with `start`.
bool ManifestHas(const std::string& manifest, const std::string& start) {
    return manifest.starts_with(start) || manifest.find("\n" + start) != std::string::npos;
}

// The entries of `folder`, for a check that nothing was left there.
std::vector<std::string> Entries(const std::string& folder) {
    return test::Sorted(test::ListFolder(folder));
}

class PatchWindowTest : public TFormTest {
  protected:
    // A first scan, then a patch that adds, rewrites and removes, and the second scan.
    void ScanPatchedTree() {
        tree.AddFile("keep.txt", kBefore, "kept");
        tree.AddFile("sub/changed.txt", kBefore, "old");
        tree.AddFile("gone.txt", kBefore, "gone");
        FirstScan(tree.Root());
        tree.AddFile("sub/changed.txt", kAfter, "new bytes");
        tree.AddFile("added/new.bin", kAfter, "added");
        fs::remove(tree.Path("gone.txt"));
        SecondScan(tree.Root());
        ASSERT_EQ(test::Sorted(MemoLines()),
                  (std::vector<std::string>{"added/new.bin", "sub/changed.txt"}));
    }

    // «Сохранить патч одним файлом…», the save dialog answered with `path`.
    void SavePatch(const std::string& path) {
        dialogs.fileAnswers.emplace_back(QString::fromStdString(path));
        Action("actSavePatch")->trigger();
    }

    bool Offered() const { return Action("actSavePatch")->isEnabled(); }

    TTempTree tree;
    TTempTree out;
};

// Offered as "Выгрузить патч" is: once a second scan has listed lines, while the list holds one
// (and never while work runs: see LongPackTest and the workflow's own tests).
TEST_F(PatchWindowTest, IsOfferedWhereTheExportIs) {
    EXPECT_FALSE(Offered()) << "at the start";
    tree.AddFile("a.txt", kBefore, "a");
    FirstScan(tree.Root());
    EXPECT_FALSE(Offered()) << "after the first scan";
    SecondScan(tree.Root());
    ASSERT_EQ(Memo()->toPlainText(), QStringLiteral("Файлы не изменились."));
    EXPECT_FALSE(Offered()) << "after a second scan that found nothing";

    tree.AddFile("b.txt", kAfter, "b");
    SecondScan(tree.Root());
    EXPECT_TRUE(Offered()) << "with the list";
    Memo()->clear();
    EXPECT_FALSE(Offered()) << "with the list emptied";
    Memo()->setPlainText(QStringLiteral("b.txt"));
    EXPECT_TRUE(Offered()) << "with a line typed";
    Export(out.Path("copy"));
    EXPECT_TRUE(Offered()) << "after an export";
    Click("btnReset");
    EXPECT_FALSE(Offered()) << "after a reset";
}

// The archive bsdtar reads: the manifest first, then the listed files with their bytes, the
// removed file named in the manifest only; whatever the format the name asks for.
TEST_F(PatchWindowTest, PacksTheListedFilesAfterTheManifest) {
    ScanPatchedTree();
    const std::vector<std::string> lines = MemoLines();
    for (const char* name :
         {"patch.tar.gz", "patch.tgz", "patch.tar", "patch.tar.xz", "patch.tar.zst", "patch.zip"}) {
        SCOPED_TRACE(name);
        const std::string archive = out.Path(name);
        SavePatch(archive);
        std::vector<std::string> expected = {".kestrune-patch"};
        // Folders the patch creates may have entries of their own; the files keep the list's order.
        std::vector<std::string> files;
        for (const std::string& entry : ArchiveNames(archive))
            if (entry.back() != '/') files.push_back(entry);
        expected.insert(expected.end(), lines.begin(), lines.end());
        EXPECT_EQ(files, expected);
        EXPECT_EQ(ArchiveEntry(archive, "sub/changed.txt"), "new bytes");
        const std::string manifest = ArchiveEntry(archive, ".kestrune-patch");
        EXPECT_TRUE(ManifestHas(manifest, "gone.txt remove")) << manifest;
        EXPECT_FALSE(ManifestHas(manifest, "keep.txt")) << manifest;
    }
    ASSERT_EQ(dialogs.fileAsks.size(), 6u);
    const TFakeDialogs::TFileAsk& asked = dialogs.fileAsks.front();
    EXPECT_TRUE(asked.save);
    EXPECT_EQ(asked.title, kTitle);
    EXPECT_EQ(asked.owner, form.get());
    EXPECT_EQ(asked.start, QDir::home().filePath(QString::fromStdString(
                               fs::path(tree.Root()).filename().string() + "-patch.tar.gz")));
    EXPECT_EQ(asked.filter, PatchArchiveFilters());
    for (const char* pattern :
         {"(*.tar.gz *.tgz)", "(*.tar)", "(*.tar.xz)", "(*.tar.zst)", "(*.zip)"})
        EXPECT_TRUE(asked.filter.contains(QLatin1String(pattern))) << pattern;
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_TRUE(dialogs.errors.empty());
    EXPECT_EQ(Buttons(), "1001");
    EXPECT_TRUE(Offered());
}

// The window hands the pack what the command line does: its manifest is the one `Kestrune pack`
// writes from the before snapshot saved by Ctrl+S and a list of the window's lines and removed
// files, before fields and all, but for the permissions the window's own first scan recorded of
// each path, which a snapshot file does not keep.
TEST_F(PatchWindowTest, WritesTheManifestTheCommandLineWrites) {
    ScanPatchedTree();
    const std::string snapshot = out.Path("before.mtree");
    Save(snapshot);
    const std::string archive = out.Path("window.tar");
    SavePatch(archive);
    std::string names;
    for (const std::string& line : MemoLines()) names += line + "\n";
    out.AddFile("list.txt", kBefore, names + "gone.txt\n");
    const std::string list = out.Path("list.txt");
    const std::string packed = out.Path("cli.tar");
    RunProgram({QStringLiteral("pack"), QString::fromStdString(snapshot),
                QString::fromStdString(tree.Root()), QStringLiteral("-o"),
                QString::fromStdString(packed), QStringLiteral("--list"),
                QString::fromStdString(list), QStringLiteral("-q")});
    const std::string manifest = ArchiveEntry(archive, ".kestrune-patch");
    EXPECT_TRUE(ManifestHas(manifest, "gone.txt remove before.type=file before.mode=0644"))
        << manifest;
    EXPECT_EQ(std::regex_replace(manifest, std::regex(" before\\.mode=[0-7]+"), ""),
              ArchiveEntry(packed, ".kestrune-patch"));
    EXPECT_EQ(ArchiveNames(archive), ArchiveNames(packed));
}

// What stands in the list is what is packed: a line taken out is left out of the archive and of
// its manifest, and a line that names no file is reported as the export reports it.
TEST_F(PatchWindowTest, PacksTheListAsEdited) {
    ScanPatchedTree();
    Memo()->setPlainText(QStringLiteral("sub/changed.txt\nmissing.txt"));
    const std::string archive = out.Path("patch.tar");
    SavePatch(archive);
    std::vector<std::string> files;
    for (const std::string& entry : ArchiveNames(archive))
        if (entry.back() != '/') files.push_back(entry);
    EXPECT_EQ(files, (std::vector<std::string>{".kestrune-patch", "sub/changed.txt"}));
    const std::string manifest = ArchiveEntry(archive, ".kestrune-patch");
    EXPECT_FALSE(ManifestHas(manifest, "added/new.bin")) << manifest;
    EXPECT_EQ(dialogs.messages,
              std::vector<QString>{QStringLiteral("Не вошло в патч файлов: 1 из 2.\n\n"
                                                  "missing.txt — нет исходного файла")});
}

// A patch that cannot be saved says where and why, in the error box as the export's one failure,
// and leaves nothing at the place chosen; a name that asks for no format the pack knows is refused
// before anything is written.
TEST_F(PatchWindowTest, AFailedSaveIsReportedAndLeavesNoFile) {
    ScanPatchedTree();
    // A place below a file: no folder to write into, as root too.
    out.AddFile("file", kBefore, "x");
    const std::string belowAFile = out.Path("file/patch.tar.gz");
    SavePatch(belowAFile);
    EXPECT_EQ(dialogs.errors,
              std::vector<QString>{QStringLiteral("Не удалось сохранить патч.\n\n") +
                                   QString::fromStdString(belowAFile) +
                                   QStringLiteral(" — нет такого файла или папки.")});

    // A tree that holds a file of the manifest's name at its top cannot be packed.
    tree.AddFile(".kestrune-patch", kAfter, "not a manifest");
    SavePatch(out.Path("patch.tar"));
    ASSERT_EQ(dialogs.errors.size(), 2u);
    EXPECT_EQ(
        dialogs.errors.back(),
        QStringLiteral("Не удалось сохранить патч.\n\n") + QString::fromStdString(tree.Root()) +
            QStringLiteral(" — в папке уже есть «.kestrune-patch»: такую папку нельзя упаковать."));

    dialogs.fileAnswers.emplace_back(QString::fromStdString(out.Path("patch.rar")));
    Action("actSavePatch")->trigger();
    EXPECT_EQ(dialogs.messages,
              std::vector<QString>{QStringLiteral("Не удалось сохранить патч.\n\n") +
                                   QString::fromStdString(out.Path("patch.rar")) +
                                   QStringLiteral(" — имя файла должно оканчиваться на .tar.gz, "
                                                  ".tgz, .tar, .tar.xz, .tar.zst или .zip")});
    EXPECT_EQ(Entries(out.Root()), std::vector<std::string>{"file"});
    EXPECT_EQ(Buttons(), "1001");
    EXPECT_TRUE(Offered());
}

// A write that fails part-way (the archive outgrows the largest file the process may write)
// leaves neither the archive nor its temporary.
TEST_F(PatchWindowTest, AWriteThatFailsPartWayLeavesNoFile) {
    ScanPatchedTree();
    tree.AddFile("added/large.bin", kAfter, std::string(std::size_t{4} << 20, 'L'));
    Memo()->setPlainText(QStringLiteral("added/large.bin"));
    const std::string tooLarge = out.Path("large.tar");
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit lowered{rlim_t{1} << 20, limit.rlim_max};
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    SavePatch(tooLarge);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(dialogs.errors,
              std::vector<QString>{QStringLiteral("Не удалось сохранить патч.\n\n") +
                                   QString::fromStdString(tooLarge) +
                                   QStringLiteral(" — файл слишком велик.")});
    EXPECT_EQ(Entries(out.Root()), std::vector<std::string>{});
    EXPECT_EQ(Buttons(), "1001");
}

// A pack of a large file: long enough to close the window in the middle of it.
class LongPackTest : public PatchWindowTest {
  protected:
    void SetUp() override {
        PatchWindowTest::SetUp();
        tree.AddFile("old.txt", kBefore);
        FirstScan(tree.Root());
        tree.AddFile("a.txt", kBefore, "first");
        tree.AddFile("big/large.bin", kBefore, std::string(std::size_t{48} << 20, 'L'));
        tree.AddFile("z.txt", kBefore, "last");
        SecondScan(tree.Root());
        ASSERT_EQ(MemoLines().size(), 3u);
        Memo()->setPlainText(QStringLiteral("a.txt\nbig/large.bin\nz.txt"));
        archive = out.Path("patch.tar");
    }

    std::string archive;
};

// The window stays live through the pack, with every button and the item disabled and the bar
// moving as the export's, and is back as it was once the pack is saved.
TEST_F(LongPackTest, ProcessesEventsWithEveryButtonDisabledAndMovesTheBar) {
    const int barMax = Bar()->Max();
    std::vector<std::string> seen;
    int highestPosition = 0;
    int maxSeen = 0;
    {
        const TTickProbe probe([&](int) {
            seen.push_back(Buttons() + (Button("btnSelectFolder")->isEnabled() ? "1" : "0") +
                           (Offered() ? "1" : "0"));
            highestPosition = std::max(highestPosition, Bar()->Position());
            maxSeen = Bar()->Max();
        });
        SavePatch(archive);
    }
    ASSERT_FALSE(seen.empty()) << "no events processed during the pack";
    for (const std::string& state : seen) EXPECT_EQ(state, "000000");
    EXPECT_EQ(maxSeen, 1000);
    EXPECT_GT(highestPosition, 0);
    EXPECT_EQ(ArchiveEntry(archive, "z.txt"), "last");
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_EQ(Buttons(), "1001");
    EXPECT_TRUE(Offered());
    EXPECT_EQ(Bar()->Max(), barMax);
    EXPECT_EQ(Bar()->Position(), 0);
}

// Where no thread can be started the pack runs on the window's thread, which its ticks keep live.
TEST_F(LongPackTest, WithoutAThreadThePackTicksOnTheWindowsThread) {
    int passes = 0;
    FailThreadStartsForTests(true);
    {
        const TTickProbe probe([&](int) { ++passes; });
        SavePatch(archive);
    }
    FailThreadStartsForTests(false);
    EXPECT_GT(passes, 0) << "no events processed during the pack";
    EXPECT_EQ(ArchiveEntry(archive, "z.txt"), "last");
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_TRUE(dialogs.errors.empty());
    EXPECT_EQ(Buttons(), "1001");
}

// Closing the window during the pack asks first, the pack standing still meanwhile; Yes stops it
// and closes the window, No lets it go on. A termination signal stops it without asking. A pack
// stopped leaves no archive and no temporary.
struct TStopCase {
    const char* name;
    bool bySignal;
    bool answer;
    bool stops;
};

std::ostream& operator<<(std::ostream& out, const TStopCase& c) {
    return out << c.name;
}

class StoppedPackTest : public LongPackTest, public ::testing::WithParamInterface<TStopCase> {};

TEST_P(StoppedPackTest, AsksOnCloseAndStopsWithoutAPartialFile) {
    const TStopCase& c = GetParam();
    TTerminationSignals termination;
    QObject::connect(&termination, &TTerminationSignals::Requested, form.get(), &TForm2::Terminate);
    if (!c.bySignal) dialogs.questionAnswers.push_back(c.answer);
    std::string buttonsWhileAsked;
    bool stoodStill = false;
    dialogs.whileAsked = [&] {
        buttonsWhileAsked = Buttons();
        // Whatever the pack had under way when asked, it then stops at its tick: its temporary
        // stops growing and stays so until the answer.
        const auto written = [&] {
            std::uintmax_t size = 0;
            for (const std::string& name : test::ListFolder(out.Root()))
                size += fs::file_size(out.Path(name));
            return size;
        };
        std::uintmax_t last = written();
        stoodStill = QTest::qWaitFor(
            [&] {
                QTest::qWait(50);
                const std::uintmax_t now = written();
                return std::exchange(last, now) == now;
            },
            10'000);
        QTest::qWait(200);
        stoodStill = stoodStill && written() == last;
    };
    bool asked = false;
    {
        const TTickProbe probe([&](int) {
            if (asked) return;
            asked = true;
            if (c.bySignal) {
                std::raise(SIGTERM);
            } else {
                form->close();
            }
        });
        SavePatch(archive);
    }
    EXPECT_TRUE(asked);
    if (c.bySignal) {
        EXPECT_EQ(dialogs.questions, std::vector<QString>{});
    } else {
        EXPECT_EQ(
            dialogs.questions,
            (std::vector<QString>{QStringLiteral("Сохранение патча не закончено. Прервать?")}));
        EXPECT_EQ(buttonsWhileAsked, "0000");
        EXPECT_TRUE(stoodStill) << "the pack went on while the question was up";
    }
    if (c.stops) {
        EXPECT_FALSE(form->isVisible()) << "the window closes once the pack has stopped";
        EXPECT_EQ(Entries(out.Root()), std::vector<std::string>{});
    } else {
        EXPECT_TRUE(form->isVisible());
        EXPECT_EQ(ArchiveEntry(archive, "z.txt"), "last");
        EXPECT_EQ(Entries(out.Root()), std::vector<std::string>{"patch.tar"});
        EXPECT_EQ(Buttons(), "1001");
    }
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_TRUE(dialogs.errors.empty());
    EXPECT_EQ(termination.Received(), c.bySignal ? SIGTERM : 0);
}

INSTANTIATE_TEST_SUITE_P(By, StoppedPackTest,
                         ::testing::Values(TStopCase{"ClosingAnsweredYes", false, true, true},
                                           TStopCase{"ClosingAnsweredNo", false, false, false},
                                           TStopCase{"TerminationSignal", true, false, true}),
                         [](const ::testing::TestParamInfo<TStopCase>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace
}  // namespace kestrune::window_test
