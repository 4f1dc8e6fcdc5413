#include "CaseFold.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "Utf8.h"

namespace kestrune {

namespace {

// The C.UTF-8 locale carries the Unicode case mappings whatever locale the process runs in.
locale_t UnicodeLocale() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return locale;
}

// `cp` in UTF-8 at `to`; returns the byte after it.
char* PutUtf8(char* to, char32_t cp) {
    const auto byte = [](char32_t v) { return static_cast<char>(v); };
    if (cp < 0x80) {
        *to++ = byte(cp);
    } else if (cp < 0x800) {
        *to++ = byte(0xC0 | (cp >> 6));
        *to++ = byte(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *to++ = byte(0xE0 | (cp >> 12));
        *to++ = byte(0x80 | ((cp >> 6) & 0x3F));
        *to++ = byte(0x80 | (cp & 0x3F));
    } else {
        *to++ = byte(0xF0 | (cp >> 18));
        *to++ = byte(0x80 | ((cp >> 12) & 0x3F));
        *to++ = byte(0x80 | ((cp >> 6) & 0x3F));
        *to++ = byte(0x80 | (cp & 0x3F));
    }
    return to;
}

// Eight ASCII bytes upper-cased at once: each byte from 'a' to 'z' loses its 0x20 bit. No sum
// carries into the next byte, since every byte is below 0x80.
std::uint64_t UpperAscii8(std::uint64_t bytes) {
    constexpr std::uint64_t kEach = 0x0101010101010101;
    const std::uint64_t fromA = bytes + kEach * (0x80 - 'a');      // high bit: 'a' or above
    const std::uint64_t pastZ = bytes + kEach * (0x80 - 'z' - 1);  // high bit: above 'z'
    return bytes ^ ((fromA & ~pastZ & kEach * 0x80) >> 2);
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
    // Every name of a walk and of a loaded snapshot comes through here. No code point's upper
    // case takes more than twice its bytes (a two-byte letter may have a three-byte one), so the
    // form is written in place into that much room and cut to its length at the end.
    const std::size_t at = out.size();
    out.resize(at + 2 * name.size());
    char* to = out.data() + at;
    const char* from = name.data();
    const char* const end = from + name.size();
    while (from < end) {
        if (end - from >= 8) {
            std::uint64_t bytes;
            std::memcpy(&bytes, from, sizeof bytes);
            if ((bytes & 0x8080808080808080) == 0) {
                bytes = UpperAscii8(bytes);
                std::memcpy(to, &bytes, sizeof bytes);
                from += sizeof bytes;
                to += sizeof bytes;
                continue;
            }
        }
        const auto lead = static_cast<unsigned char>(*from);
        if (lead < 0x80) {
            *to++ = lead >= 'a' && lead <= 'z' ? static_cast<char>(lead - ('a' - 'A'))
                                               : static_cast<char>(lead);
            ++from;
            continue;
        }
        // A two-byte sequence (a lead byte C2 to DF, which no overlong form uses, and one
        // continuation byte) decoded here: Cyrillic names are made of them.
        if (lead >= 0xC2 && lead <= 0xDF && end - from >= 2 &&
            (static_cast<unsigned char>(from[1]) & 0xC0) == 0x80) {
            const char32_t cp =
                (char32_t{lead} & 0x1F) << 6 | (static_cast<unsigned char>(from[1]) & 0x3F);
            to = PutUtf8(to, twoByteUpper[cp - kFirstTwoByte]);
            from += 2;
            continue;
        }
        char32_t cp;
        const std::size_t len =
            DecodeUtf8(std::string_view(from, static_cast<std::size_t>(end - from)), cp);
        if (len == 0) {
            *to++ = *from++;  // not UTF-8: kept as it is
            continue;
        }
        const auto upper =
            locale ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), locale)) : cp;
        to = PutUtf8(to, upper);
        from += len;
    }
    out.resize(static_cast<std::size_t>(to - out.data()));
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
