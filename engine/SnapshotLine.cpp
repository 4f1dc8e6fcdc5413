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
    out.clear();
    // A raw NUL byte would end the name for every reader that takes names as C strings or lists
    // them NUL-separated, and so smuggle in a name that is never checked here.
    if (raw.find('\0') != std::string_view::npos) return TSnapshotFault::NulInName;
    const auto control = [](char c) { return c == '?' ? '\177' : static_cast<char>(c & 037); };
    for (std::size_t i = 0; i < raw.size();) {
        if (raw[i] != '\\') {
            // Up to the next escape at once: most names have none.
            const std::size_t next = std::min(raw.find('\\', i), raw.size());
            out.append(raw.substr(i, next - i));
            i = next;
            continue;
        }
        const std::string_view rest = raw.substr(i + 1);
        if (rest.empty()) return TSnapshotFault::BadEscape;
        const char c = rest[0];
        char byte;
        std::size_t used;
        if (c >= '0' && c <= '7') {
            if (rest.size() < 3) return TSnapshotFault::BadEscape;
            unsigned value = 0;
            for (std::size_t k = 0; k < 3; ++k) {
                if (rest[k] < '0' || rest[k] > '7') return TSnapshotFault::BadEscape;
                value = value * 8 + static_cast<unsigned>(rest[k] - '0');
            }
            if (value > 0377) return TSnapshotFault::BadEscape;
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
                    return TSnapshotFault::BadEscape;
            }
        }
        if (byte == 0) return TSnapshotFault::NulInName;
        out.push_back(byte);
        i += 1 + used;
    }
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

std::optional<std::timespec> ParseFileTime(std::string_view value) {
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
