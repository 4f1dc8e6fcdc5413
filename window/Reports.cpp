/*
 * Turns the engine's failure reasons, errno values and load faults into the Russian texts of the
 * window's message boxes. Most texts share one shape: FileLine puts a heading, a blank line, then
 * the path with a dash and the cause. Lists go through Listing, which names at most ten entries
 * and ends with "…" when there are more. Causes come from ErrorWords, which knows only the errno
 * values a user can act on; FileCause adds those of a chosen path that leads nowhere. Every file
 * name passes through DisplayName, so a name holding a line break cannot break a message's layout.
 */
#include "Reports.h"

#include <QFile>
#include <algorithm>
#include <cerrno>

#include "PatchManifest.h"
#include "ShownNames.h"
#include "Utf8.h"

namespace {

// Names listed in one message; the rest are summed up by "…".
constexpr std::size_t kNamesShown = 10;

// Widens to qulonglong so that one QString::number overload takes any std::size_t without loss.
QString Count(std::size_t n) {
    return QString::number(static_cast<qulonglong>(n));
}

// `head`, then the first of `total` items, `show(i)` for the i-th, one a line, and "…" when there
// are more than were shown. Only the items shown are worded.
template <class Show>
QString Listing(const QString& head, std::size_t total, const Show& show) {
    // The head ends in one newline and each item begins with one, so a blank line parts the head
    // from the list. With total 0 the text is the head and a trailing newline. With total 12,
    // items 0 to 9 are shown and "…" stands for the last two.
    QString text = head + QStringLiteral("\n");
    for (std::size_t i = 0; i < total && i < kNamesShown; ++i)
        text += QStringLiteral("\n") + show(i);
    if (total > kNamesShown) text += QStringLiteral("\n…");
    return text;
}

// The system's condition behind a failure, for the errno values a user can do something about;
// empty for the rest, whose number would tell the user nothing.
QString ErrorWords(int error) {
    // Values outside this switch, such as EINVAL, give an empty string, and callers then leave the
    // cause off rather than show a bare number. EACCES and EPERM read alike, as do EMFILE and
    // ENFILE.
    switch (error) {
        case ENOSPC:
            return QStringLiteral("нет места на диске");
        case EDQUOT:
            return QStringLiteral("превышена дисковая квота");
        case EACCES:
        case EPERM:
            return QStringLiteral("нет доступа");
        case EROFS:
            return QStringLiteral("диск только для чтения");
        case EIO:
            return QStringLiteral("ошибка ввода-вывода");
        case EFBIG:
            return QStringLiteral("файл слишком велик");
        case ENAMETOOLONG:
            return QStringLiteral("слишком длинное имя");
        case EMFILE:
        case ENFILE:
            return QStringLiteral("слишком много открытых файлов");
        default:
            return {};
    }
}

// `what`, followed by the condition behind it where there are words for it.
QString WithCause(const QString& what, int error) {
    const QString cause = ErrorWords(error);
    // For example, "не удалось прочитать" with ENOSPC becomes "не удалось прочитать: нет места на
    // диске", and with an error of 0 it stays as it is.
    return cause.isEmpty() ? what : what + QStringLiteral(": ") + cause;
}

// An unreadable entry, with the condition behind it where there are words for it.
QString EntryLine(const kestrune::TUnreadable& entry) {
    // A loop is worded on its own, whatever error the entry carries.
    if (entry.loop)
        return DisplayName(entry.path) +
               QStringLiteral(" — петля: эта папка уже пройдена выше по пути");
    const QString cause = ErrorWords(entry.error);
    // A path whose errno has no words is shown alone, with no trailing dash.
    return DisplayName(entry.path) + (cause.isEmpty() ? QString() : QStringLiteral(" — ") + cause);
}

QString Reason(const kestrune::TExportFailure& failure) {
    using kestrune::TCopyFailure;
    // Each reason has its own words. The reasons that carry an errno go through WithCause, so the
    // errno adds to the text only where ErrorWords knows it.
    switch (failure.reason) {
        case TCopyFailure::MissingSource:
            return QStringLiteral("нет исходного файла");
        case TCopyFailure::Unreadable:
            return WithCause(QStringLiteral("не удалось прочитать"), failure.error);
        case TCopyFailure::FolderNotCreated:
            return WithCause(QStringLiteral("не удалось создать папку"), failure.error);
        case TCopyFailure::NotWritable: {
            // The condition says it all: "не удалось записать: нет места на диске" says no more.
            const QString cause = ErrorWords(failure.error);
            return cause.isEmpty() ? QStringLiteral("не удалось записать") : cause;
        }
        case TCopyFailure::ReadOnlyKept:
            return QStringLiteral("файл назначения только для чтения");
        case TCopyFailure::Refused:
            return QStringLiteral("путь выходит за пределы папки");
        case TCopyFailure::NotRegularFile:
            return QStringLiteral("не обычный файл");
        case TCopyFailure::ThroughLink:
            return QStringLiteral("путь проходит через символическую ссылку");
        case TCopyFailure::InvalidName:
            return QStringLiteral("недопустимое имя файла");
        case TCopyFailure::NotUtf8:
            return QStringLiteral("имя не в UTF-8: в zip его не сохранить");
        case TCopyFailure::Changed:
            return QStringLiteral("файл изменился во время упаковки");
    }
    // Reached only for a reason value outside the enumeration, which no case matches.
    return QStringLiteral("не удалось скопировать");
}

// Why a file could not be opened, read or written, for a path the user chose: the conditions of
// ErrorWords and those of a path that leads nowhere.
QString FileCause(int error) {
    // ENOENT and ENOTDIR both mean that a folder or the file on the path is not there, so they
    // read the same.
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return QStringLiteral("нет такого файла или папки");
        case EISDIR:
            return QStringLiteral("это папка");
        default:
            return ErrorWords(error);
    }
}

// What is wrong with a snapshot file, as its loader found.
QString FaultWords(kestrune::TSnapshotFault fault) {
    using kestrune::TSnapshotFault;
    // NoLineEnd and Truncated both mean the file stops early, so they share one text.
    switch (fault) {
        case TSnapshotFault::CannotRead:
            return QStringLiteral("не удалось прочитать");
        case TSnapshotFault::Empty:
            return QStringLiteral("файл пуст");
        case TSnapshotFault::NotSnapshot:
            return QStringLiteral("это не снимок папки: нет строки «#mtree»");
        case TSnapshotFault::NoLineEnd:
        case TSnapshotFault::Truncated:
            return QStringLiteral("файл обрывается: он записан не полностью");
        case TSnapshotFault::CountMismatch:
            return QStringLiteral("число записей не совпадает с указанным в файле");
        case TSnapshotFault::AfterEnd:
            return QStringLiteral("лишние строки после конца снимка");
        case TSnapshotFault::BadEscape:
            return QStringLiteral("неверный код символа после «\\»");
        case TSnapshotFault::NulInName:
            return QStringLiteral("нулевой байт в имени");
        case TSnapshotFault::BadName:
            return QStringLiteral("недопустимое имя файла");
        case TSnapshotFault::ClimbsOut:
            return QStringLiteral("путь выходит за пределы папки");
        case TSnapshotFault::Absolute:
            return QStringLiteral("абсолютный путь вместо относительного");
        case TSnapshotFault::NoType:
            return QStringLiteral("не указан тип (type=)");
        case TSnapshotFault::UnknownType:
            return QStringLiteral("неизвестный тип (type=)");
        case TSnapshotFault::NoTime:
            return QStringLiteral("не указано время (time=)");
        case TSnapshotFault::BadTime:
            return QStringLiteral("неверное время (time=)");
        case TSnapshotFault::BadSize:
            return QStringLiteral("неверный размер (size=)");
        case TSnapshotFault::BadDigest:
            return QStringLiteral("неверная контрольная сумма (sha256digest=)");
        case TSnapshotFault::Stopped:
            return QStringLiteral("загрузка прервана");
    }
    return QStringLiteral("файл повреждён");
}

// `head`, then the file's path with what went wrong.
QString FileLine(const QString& head, const QString& path, const QString& what) {
    // With `what` empty the text ends at the path. FileLine("Не удалось сохранить снимок.",
    // "/tmp/a", "нет доступа") gives the heading, a blank line and "/tmp/a — нет доступа".
    return head + QStringLiteral("\n\n") + path +
           (what.isEmpty() ? QString() : QStringLiteral(" — ") + what);
}

}  // namespace

QString SaveFailedText(const QString& path, int error) {
    return FileLine(QStringLiteral("Не удалось сохранить снимок."), path, FileCause(error));
}

QString LoadFailedText(const QString& path, const kestrune::TSnapshotLoadOutcome& outcome) {
    QString head = QStringLiteral("Не удалось загрузить снимок.");
    // Without a fault there is nothing to say about the file, so the text is the heading alone,
    // with no path.
    if (!outcome.fault) return head;
    // For a read failure the errno's words come first. An errno without words falls back to the
    // fault's own "не удалось прочитать".
    if (*outcome.fault == kestrune::TSnapshotFault::CannotRead) {
        const QString cause = FileCause(outcome.error);
        return FileLine(head, path, cause.isEmpty() ? FaultWords(*outcome.fault) : cause);
    }
    const QString what = FaultWords(*outcome.fault);
    if (outcome.line == 0) return FileLine(head, path, what);
    return FileLine(head, path, QStringLiteral("строка %1: ").arg(Count(outcome.line)) + what);
}

QString DisplayName(const std::string& name) {
    QString shown;
    // NameReading decides how the bytes read. The loop then walks its UTF-16 code units and
    // replaces only those that IsLineBreak marks.
    for (const QChar c : NameReading(name)) {
        if (!kestrune::IsLineBreak(c.unicode())) {
            shown += c;
            continue;
        }
        switch (c.unicode()) {
            case u'\n':
                shown += QStringLiteral("\\n");
                break;
            case u'\r':
                shown += QStringLiteral("\\r");
                break;
            case u'\v':
                shown += QStringLiteral("\\v");
                break;
            case u'\f':
                shown += QStringLiteral("\\f");
                break;
            default:
                shown += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        }
    }
    return shown;
}

// The heading counts all the folders, while Listing names only the first ten.
QString UnreadableFoldersText(const std::vector<kestrune::TUnreadable>& folders) {
    return Listing(
        QStringLiteral("Не удалось прочитать папок: %1. Список файлов может быть неполным.")
            .arg(Count(folders.size())),
        folders.size(), [&](std::size_t i) { return EntryLine(folders[i]); });
}

QString UnreadableEntriesText(const std::vector<kestrune::TUnreadable>& folders,
                              const std::vector<kestrune::TUnreadable>& files) {
    // With no files the folders' text is used, even when the folders list is empty too.
    if (files.empty()) return UnreadableFoldersText(folders);
    QString head;
    if (folders.empty()) {
        head = QStringLiteral("Не удалось прочитать файлов: %1.").arg(Count(files.size()));
    } else {
        head = QStringLiteral("Не удалось прочитать папок: %1 и файлов: %2.")
                   .arg(Count(folders.size()), Count(files.size()));
    }
    // The folders first, then the files.
    return Listing(
        head + QStringLiteral(" Список файлов может быть неполным."), folders.size() + files.size(),
        [&](std::size_t i) {
            // One index runs over both lists. With 3 folders and 2 files, index 3 names files[0]
            // and index 4 names files[1], and the ten-entry cap applies to the two lists together.
            return EntryLine(i < folders.size() ? folders[i] : files[i - folders.size()]);
        });
}

QString UnlistableCountText(std::size_t count) {
    return QStringLiteral("Не внесено в список файлов: %1. Их имена нельзя записать одной строкой.")
        .arg(Count(count));
}

QString UnlistableFilesText(const std::vector<std::string>& names) {
    // The heading is UnlistableCountText itself, so the count and its reason read the same whether
    // or not names follow.
    return Listing(UnlistableCountText(names.size()), names.size(),
                   [&](std::size_t i) { return DisplayName(names[i]); });
}

QString ExportErrorText(kestrune::TExportError error) {
    // Both errors get the same text; the return after the switch covers a value outside the
    // enumeration.
    switch (error) {
        case kestrune::TExportError::CannotCreateDestination:
        case kestrune::TExportError::DestinationUnusable:  // never asked for by the window
            return QStringLiteral("Unable to create directory");
    }
    return QStringLiteral("Unable to create directory");
}

namespace {

// `head` over the lines that failed, each with its reason.
QString FailuresListing(const QString& head,
                        const std::vector<kestrune::TExportFailure>& failures) {
    // Each line is the failed file's shown name, a dash and its Reason.
    return Listing(head, failures.size(), [&](std::size_t i) {
        return DisplayName(failures[i].name) + QStringLiteral(" — ") + Reason(failures[i]);
    });
}

}  // namespace

QString ExportFailuresText(const kestrune::TExportOutcome& outcome) {
    // The total is the failures plus the files copied, so 2 failed and 8 copied read "2 из 10".
    const std::size_t failed = outcome.failures.size();
    return FailuresListing(QStringLiteral("Не скопировано файлов: %1 из %2.")
                               .arg(Count(failed), Count(failed + outcome.copied)),
                           outcome.failures);
}

QString PackFailuresText(const std::vector<kestrune::TExportFailure>& failures,
                         std::size_t packed) {
    // As in ExportFailuresText, the total adds the files that went into the archive to those left
    // out.
    return FailuresListing(QStringLiteral("Не вошло в патч файлов: %1 из %2.")
                               .arg(Count(failures.size()), Count(failures.size() + packed)),
                           failures);
}

QString PatchSaveFailedText(const QString& path, int error, const std::string& root) {
    const QString head = QStringLiteral("Не удалось сохранить патч.");
    // EEXIST stands for the patched folder already holding a file of the manifest's name, so the
    // line names the folder root rather than the archive path. The manifest name is read as
    // Latin-1 bytes of its stated length.
    if (error == EEXIST) {
        return FileLine(head, QFile::decodeName(root.c_str()),
                        QStringLiteral("в папке уже есть «%1»: такую папку нельзя упаковать")
                            .arg(QString::fromLatin1(kestrune::kPatchManifestName.data(),
                                                     kestrune::kPatchManifestName.size())));
    }
    return FileLine(head, path, FileCause(error));
}

QString PatchChangedText(const QString& path,
                         const std::vector<kestrune::TExportFailure>& failures) {
    // Only the first failure with the Changed reason is named; when there is none, the text gives
    // the general words alone.
    const auto changed = std::find_if(failures.begin(), failures.end(), [](const auto& failure) {
        return failure.reason == kestrune::TCopyFailure::Changed;
    });
    QString what = QStringLiteral("файл изменился во время упаковки");
    if (changed != failures.end()) what += QStringLiteral(": ") + DisplayName(changed->name);
    return FileLine(QStringLiteral("Не удалось сохранить патч."), path, what);
}

QString UnknownPatchFormatText(const QString& path) {
    // The endings listed match those offered by PatchArchiveFilters.
    return FileLine(QStringLiteral("Не удалось сохранить патч."), path,
                    QStringLiteral("имя файла должно оканчиваться на .tar.gz, .tgz, .tar, "
                                   ".tar.xz, .tar.zst или .zip"));
}

QString RemovedHeading(const std::vector<std::string>& removed) {
    // A name ending in "/" marks an empty folder. An empty name is skipped by this test but still
    // counted below.
    const bool folders = std::any_of(removed.begin(), removed.end(), [](const std::string& name) {
        return !name.empty() && name.back() == '/';
    });
    return (folders ? QStringLiteral("Удалено файлов и пустых папок: %1.")
                    : QStringLiteral("Удалено файлов: %1."))
        .arg(Count(removed.size()));
}

// Same shape as SaveFailedText, under the list's own heading.
QString RemovedSaveFailedText(const QString& path, int error) {
    return FileLine(QStringLiteral("Не удалось сохранить список."), path, FileCause(error));
}
