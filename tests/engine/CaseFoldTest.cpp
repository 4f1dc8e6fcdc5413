#include "CaseFold.h"

#include <locale.h>
#include <wctype.h>

#include <clocale>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace kestrune {
namespace {

struct TUpperCase {
    const char* label;
    std::string name;
    std::string upper;
};

std::ostream& operator<<(std::ostream& out, const TUpperCase& c) {
    return out << c.label;
}

class UpperCaseTest : public ::testing::TestWithParam<TUpperCase> {};

TEST_P(UpperCaseTest, MapsEveryLetterAndKeepsTheRest) {
    const TUpperCase& c = GetParam();
    EXPECT_EQ(UpperCase(c.name), c.upper);
    EXPECT_TRUE(SameNameIgnoringCase(c.name, c.upper));
    EXPECT_TRUE(SameNameIgnoringCase(c.upper, c.name));

    std::string out = "prefix/";
    AppendUpperCase(out, c.name);
    EXPECT_EQ(out, "prefix/" + c.upper) << "AppendUpperCase must append, not replace";
}

INSTANTIATE_TEST_SUITE_P(
    Names, UpperCaseTest,
    ::testing::Values(TUpperCase{"Empty", "", ""},
                      TUpperCase{"Latin", "data/Maps/town_01.dat", "DATA/MAPS/TOWN_01.DAT"},
                      TUpperCase{"Cyrillic", "данные/файл.txt", "ДАННЫЕ/ФАЙЛ.TXT"},
                      TUpperCase{"CyrillicYo", "ёлка Ёж", "ЁЛКА ЁЖ"},
                      TUpperCase{"CyrillicOutsideRussian", "їжак ґанок ў", "ЇЖАК ҐАНОК Ў"},
                      TUpperCase{"Greek", "αβγ δ", "ΑΒΓ Δ"},
                      TUpperCase{"LatinAccents", "café naïve", "CAFÉ NAÏVE"},
                      TUpperCase{"FourByteCharactersKept", "a\xF0\x9F\x98\x80z",
                                 "A\xF0\x9F\x98\x80Z"},
                      TUpperCase{"InvalidBytesKept",
                                 "a\xFF"
                                 "b\xFE",
                                 "A\xFF"
                                 "B\xFE"},
                      TUpperCase{"TruncatedSequenceAtEndKept", "ab\xD0", "AB\xD0"},
                      TUpperCase{"Latin1BytesAreNotLetters", "caf\xE9", "CAF\xE9"}),
    [](const ::testing::TestParamInfo<TUpperCase>& p) { return std::string(p.param.label); });

// `cp` in UTF-8, written out here rather than by the code under test.
std::string Utf8(char32_t cp) {
    const auto byte = [](char32_t v) { return static_cast<char>(v); };
    if (cp < 0x80) return {byte(cp)};
    if (cp < 0x800) return {byte(0xC0 | cp >> 6), byte(0x80 | (cp & 0x3F))};
    if (cp < 0x10000)
        return {byte(0xE0 | cp >> 12), byte(0x80 | (cp >> 6 & 0x3F)), byte(0x80 | (cp & 0x3F))};
    return {byte(0xF0 | cp >> 18), byte(0x80 | (cp >> 12 & 0x3F)), byte(0x80 | (cp >> 6 & 0x3F)),
            byte(0x80 | (cp & 0x3F))};
}

// Every code point, one at a time and between ASCII, upper-cased as the C library's towupper_l
// does in C.UTF-8 (the two-byte ones come from a table of their own).
TEST(UpperCase, MapsEveryCodePointAsTheCLibraryDoes) {
    const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    ASSERT_NE(locale, locale_t{});
    std::size_t wrong = 0;
    for (char32_t cp = 1; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const auto upper = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), locale));
        const std::string expected = "A" + Utf8(upper) + "Z";
        const std::string got = UpperCase("a" + Utf8(cp) + "z");
        if (got != expected && ++wrong <= 5)
            ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(cp);
    }
    freelocale(locale);
    EXPECT_EQ(wrong, 0U);
}

// Long runs of ASCII go eight bytes at a time: every byte value, at every offset from the start
// and beside a letter that is not ASCII, changes only from 'a' to 'z'.
TEST(UpperCase, MapsEveryAsciiByteInLongRuns) {
    std::string ascii, upper;
    for (int c = 1; c < 0x80; ++c) {
        ascii += static_cast<char>(c);
        upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
    }
    for (std::size_t skip = 0; skip < 8; ++skip) {
        const std::string head = std::string(skip, 'q') + "ж";
        EXPECT_EQ(UpperCase(head + ascii + "ж"), std::string(skip, 'Q') + "Ж" + upper + "Ж")
            << skip;
    }
}

TEST(SameNameIgnoringCase, TellsDifferentNamesApart) {
    EXPECT_FALSE(SameNameIgnoringCase("a.txt", "a.txt "));
    EXPECT_FALSE(SameNameIgnoringCase("a.txt", "b.txt"));
    EXPECT_FALSE(SameNameIgnoringCase("файл", "фаил"));
    EXPECT_FALSE(SameNameIgnoringCase("ёж", "еж"));
    // Bytes that are not UTF-8 compare as they are: in Latin-1 these would be é and É.
    EXPECT_FALSE(SameNameIgnoringCase("\xE9", "\xC9"));
    EXPECT_TRUE(SameNameIgnoringCase("x\xE9", "X\xE9"));
}

// The window may run under any locale; the folding must not depend on it.
TEST(SameNameIgnoringCase, DoesNotDependOnTheLocale) {
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "C");
    const bool cyrillic = SameNameIgnoringCase("данные/файл.txt", "ДАННЫЕ/ФАЙЛ.TXT");
    const std::string upper = UpperCase("ёлка");
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_TRUE(cyrillic);
    EXPECT_EQ(upper, "ЁЛКА");
}

}  // namespace
}  // namespace kestrune
