/*
 * Turns a file name's bytes into a line the result list can show, and maps such lines back to the
 * bytes. NameReading walks each "/"-separated part through ForEachPart, reading it as UTF-8 where
 * IsUtf8 accepts it and byte by byte through Cp1251 otherwise. TShownNames::Show tries that
 * reading first, then the octal-escaped form from Escaped, and records the first line that Taken
 * clears in names_. NameOf and NamesOf look lines up in that same map, so a line maps back only
 * after Show has handed it out, and Clear forgets every one.
 */
#include "ShownNames.h"

#include <utility>

#include "OctalEscape.h"
#include "RelativePath.h"
#include "Utf8.h"

namespace {

// Windows-1251 from 0x80 to 0xBF; from 0xC0 on it is А to я in order, U+0410 to U+044F.
constexpr char16_t kCp1251From80[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 0x88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 0x98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // 0xA0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // 0xA8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // 0xB0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // 0xB8
};

// Three ranges: below 0x80 the byte is its own character; from 0xC0 it is an offset (0xC1 gives
// 0x0410 + 1 = U+0411); between them it is a table entry (0x85 reads entry 5).
QChar Cp1251(unsigned char byte) {
    if (byte < 0x80) return QChar(byte);
    if (byte >= 0xC0) return QChar(static_cast<char16_t>(0x0410 + (byte - 0xC0)));
    return QChar(kCp1251From80[byte - 0x80]);
}

// An empty text counts as UTF-8. A single decode of length 0 fails the whole text, so one bad byte
// sends an entire part to the code-page reading.
bool IsUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        const std::size_t length = kestrune::DecodeUtf8(text.substr(i), cp);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// Calls `part` with each "/"-separated part of `name` and whether it is valid UTF-8, and `slash`
// between them.
template <class Part, class Slash>
void ForEachPart(std::string_view name, const Part& part, const Slash& slash) {
    // `slash` runs before every part but the first, never after the last.
    bool first = true;
    for (const std::string_view piece : kestrune::Components(name)) {
        if (!first) slash();
        first = false;
        part(piece, IsUtf8(piece));
    }
}

bool HoldsLineBreak(const QString& text) {
    for (const QChar c : text) {
        if (kestrune::IsLineBreak(c.unicode())) return true;
    }
    return false;
}

// `name` with the bytes of its parts that are not UTF-8, and their backslashes, as octal escapes.
std::string Escaped(std::string_view name) {
    std::string escaped;
    ForEachPart(
        name,
        [&](std::string_view part, bool utf8) {
            if (utf8) {
                escaped += part;
                return;
            }
            for (const char c : part) {
                const auto byte = static_cast<unsigned char>(c);
                // Only bytes of 0x80 and up and the backslash are escaped; a backslash inside a
                // UTF-8 part is left as it is.
                if (byte >= 0x80 || c == '\\') {
                    kestrune::AppendOctalEscape(escaped, byte);
                } else {
                    escaped += c;
                }
            }
        },
        [&] { escaped += '/'; });
    return escaped;
}

}  // namespace

QString NameReading(std::string_view name) {
    QString reading;
    reading.reserve(static_cast<qsizetype>(name.size()));
    ForEachPart(
        name,
        [&](std::string_view part, bool utf8) {
            if (utf8) {
                reading += QString::fromUtf8(part.data(), static_cast<qsizetype>(part.size()));
                return;
            }
            for (const char c : part) reading += Cp1251(static_cast<unsigned char>(c));
        },
        [&] { reading += QLatin1Char('/'); });
    return reading;
}

bool TShownNames::Taken(const std::string& line, const kestrune::TSnapshot& after) const {
    if (names_.contains(line)) return true;
    std::string_view name = line;
    // A line ending in "/" is checked as its folder: "a/b/" looks up "a/b".
    if (name.ends_with('/')) name.remove_suffix(1);
    return after.HoldsExactly(name);
}

std::optional<QString> TShownNames::Show(const std::string& name,
                                         const kestrune::TSnapshot& after) {
    const QString reading = NameReading(name);
    // This test comes before the UTF-8 one, so a valid UTF-8 name that holds a line break is
    // refused too.
    if (HoldsLineBreak(reading)) return std::nullopt;
    // A UTF-8 name is not stored in names_, so NameOf later returns it unchanged.
    if (IsUtf8(name)) return reading;
    // The first of the two candidates that is not Taken is remembered and returned; when both are
    // taken, nothing is.
    for (std::string line : {reading.toStdString(), Escaped(name)}) {
        if (Taken(line, after)) continue;
        QString shown = QString::fromStdString(line);
        names_.emplace(std::move(line), name);
        return shown;
    }
    return std::nullopt;
}

std::string TShownNames::NameOf(const std::string& line) const {
    const auto found = names_.find(line);
    // An unknown line maps to itself, so a line the user typed or edited passes through as its own
    // bytes.
    return found == names_.end() ? line : found->second;
}

std::vector<std::string> TShownNames::NamesOf(std::vector<std::string> lines) const {
    // With no lines handed out, every line already is its own name, so the list is returned as it
    // came.
    if (names_.empty()) return lines;
    for (std::string& line : lines) line = NameOf(line);
    return lines;
}
