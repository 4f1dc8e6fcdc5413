/*
 * Turns program messages into text: it binds the gettext catalogue, translates keys, fills
 * numbered placeholders, escapes names for one-line display and writes "PROGRAM: ABOUT: WHAT"
 * lines to standard error. The program name is the one piece of shared state; SetProgramName sets
 * it and Report prefixes it to every line. Tr returns translated text only after StartTranslations
 * has set the locale from the environment and bound the catalogue folder; before that, the English
 * key comes back. FaultText and CopyFailureText map each snapshot fault or copy failure to a
 * translated sentence, and only some cases add the errno text.
 */
#include "Messages.h"

#include <libintl.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>

#include "OctalEscape.h"
#include "ProgramFolder.h"
#include "Utf8.h"

namespace kestrune::cli {

namespace {

// Kept when SetProgramName is never called or is given a null or empty argv0.
std::string programName = "Kestrune";

constexpr const char* kDomain = "kestrune";

#ifndef KESTRUNE_LOCALE_FROM_PROGRAM
// Either macro may be set by the build; these values are used only when it sets neither.
#define KESTRUNE_LOCALE_FROM_PROGRAM "../share/locale"
#endif
#ifndef KESTRUNE_LOCALEDIR
#define KESTRUNE_LOCALEDIR "/usr/share/locale"
#endif

// The catalogues' folder beside the program's own folder, so that the installed program and a
// build alike find their own.
std::string LocaleFolder() {
    const std::string folder = ProgramFolder();
    // An empty result means the program's own folder could not be found, so the configured install
    // folder is used instead.
    return folder.empty() ? KESTRUNE_LOCALEDIR : folder + KESTRUNE_LOCALE_FROM_PROGRAM;
}

}  // namespace

void StartTranslations() {
    // The empty string takes the locale from LANG/LC_ALL/LC_MESSAGES; under the default C locale
    // dgettext would return the English keys.
    std::setlocale(LC_ALL, "");
    bindtextdomain(kDomain, LocaleFolder().c_str());
    // Translations come back as UTF-8 whatever character set the locale uses, matching the UTF-8
    // that Shown produces.
    bind_textdomain_codeset(kDomain, "UTF-8");
}

const char* Tr(const char* english) {
    return dgettext(kDomain, english);
}

// Only single digits are placeholders: "%1" is values[0], so "%10" gives values[0] followed by
// "0". A "%" before a digit with no matching value, or before anything else, is copied as it
// stands. For example, Fill("at %1, %3", {"x"}) gives "at x, %3".
std::string Fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // At the last character, next is NUL, so a trailing "%" is copied literally.
        const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
        if (pattern[i] == '%' && next >= '1' && next <= '9' &&
            static_cast<std::size_t>(next - '1') < values.size()) {
            out.append(values.begin()[next - '1']);
            // Skips the digit, which the value has replaced.
            ++i;
        } else {
            out.push_back(pattern[i]);
        }
    }
    return out;
}

void SetProgramName(const char* argv0) {
    if (argv0 == nullptr || *argv0 == 0) return;
    const std::string_view full = argv0;
    const std::size_t slash = full.rfind('/');
    // "/usr/bin/kestrune" becomes "kestrune"; a name without a slash is kept whole.
    programName = std::string(slash == std::string_view::npos ? full : full.substr(slash + 1));
}

const std::string& ProgramName() {
    return programName;
}

void Report(std::string_view about, std::string_view what) {
    std::string line = programName;
    // The whole line is built first so that it goes to stderr in a single fwrite rather than in
    // pieces.
    line.append(": ").append(about).append(": ").append(what).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string Shown(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        char32_t cp;
        // A length of 0 means the bytes at i are not valid UTF-8.
        const std::size_t len = DecodeUtf8(name.substr(i), cp);
        if (len == 0) {
            AppendOctalEscape(out, static_cast<unsigned char>(name[i]));
            // Escaping one byte and moving on by one lets decoding pick up again at the next byte.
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
                // The remaining C0 controls and DEL become "\ooo"; these code points all fit in
                // one byte.
                if (cp < 0x20 || cp == 0x7F) {
                    AppendOctalEscape(out, static_cast<unsigned char>(cp));
                } else {
                    // Printable characters are copied as their original bytes, all len of them.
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
            // Only CannotRead uses `error`; every other fault ignores it.
            return ErrorText(error);
        case TSnapshotFault::Empty:
            return Tr("empty file, not a snapshot");
        case TSnapshotFault::NotSnapshot:
            return Tr("not a snapshot file: the first line is not #mtree");
        case TSnapshotFault::NoLineEnd:
            return Tr("the last line has no line end: the file is cut short");
        case TSnapshotFault::Truncated:
            return Tr("the file ends before its last line: it is cut short");
        case TSnapshotFault::CountMismatch:
            return Tr(
                "the last line counts another number of entries than the file holds: "
                "a line is missing");
        case TSnapshotFault::AfterEnd:
            return Tr("a line follows the file's last line");
        case TSnapshotFault::BadEscape:
            return Tr("a backslash that starts no escape (three octal digits or a vis(3) letter)");
        case TSnapshotFault::NulInName:
            return Tr("a name holds a NUL byte");
        case TSnapshotFault::BadName:
            return Tr("an empty name, or an empty or \".\" component in a name");
        case TSnapshotFault::ClimbsOut:
            return Tr("a \"..\" component leads outside the folder");
        case TSnapshotFault::Absolute:
            return Tr("a name begins with \"/\"");
        case TSnapshotFault::NoType:
            return Tr("an entry without type=");
        case TSnapshotFault::UnknownType:
            return Tr("an unknown type= (file, link, fifo, socket, char, block and dir are known)");
        case TSnapshotFault::NoTime:
            return Tr("an entry without time=");
        case TSnapshotFault::BadTime:
            return Tr("a time= that is not a number of seconds[.nanoseconds]");
        case TSnapshotFault::BadSize:
            return Tr("a size= that is not a number of bytes");
        case TSnapshotFault::BadDigest:
            return Tr("a sha256digest= that is not 64 hexadecimal digits");
        // Stopped is the fault that reading reports when it was interrupted.
        case TSnapshotFault::Stopped:
            return Tr("stopped");
    }
    // Reached only for a value outside the enumerators listed above.
    return Tr("not a snapshot file");
}

std::string CopyFailureText(const TExportFailure& failure) {
    const auto with = [&](std::string text) {
        // The errno text is added only when there is one; cases returned without `with` never show
        // it.
        if (failure.error != 0) text.append(": ").append(ErrorText(failure.error));
        return text;
    };
    switch (failure.reason) {
        case TCopyFailure::MissingSource:
            return Tr("no such file in the source folder");
        case TCopyFailure::Unreadable:
            return with(Tr("cannot read the source"));
        case TCopyFailure::FolderNotCreated:
            return with(Tr("cannot create its folder in the destination"));
        case TCopyFailure::NotWritable:
            return with(Tr("cannot write the copy"));
        case TCopyFailure::ReadOnlyKept:
            return Tr("the file in the destination is read-only and was kept");
        case TCopyFailure::Refused:
            return Tr("refused: a \"..\" component could lead outside the folders");
        case TCopyFailure::NotRegularFile:
            return Tr("not a regular file or a symbolic link");
        case TCopyFailure::ThroughLink:
            return Tr("refused: a folder on its path is a symbolic link");
        case TCopyFailure::InvalidName:
            return Tr("refused: the name holds a NUL byte");
        case TCopyFailure::NotUtf8:
            return Tr(
                "its name or link target is not UTF-8, which a zip cannot hold byte for "
                "byte; pack into a tar to keep it");
        case TCopyFailure::Changed:
            return Tr("changed while it was packed; pack again once nothing writes to the folder");
    }
    // Reached only for a reason outside the listed enumerators; it still carries the errno text.
    return with(Tr("not copied"));
}

}  // namespace kestrune::cli
