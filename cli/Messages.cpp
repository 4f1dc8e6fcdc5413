#include "Messages.h"

#include <cstdio>
#include <cstring>

#include "OctalEscape.h"
#include "Utf8.h"

namespace kestrune::cli {

namespace {

std::string programName = "Kestrune";

}  // namespace

void SetProgramName(const char* argv0) {
    if (argv0 == nullptr || *argv0 == 0) return;
    const std::string_view full = argv0;
    const std::size_t slash = full.rfind('/');
    programName = std::string(slash == std::string_view::npos ? full : full.substr(slash + 1));
}

const std::string& ProgramName() {
    return programName;
}

void Report(std::string_view about, std::string_view what) {
    std::string line = programName;
    line.append(": ").append(about).append(": ").append(what).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string Shown(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        char32_t cp;
        const std::size_t len = DecodeUtf8(name.substr(i), cp);
        if (len == 0) {
            AppendOctalEscape(out, static_cast<unsigned char>(name[i]));
            ++i;
            continue;
        }
        switch (cp) {
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\v':
                out.append("\\v");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case 0x85:
                out.append("\\u0085");
                break;
            case 0x2028:
                out.append("\\u2028");
                break;
            case 0x2029:
                out.append("\\u2029");
                break;
            default:
                if (cp < 0x20 || cp == 0x7F) {
                    AppendOctalEscape(out, static_cast<unsigned char>(cp));
                } else {
                    out.append(name.substr(i, len));
                }
        }
        i += len;
    }
    return out;
}

std::string ErrorText(int error) {
    return std::strerror(error);
}

std::string FaultText(TSnapshotFault fault, int error) {
    switch (fault) {
        case TSnapshotFault::CannotRead:
            return ErrorText(error);
        case TSnapshotFault::Empty:
            return "empty file, not a snapshot";
        case TSnapshotFault::NotSnapshot:
            return "not a snapshot file: the first line is not #mtree";
        case TSnapshotFault::NoLineEnd:
            return "the last line has no line end: the file is cut short";
        case TSnapshotFault::Truncated:
            return "the file ends before its last line: it is cut short";
        case TSnapshotFault::CountMismatch:
            return "the last line counts another number of entries than the file holds: "
                   "a line is missing";
        case TSnapshotFault::AfterEnd:
            return "a line follows the file's last line";
        case TSnapshotFault::BadEscape:
            return "a backslash that starts no escape (three octal digits or a vis(3) letter)";
        case TSnapshotFault::NulInName:
            return "a name holds a NUL byte";
        case TSnapshotFault::BadName:
            return "an empty name, or an empty or \".\" component in a name";
        case TSnapshotFault::ClimbsOut:
            return "a \"..\" component leads outside the folder";
        case TSnapshotFault::Absolute:
            return "a name begins with \"/\"";
        case TSnapshotFault::NoType:
            return "an entry without type=";
        case TSnapshotFault::UnknownType:
            return "an unknown type= (file, link, fifo, socket, char, block and dir are known)";
        case TSnapshotFault::NoTime:
            return "an entry without time=";
        case TSnapshotFault::BadTime:
            return "a time= that is not a number of seconds[.nanoseconds]";
        case TSnapshotFault::BadSize:
            return "a size= that is not a number of bytes";
        case TSnapshotFault::BadDigest:
            return "a sha256digest= that is not 64 hexadecimal digits";
        case TSnapshotFault::Stopped:
            return "stopped";
    }
    return "not a snapshot file";
}

std::string CopyFailureText(const TExportFailure& failure) {
    const auto with = [&](std::string text) {
        if (failure.error != 0) text.append(": ").append(ErrorText(failure.error));
        return text;
    };
    switch (failure.reason) {
        case TCopyFailure::MissingSource:
            return "no such file in the source folder";
        case TCopyFailure::Unreadable:
            return with("cannot read the source");
        case TCopyFailure::FolderNotCreated:
            return with("cannot create its folder in the destination");
        case TCopyFailure::NotWritable:
            return with("cannot write the copy");
        case TCopyFailure::ReadOnlyKept:
            return "the file in the destination is read-only and was kept";
        case TCopyFailure::Refused:
            return "refused: a \"..\" component could lead outside the folders";
        case TCopyFailure::NotRegularFile:
            return "not a regular file or a symbolic link";
        case TCopyFailure::ThroughLink:
            return "refused: a folder on its path is a symbolic link";
        case TCopyFailure::InvalidName:
            return "refused: the name holds a NUL byte";
    }
    return with("not copied");
}

}  // namespace kestrune::cli
