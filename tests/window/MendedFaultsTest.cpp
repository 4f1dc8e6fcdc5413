// Where the window does better than "record nothing and say nothing": trees without files,
// folders that are not there or cannot be read, names that cannot stand as one line, exports
// that copy only part of the list.

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "FormDriver.h"
#include "ProgramState.h"

namespace kestrune::window_test {
namespace {

using MendedFaultsTest = TFormTest;

TEST_F(MendedFaultsTest, AFolderWithoutFilesIsAValidBeforeSnapshot) {
    TTempFolder tree;
    std::filesystem::create_directories(tree / "only/folders");
    FirstScan(tree.Path());
    EXPECT_TRUE(dialogs.errors.empty());
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_EQ(Buttons(), "1010");
    EXPECT_EQ(Bar()->Max(), 0);
    EXPECT_EQ(Bar()->Position(), 0);
    EXPECT_LT(Bar()->minimum(), Bar()->maximum()) << "no busy indicator";

    WriteFile(tree / "only/folders/installed.txt");  // a patch that installs into it
    SecondScan(tree.Path());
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
    TTempFolder tree;
    WriteFile(tree / "a.txt");
    if (GetParam().secondScan) FirstScan(tree.Path());
    const std::string buttons = Buttons();
    const std::string wrong = GetParam().isFile ? tree / "a.txt" : tree / "missing";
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
    EXPECT_EQ(BeforeList.Count(), GetParam().secondScan ? 1u : 0u);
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
    TTempFolder tree;
    ::chmod(tree.Path().c_str(), 0755);
    WriteFile(tree / "a.txt");
    WriteFile(tree / "locked1/x.txt");
    WriteFile(tree / "deep/locked2/y.txt");
    ::chmod((tree / "locked1").c_str(), 0);
    ::chmod((tree / "deep/locked2").c_str(), 0);
    {
        const TUnprivilegedFileAccess unprivileged;
        FirstScan(tree.Path());
    }
    EXPECT_EQ(BeforeList.Count(), 1u);
    EXPECT_EQ(Buttons(), "1010") << "the scan ends like any other";
    ASSERT_EQ(dialogs.messages.size(), 1u);
    const QString& text = dialogs.messages.front();
    EXPECT_TRUE(text.startsWith(QStringLiteral("Не удалось прочитать папок: 2. ")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QString::fromStdString(tree / "locked1 — нет доступа")));
    EXPECT_TRUE(text.contains(QString::fromStdString(tree / "deep/locked2 — нет доступа")));
}

TEST_F(MendedFaultsTest, AFolderThatTurnsUnreadableIsNamedAfterTheSecondScan) {
    TTempFolder tree;
    ::chmod(tree.Path().c_str(), 0755);
    WriteFile(tree / "a.txt");
    WriteFile(tree / "sub/x.txt");
    FirstScan(tree.Path());
    WriteFile(tree / "new.txt");
    ::chmod((tree / "sub").c_str(), 0);
    {
        const TUnprivilegedFileAccess unprivileged;
        SecondScan(tree.Path());
    }
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{"new.txt"}));
    EXPECT_EQ(Buttons(), "1001");
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_TRUE(dialogs.messages.front().startsWith(
        QStringLiteral("Не удалось прочитать папок: 1. Список файлов может быть неполным.")))
        << dialogs.messages.front().toStdString();
    EXPECT_TRUE(
        dialogs.messages.front().contains(QString::fromStdString(tree / "sub — нет доступа")));
}

// A new file whose name holds a line break, beside a good new file or alone.
class UnlistableNameTest : public TFormTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UnlistableNameTest, IsNeitherSplitNorLostSilently) {
    const bool withGoodFile = GetParam();
    TTempFolder tree;
    WriteFile(tree / "a.txt");
    FirstScan(tree.Path());
    WriteFile(tree / "two\nlines.txt");
    if (withGoodFile) WriteFile(tree / "good.txt");
    SecondScan(tree.Path());
    ASSERT_EQ(dialogs.messages.size(), 1u);
    const QString& text = dialogs.messages.front();
    EXPECT_TRUE(text.startsWith(QStringLiteral("Не внесено в список файлов: 1. ")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("two\\nlines.txt")));
    if (withGoodFile) {
        EXPECT_EQ(MemoLines(), (std::vector<std::string>{"good.txt"}));
        EXPECT_EQ(Buttons(), "1001");
    } else {
        // Not "no change": a file did change, it just cannot be listed.
        EXPECT_TRUE(Memo()->document()->isEmpty());
        EXPECT_EQ(Buttons(), "1010");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UnlistableNameTest, ::testing::Values(true, false),
                         [](const auto& row) {
                             return std::string(row.param ? "WithGood" : "Alone");
                         });

TEST_F(MendedFaultsTest, ExportCopiesWhatItCanAndSaysWhatItCouldNot) {
    TTempFolder tree, out;
    WriteFile(tree / "a.txt");
    FirstScan(tree.Path());
    WriteFile(tree / "good.txt", "good");
    WriteFile(tree / "sub/also.txt", "also");
    SecondScan(tree.Path());
    Memo()->setPlainText(QStringLiteral("good.txt\nmissing.txt\nsub/also.txt\n../outside.txt"));
    Export(out.Path());
    EXPECT_EQ(ReadFile(out / "good.txt"), "good");
    EXPECT_EQ(ReadFile(out / "sub/also.txt"), "also");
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
    TTempFolder tree;
    MakeFiles(tree.Path(), 1500);
    {
        const TTickProbe probe([&](int pass) {
            if (pass == 0) {
                Bar()->SetMax(1'000'000);
                Bar()->SetMin(999'999);
            }
        });
        FirstScan(tree.Path());
    }
    EXPECT_EQ(dialogs.errors,
              (std::vector<QString>{QStringLiteral("TProgressBar property out of range.")}));
    EXPECT_EQ(Buttons(), "0100");
    EXPECT_EQ(BeforeList.Count(), 0u) << "no half snapshot is kept";
    EXPECT_EQ(Folder()->text().toStdString(), tree.Path());
}

}  // namespace
}  // namespace kestrune::window_test
