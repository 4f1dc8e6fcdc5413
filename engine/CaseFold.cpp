#include "CaseFold.h"

#include <locale.h>
#include <wctype.h>

#include <array>

#include "Utf8.h"

namespace kestrune {

namespace {

// The C.UTF-8 locale carries the Unicode case mappings whatever locale the process runs in.
locale_t UnicodeLocale() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return locale;
}

void AppendUtf8(std::string& out, char32_t cp) {
    const auto byte = [](char32_t v) { return static_cast<char>(v); };
    if (cp < 0x80) {
        out += byte(cp);
    } else if (cp < 0x800) {
        out += byte(0xC0 | (cp >> 6));
        out += byte(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += byte(0xE0 | (cp >> 12));
        out += byte(0x80 | ((cp >> 6) & 0x3F));
        out += byte(0x80 | (cp & 0x3F));
    } else {
        out += byte(0xF0 | (cp >> 18));
        out += byte(0x80 | ((cp >> 12) & 0x3F));
        out += byte(0x80 | ((cp >> 6) & 0x3F));
        out += byte(0x80 | (cp & 0x3F));
    }
}

// The upper case of every two-byte code point (U+0080 to U+07FF: Latin accents, Greek, Cyrillic,
// most of the names that are not ASCII), asked of towupper_l once: the mapping itself, kept where
// a name's letters find it without a call into the C library each.
constexpr char32_t kFirstTwoByte = 0x80, kPastTwoByte = 0x800;

const std::array<char32_t, kPastTwoByte - kFirstTwoByte>& TwoByteUpper() {
    static const auto table = [] {
        std::array<char32_t, kPastTwoByte - kFirstTwoByte> upper{};
        const locale_t locale = UnicodeLocale();
        for (char32_t cp = kFirstTwoByte; cp < kPastTwoByte; ++cp) {
            upper[cp - kFirstTwoByte] =
                locale ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), locale)) : cp;
        }
        return upper;
    }();
    return table;
}

}  // namespace

void AppendUpperCase(std::string& out, std::string_view name) {
    const locale_t locale = UnicodeLocale();
    const auto& twoByteUpper = TwoByteUpper();
    std::size_t i = 0;
    while (i < name.size()) {
        // A run of ASCII, most of most names, goes in at once and is upper-cased where it lies:
        // every name of a walk and of a loaded snapshot comes through here.
        std::size_t end = i;
        while (end < name.size() && static_cast<unsigned char>(name[end]) < 0x80) ++end;
        if (end > i) {
            const std::size_t at = out.size();
            out.append(name.data() + i, end - i);
            for (auto c = out.begin() + static_cast<std::ptrdiff_t>(at); c != out.end(); ++c) {
                if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - ('a' - 'A'));
            }
            i = end;
            continue;
        }
        // A two-byte sequence (a lead byte C2 to DF, which no overlong form uses, and one
        // continuation byte) decoded here: Cyrillic names are made of them.
        const auto lead = static_cast<unsigned char>(name[i]);
        if (lead >= 0xC2 && lead <= 0xDF && i + 1 < name.size() &&
            (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80) {
            const char32_t cp =
                (char32_t{lead} & 0x1F) << 6 | (static_cast<unsigned char>(name[i + 1]) & 0x3F);
            AppendUtf8(out, twoByteUpper[cp - kFirstTwoByte]);
            i += 2;
            continue;
        }
        const char c = name[i];
        char32_t cp;
        const std::size_t len = DecodeUtf8(name.substr(i), cp);
        if (len == 0) {
            out += c;  // not UTF-8: kept as it is
            ++i;
            continue;
        }
        const auto upper =
            locale ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), locale)) : cp;
        AppendUtf8(out, upper);
        i += len;
    }
}

std::string UpperCase(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    AppendUpperCase(out, name);
    return out;
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
    if (a == b) return true;
    return UpperCase(a) == UpperCase(b);
}

}  // namespace kestrune
