// Names that are not UTF-8, as old archives and games make them (Latin-1, cp1251, cp866): listed
// as a Russian user reads them, and exported byte for byte under their own names, the user's
// edits to the list included.

#include <QProcess>
#include <QStringDecoder>
#include <string>
#include <vector>

#include "FormDriver.h"
#include "Reports.h"
#include "ShownNames.h"
#include "TempTree.h"

namespace kestrune::window_test {
namespace {

using test::ListFiles;
using test::ReadWholeFile;
using test::Sorted;
using test::TTempTree;

// What the real `diff -r` says of two trees: names and contents, byte for byte.
std::string DiffTrees(const std::string& left, const std::string& right) {
    QProcess diff;
    diff.start(QStringLiteral("diff"),
               {QStringLiteral("-r"), QString::fromStdString(left), QString::fromStdString(right)});
    EXPECT_TRUE(diff.waitForFinished(60'000)) << "diff did not end";
    return diff.readAllStandardOutput().toStdString();
}

class FileNamesWindowTest : public TFormTest {
  protected:
    // A before snapshot of a tree holding `old.txt` and `before`, then the patch `added`.
    void ScanPatch(const std::vector<test::TEntryPlan>& before,
                   const std::vector<test::TEntryPlan>& added) {
        tree.AddFile("old.txt", kBefore, "old");
        tree.Add(before);
        FirstScan(tree.Root());
        tree.Add(added);
        SecondScan(tree.Root());
    }
    // The list set to `lines`, as the user could type or paste them.
    void SetList(const std::vector<std::string>& lines) {
        QString text;
        for (const std::string& line : lines) text += QString::fromStdString(line) + u'\n';
        Memo()->setPlainText(text);
    }

    TTempTree tree;
    TTempTree out;
};

TEST_F(FileNamesWindowTest, CodePageNamesAreListedReadablyAndExportedByteExact) {
    ScanPatch({},
              {
                  {"caf\xe9.txt", kAfter, "latin-1"},                               // café
                  {"\xcf\xe0\xef\xea\xe0/\xf4\xe0\xe9\xeb.txt", kAfter, "cp1251"},  // Папка/файл
                  {"\x8f\xe0\xa8\xa2\xa5\xe2.txt", kAfter, "cp866"},  // Привет in cp866
                  {"utf8/\xc5\xeb\xea\xe0.txt", kAfter, "mixed"},     // a cp1251 Елка
                  {"\x98 \\ x.txt", kAfter, "undefined"},             // the byte cp1251 leaves out
              });
    EXPECT_EQ(Sorted(MemoLines()), Sorted({"cafй.txt", "Папка/файл.txt", "ЏаЁўҐв.txt",
                                           "utf8/Елка.txt", "\uFFFD \\ x.txt"}));
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_EQ(Buttons(), "1001");

    Export(out.Root());
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_EQ(DiffTrees(tree.Root(), out.Root()), "Only in " + tree.Root() + ": old.txt\n");
    EXPECT_EQ(
        Sorted(ListFiles(out.Root())),
        Sorted({"caf\xe9.txt", "\xcf\xe0\xef\xea\xe0/\xf4\xe0\xe9\xeb.txt",
                "\x8f\xe0\xa8\xa2\xa5\xe2.txt", "utf8/\xc5\xeb\xea\xe0.txt", "\x98 \\ x.txt"}));
}

// A reading that is another file's name, or another listed name's reading, would send the line
// to the wrong file: such a name is shown by its escaped bytes instead, and a line typed as the
// other name stays that name.
TEST_F(FileNamesWindowTest, AReadingThatCouldBeAnotherNameIsShownEscaped) {
    ScanPatch({{"Привет.txt", kBefore, "unchanged utf-8"}},
              {
                  {"\xcf\xf0\xe8\xe2\xe5\xf2.txt", kAfter, "cp1251 beside an old twin"},
                  {"Новый.txt", kAfter, "new utf-8"},
                  {"\xcd\xee\xe2\xfb\xe9.txt", kAfter, "cp1251 beside a new twin"},
                  // Two names of one reading, "Папка/ф.txt": the one listed first takes it.
                  {"Папка/\xf4.txt", kAfter, "utf-8 folder"},
                  {"\xcf\xe0\xef\xea\xe0/\xf4.txt", kAfter, "cp1251 folder"},
              });
    const std::vector<std::string> lines = Sorted(MemoLines());
    const auto listing = [](const char* escapedOfThePair) {
        return Sorted({R"(\315\356\342\373\351.txt)", R"(\317\360\350\342\345\362.txt)",
                       "Новый.txt", "Папка/ф.txt", escapedOfThePair});
    };
    EXPECT_TRUE(lines == listing(R"(Папка/\364.txt)") ||
                lines == listing(R"(\317\340\357\352\340/\364.txt)"))
        << test::Lines(lines);

    Export(out.Root());
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_EQ(DiffTrees(tree.Root(), out.Root()),
              "Only in " + tree.Root() + ": old.txt\nOnly in " + tree.Root() + ": Привет.txt\n");

    // Typed by hand, the old file's name is that file, not its cp1251 twin.
    const TTempTree typed;
    SetList({"Привет.txt"});
    Export(typed.Root());
    EXPECT_EQ(ListFiles(typed.Root()), std::vector<std::string>{"Привет.txt"});
    EXPECT_EQ(ReadWholeFile(typed.Path("Привет.txt")), "unchanged utf-8");
}

// The list is the user's: a line that still reads as it was shown is its file wherever it now
// stands, however often; a line changed by hand is taken as typed.
TEST_F(FileNamesWindowTest, EditedListsMapShownLinesAndTakeTypedOnesAsTyped) {
    ScanPatch({}, {{"caf\xe9.txt", kAfter, "latin-1"}, {"\xf4\xe0\xe9\xeb.txt", kAfter, "cp1251"}});
    SetList({"файл.txt", "cafe.txt", "файл.txt", "cafй.txt"});
    Export(out.Root());
    EXPECT_EQ(Sorted(ListFiles(out.Root())), Sorted({"caf\xe9.txt", "\xf4\xe0\xe9\xeb.txt"}));
    EXPECT_EQ(ReadWholeFile(out.Path("\xf4\xe0\xe9\xeb.txt")), "cp1251");
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_TRUE(dialogs.messages[0].startsWith(QStringLiteral("Не скопировано файлов: 1 из 4.")))
        << dialogs.messages[0].toStdString();
    EXPECT_TRUE(dialogs.messages[0].contains(QStringLiteral("cafe.txt — нет исходного файла")));
}

// The fixed table reads as Qt's own decoder does where Qt has one, but for the byte the code
// page leaves out, which it shows as a replacement character rather than an invisible control.
TEST(NameReadingTest, ReadsAsWindows1251PartByPart) {
    QStringDecoder windows1251("windows-1251");
    if (windows1251.isValid()) {
        for (int byte = 0x80; byte <= 0xFF; ++byte) {
            if (byte == 0x98) continue;
            const std::string name(1, static_cast<char>(byte));
            EXPECT_EQ(NameReading(name), windows1251.decode(QByteArray(name.c_str())))
                << "byte " << byte;
        }
    }
    EXPECT_EQ(NameReading("\x98"), QStringLiteral("\uFFFD"));
    EXPECT_EQ(NameReading("Ёлка/\xc5\xeb\xea\xe0/\xd0\xb9"), QStringLiteral("Ёлка/Елка/й"))
        << "a UTF-8 part reads as UTF-8, each other part as cp1251";
    EXPECT_EQ(DisplayName("bad\xe9\nname"), QStringLiteral("badй\\nname"));
}

}  // namespace
}  // namespace kestrune::window_test
