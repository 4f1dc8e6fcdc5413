// Where the window does better than "record nothing and say nothing": trees without files,
// folders that are not there or cannot be read, names that cannot stand as one line, exports
// that copy only part of the list.

#include <sys/fsuid.h>
#include <unistd.h>

#include "FormDriver.h"
#include "ProgramState.h"
#include "TempTree.h"

namespace kestrune::window_test {
namespace {

using test::ReadWholeFile;
using test::TTempTree;

using MendedFaultsTest = TFormTest;

TEST_F(MendedFaultsTest, AFolderWithoutFilesIsAValidBeforeSnapshot) {
    TTempTree tree;
    tree.AddFolder("only/folders");
    FirstScan(tree.Root());
    EXPECT_TRUE(dialogs.errors.empty());
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_EQ(Buttons(), "1010");
    EXPECT_EQ(Bar()->Max(), 0);
    EXPECT_EQ(Bar()->Position(), 0);
    EXPECT_LT(Bar()->minimum(), Bar()->maximum()) << "no busy indicator";

    tree.AddFile("only/folders/installed.txt", kBefore);  // a patch that installs into it
    SecondScan(tree.Root());
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{"only/folders/installed.txt"}));
    EXPECT_EQ(Buttons(), "1001");
}

// A folder text that names nothing, or a file, at either scan.
struct TNotAFolderCase {
    bool secondScan;
    bool isFile;
};

std::ostream& operator<<(std::ostream& out, const TNotAFolderCase& c) {
    return out << (c.secondScan ? "second scan" : "first scan")
               << (c.isFile ? ", a file" : ", missing");
}

class NotAFolderTest : public TFormTest, public ::testing::WithParamInterface<TNotAFolderCase> {};

TEST_P(NotAFolderTest, SaysSoAndChangesNothing) {
    const TTempTree tree({{"a.txt", kBefore}});
    if (GetParam().secondScan) FirstScan(tree.Root());
    const std::string buttons = Buttons();
    const std::string wrong = tree.Path(GetParam().isFile ? "a.txt" : "missing");
    const std::string base = BaseFolder;
    if (GetParam().secondScan) {
        SecondScan(wrong);
    } else {
        FirstScan(wrong);
    }
    EXPECT_EQ(dialogs.messages, (std::vector<QString>{QStringLiteral("Папка не найдена.")}));
    EXPECT_EQ(Buttons(), buttons);
    EXPECT_TRUE(Memo()->document()->isEmpty()) << "nothing is said about files";
    EXPECT_EQ(BaseFolder, base);
    EXPECT_EQ(Folder()->text().toStdString(), wrong) << "left for the user to correct";
    EXPECT_EQ(FilesIn(BeforeList), GetParam().secondScan ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, NotAFolderTest,
                         ::testing::Values(TNotAFolderCase{false, false},
                                           TNotAFolderCase{false, true},
                                           TNotAFolderCase{true, false},
                                           TNotAFolderCase{true, true}),
                         [](const auto& row) {
                             return std::string(row.param.secondScan ? "Second" : "First") +
                                    (row.param.isFile ? "ScanOfAFile" : "ScanOfNothing");
                         });

// While it lives, file access is checked as for an unprivileged user, so that a folder without
// read permission is unreadable even to a test run by root.
class TUnprivilegedFileAccess {
  public:
    TUnprivilegedFileAccess() : previous_(::setfsuid(65534)) {}
    ~TUnprivilegedFileAccess() { ::setfsuid(static_cast<uid_t>(previous_)); }
    TUnprivilegedFileAccess(const TUnprivilegedFileAccess&) = delete;
    TUnprivilegedFileAccess& operator=(const TUnprivilegedFileAccess&) = delete;

  private:
    int previous_;
};

TEST_F(MendedFaultsTest, UnreadableFoldersAreCountedAndNamedAfterTheScan) {
    // The tree's own folders are open to everyone, so only the locked ones stop the walk.
    const TTempTree tree(
        {{"a.txt", kBefore}, {"locked1/x.txt", kBefore}, {"deep/locked2/y.txt", kBefore}});
    tree.Chmod("locked1", 0);
    tree.Chmod("deep/locked2", 0);
    {
        const TUnprivilegedFileAccess unprivileged;
        FirstScan(tree.Root());
    }
    EXPECT_EQ(FilesIn(BeforeList), 1u);
    EXPECT_EQ(Buttons(), "1010") << "the scan ends like any other";
    ASSERT_EQ(dialogs.messages.size(), 1u);
    const QString& text = dialogs.messages.front();
    EXPECT_TRUE(text.startsWith(QStringLiteral("Не удалось прочитать папок: 2. ")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QString::fromStdString(tree.Path("locked1 — нет доступа"))));
    EXPECT_TRUE(text.contains(QString::fromStdString(tree.Path("deep/locked2 — нет доступа"))));
}

TEST_F(MendedFaultsTest, AFolderThatTurnsUnreadableIsNamedAfterTheSecondScan) {
    TTempTree tree({{"a.txt", kBefore}, {"sub/x.txt", kBefore}});
    FirstScan(tree.Root());
    tree.AddFile("new.txt", kBefore);
    tree.Chmod("sub", 0);
    {
        const TUnprivilegedFileAccess unprivileged;
        SecondScan(tree.Root());
    }
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{"new.txt"}));
    EXPECT_EQ(Buttons(), "1001");
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_TRUE(dialogs.messages.front().startsWith(
        QStringLiteral("Не удалось прочитать папок: 1. Список файлов может быть неполным.")))
        << dialogs.messages.front().toStdString();
    EXPECT_TRUE(
        dialogs.messages.front().contains(QString::fromStdString(tree.Path("sub — нет доступа"))));
}

// A new file whose name holds a line break, beside a good new file or alone.
class UnlistableNameTest : public TFormTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UnlistableNameTest, IsNeitherSplitNorLostSilently) {
    const bool withGoodFile = GetParam();
    TTempTree tree({{"a.txt", kBefore}});
    FirstScan(tree.Root());
    tree.AddFile("two\nlines.txt", kBefore);
    if (withGoodFile) tree.AddFile("good.txt", kBefore);
    SecondScan(tree.Root());
    ASSERT_EQ(dialogs.messages.size(), 1u);
    const QString& text = dialogs.messages.front();
    EXPECT_TRUE(text.startsWith(QStringLiteral("Не внесено в список файлов: 1. ")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("two\\nlines.txt")));
    if (withGoodFile) {
        EXPECT_EQ(MemoLines(), (std::vector<std::string>{"good.txt"}));
        EXPECT_EQ(Buttons(), "1001");
    } else {
        // Not "no change", nor back to the scan: a file did change, it just cannot be listed.
        // The empty list says so, and nothing is offered for export until a line is typed.
        EXPECT_TRUE(Memo()->document()->isEmpty());
        EXPECT_EQ(Memo()->placeholderText(),
                  QStringLiteral(
                      "Не внесено в список файлов: 1. Их имена нельзя записать одной строкой."));
        EXPECT_EQ(Buttons(), "1000");
        EXPECT_TRUE(Folder()->text().isEmpty()) << "emptied for the destination";
        Memo()->setPlainText(QStringLiteral("typed.txt"));
        EXPECT_EQ(Buttons(), "1001");
        Click("btnReset");
        EXPECT_TRUE(Memo()->placeholderText().isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UnlistableNameTest, ::testing::Values(true, false),
                         [](const auto& row) {
                             return std::string(row.param ? "WithGood" : "Alone");
                         });

TEST_F(MendedFaultsTest, ExportCopiesWhatItCanAndSaysWhatItCouldNot) {
    TTempTree tree({{"a.txt", kBefore}});
    const TTempTree out;
    FirstScan(tree.Root());
    tree.Add({{"good.txt", kBefore, "good"}, {"sub/also.txt", kBefore, "also"}});
    SecondScan(tree.Root());
    Memo()->setPlainText(QStringLiteral("good.txt\nmissing.txt\nsub/also.txt\n../outside.txt"));
    Export(out.Root());
    EXPECT_EQ(ReadWholeFile(out.Path("good.txt")), "good");
    EXPECT_EQ(ReadWholeFile(out.Path("sub/also.txt")), "also");
    ASSERT_EQ(dialogs.messages.size(), 1u);
    const QString& text = dialogs.messages.front();
    EXPECT_TRUE(text.startsWith(QStringLiteral("Не скопировано файлов: 2 из 4.")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("missing.txt — нет исходного файла")));
    EXPECT_TRUE(text.contains(QStringLiteral("../outside.txt — путь выходит за пределы папки")));
    EXPECT_TRUE(dialogs.errors.empty());
    EXPECT_EQ(Buttons(), "1001");
}

// A first scan that fails after its walk (here the bar refuses its new range, as a bar whose
// minimum was raised must) is reported in the error box and leaves the window ready to scan
// again, without a half snapshot.
TEST_F(MendedFaultsTest, AFirstScanThatFailsLeavesTheWindowReadyToScanAgain) {
    const TTempTree tree(test::ManyFiles(1500));
    {
        const TTickProbe probe([&](int pass) {
            if (pass == 0) {
                Bar()->SetMax(1'000'000);
                Bar()->SetMin(999'999);
            }
        });
        FirstScan(tree.Root());
    }
    EXPECT_EQ(dialogs.errors,
              (std::vector<QString>{QStringLiteral("TProgressBar property out of range.")}));
    EXPECT_EQ(Buttons(), "0100");
    EXPECT_EQ(FilesIn(BeforeList), 0u) << "no half snapshot is kept";
    EXPECT_EQ(Folder()->text().toStdString(), tree.Root());
}

}  // namespace
}  // namespace kestrune::window_test
