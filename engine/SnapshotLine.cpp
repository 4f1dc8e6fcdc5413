#include "SnapshotLine.h"

#include <sys/stat.h>

#include <algorithm>

#include "OctalEscape.h"

namespace kestrune {

namespace {

// Bytes written as they are; every other one as an octal escape.
constexpr bool IsPlain(unsigned char c) {
    return c > 0x20 && c < 0x7F && c != '#' && c != '\\' && c != '*' && c != '?' && c != '[';
}

}  // namespace

std::optional<TSnapshotFault> Unescape(std::string_view raw, std::string& out) {
    // A raw NUL byte would end the name for every reader that takes names as C strings or lists
    // them NUL-separated, and so smuggle in a name that is never checked here.
    if (raw.find('\0') != std::string_view::npos) {
        out.clear();
        return TSnapshotFault::NulInName;
    }
    // Every escape stands for one byte and is longer than it, so the bytes fit in `raw`'s length:
    // they are written in place, and the string cut to them at the end. Each name of a loaded
    // snapshot comes through here, and a Cyrillic one is mostly escapes.
    out.resize(raw.size());
    char* to = out.data();
    const auto control = [](char c) { return c == '?' ? '\177' : static_cast<char>(c & 037); };
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    const auto fault = [&](TSnapshotFault f) {
        out.clear();
        return f;
    };
    for (std::size_t i = 0; i < raw.size();) {
        if (raw[i] != '\\') {
            // Up to the next escape at once: most names have none.
            const std::size_t next = std::min(raw.find('\\', i), raw.size());
            to = std::copy(raw.data() + i, raw.data() + next, to);
            i = next;
            continue;
        }
        const std::string_view rest = raw.substr(i + 1);
        if (rest.empty()) return fault(TSnapshotFault::BadEscape);
        const char c = rest[0];
        char byte;
        std::size_t used;
        if (octal(c)) {
            if (rest.size() < 3 || !octal(rest[1]) || !octal(rest[2]))
                return fault(TSnapshotFault::BadEscape);
            const unsigned value = static_cast<unsigned>(c - '0') * 64 +
                                   static_cast<unsigned>(rest[1] - '0') * 8 +
                                   static_cast<unsigned>(rest[2] - '0');
            if (value > 0377) return fault(TSnapshotFault::BadEscape);
            byte = static_cast<char>(value);
            used = 3;
        } else if (c == 'M' && rest.size() >= 3 && (rest[1] == '-' || rest[1] == '^')) {
            const char base = rest[1] == '-' ? rest[2] : control(rest[2]);
            byte = static_cast<char>(static_cast<unsigned char>(base) | 0x80);
            used = 3;
        } else if (c == '^' && rest.size() >= 2) {
            byte = control(rest[1]);
            used = 2;
        } else {
            used = 1;
            switch (c) {
                case '\\':
                    byte = '\\';
                    break;
                case 'n':
                    byte = '\n';
                    break;
                case 'r':
                    byte = '\r';
                    break;
                case 't':
                    byte = '\t';
                    break;
                case 'v':
                    byte = '\v';
                    break;
                case 'f':
                    byte = '\f';
                    break;
                case 'b':
                    byte = '\b';
                    break;
                case 'a':
                    byte = '\a';
                    break;
                case 's':
                    byte = ' ';
                    break;
                case 'E':
                    byte = '\033';
                    break;
                default:
                    return fault(TSnapshotFault::BadEscape);
            }
        }
        if (byte == 0) return fault(TSnapshotFault::NulInName);
        *to++ = byte;
        i += 1 + used;
    }
    out.resize(static_cast<std::size_t>(to - out.data()));
    return std::nullopt;
}

bool IsKnownType(std::string_view type) {
    return type == "file" || type == "link" || type == "fifo" || type == "socket" ||
           type == "char" || type == "block" || type == "dir";
}

std::uint32_t ModeOfType(std::string_view type) {
    if (type == "file") return S_IFREG;
    if (type == "link") return S_IFLNK;
    if (type == "fifo") return S_IFIFO;
    if (type == "socket") return S_IFSOCK;
    if (type == "char") return S_IFCHR;
    if (type == "block") return S_IFBLK;
    return S_IFDIR;
}

std::optional<TDigest> ParseDigest(std::string_view hex) {
    TDigest digest{};
    if (hex.size() != digest.size() * 2) return std::nullopt;
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = nibble(hex[2 * i]), low = nibble(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        digest[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return digest;
}

void AppendFileTime(std::string& out, const std::timespec& time) {
    AppendNumber(out, static_cast<long long>(time.tv_sec));
    out.push_back('.');
    AppendNumber(out, static_cast<long>(time.tv_nsec));
}

const char* TypeName(mode_t mode) {
    if (S_ISREG(mode)) return "file";
    if (S_ISLNK(mode)) return "link";
    if (S_ISFIFO(mode)) return "fifo";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISCHR(mode)) return "char";
    if (S_ISBLK(mode)) return "block";
    return nullptr;
}

void AppendEscapedName(std::string& out, std::string_view name) {
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsPlain(c)) {
            out.push_back(ch);
        } else {
            AppendOctalEscape(out, c);
        }
    }
}

std::string FormatFileTime(const std::timespec& time) {
    std::string out;
    AppendFileTime(out, time);
    return out;
}

namespace {

// The digits of `digits` as a number, when it holds 1 to `most` of them and nothing else.
std::optional<std::uint64_t> ShortNumber(std::string_view digits, std::size_t most) {
    if (digits.empty() || digits.size() > most) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

}  // namespace

std::optional<std::timespec> ParseFileTime(std::string_view value) {
    // Every time a snapshot holds: at most 18 digits of seconds (no overflow can come of them)
    // and at most 9 of nanoseconds (none beyond 999999999), read in one pass. Longer ones, with
    // leading zeros or out of range, go the general way below.
    {
        const std::size_t dot = value.find('.');
        std::string_view seconds = value.substr(0, dot);
        const bool negative = seconds.starts_with('-');
        if (negative) seconds.remove_prefix(1);
        const std::optional<std::uint64_t> sec = ShortNumber(seconds, 18);
        const std::optional<std::uint64_t> nsec = dot == std::string_view::npos
                                                      ? std::optional<std::uint64_t>(0)
                                                      : ShortNumber(value.substr(dot + 1), 9);
        if (sec && nsec) {
            std::timespec time{};
            const auto s = static_cast<std::int64_t>(*sec);
            time.tv_sec = static_cast<std::time_t>(negative ? -s : s);
            time.tv_nsec = static_cast<long>(*nsec);
            return time;
        }
    }
    const std::size_t dot = value.find('.');
    const std::string_view seconds = value.substr(0, dot);
    const std::string_view digits = seconds.starts_with('-') ? seconds.substr(1) : seconds;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::int64_t sec = 0;
    const auto [end, ec] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), sec);
    if (ec != std::errc() || end != seconds.data() + seconds.size()) return std::nullopt;
    long nsec = 0;
    if (dot != std::string_view::npos) {
        const std::string_view fraction = value.substr(dot + 1);
        if (fraction.empty() || fraction.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        // A plain count of nanoseconds: ".5" is 5 ns.
        std::uint64_t n = 0;
        const auto parsed = std::from_chars(fraction.data(), fraction.data() + fraction.size(), n);
        if (parsed.ec != std::errc() || n > 999'999'999) return std::nullopt;
        nsec = static_cast<long>(n);
    }
    std::timespec time{};
    time.tv_sec = static_cast<std::time_t>(sec);
    time.tv_nsec = nsec;
    return time;
}

std::string FormatDigest(const TDigest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (const std::uint8_t byte : digest) {
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 15]);
    }
    return out;
}

}  // namespace kestrune
