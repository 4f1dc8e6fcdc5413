#include "Reports.h"

#include <cerrno>

#include "Utf8.h"

namespace {

// Names listed in one message; the rest are summed up by "…".
constexpr std::size_t kNamesShown = 10;

QString Count(std::size_t n) {
    return QString::number(static_cast<qulonglong>(n));
}

// `head`, then the first items, one a line, and "…" when `total` is more than were shown.
QString Listing(const QString& head, const std::vector<QString>& first, std::size_t total) {
    QString text = head + QStringLiteral("\n");
    for (const QString& item : first) text += QStringLiteral("\n") + item;
    if (total > first.size()) text += QStringLiteral("\n…");
    return text;
}

std::vector<QString> FirstNames(const std::vector<std::string>& names) {
    std::vector<QString> first;
    for (std::size_t i = 0; i < names.size() && i < kNamesShown; ++i) {
        first.push_back(DisplayName(names[i]));
    }
    return first;
}

QString Reason(const kestrune::TExportFailure& failure) {
    using kestrune::TCopyFailure;
    switch (failure.reason) {
        case TCopyFailure::MissingSource:
            return QStringLiteral("нет исходного файла");
        case TCopyFailure::Unreadable:
            return QStringLiteral("не удалось прочитать");
        case TCopyFailure::FolderNotCreated:
            return QStringLiteral("не удалось создать папку");
        case TCopyFailure::NotWritable:
            if (failure.error == ENOSPC) return QStringLiteral("нет места на диске");
            if (failure.error == EACCES || failure.error == EPERM)
                return QStringLiteral("нет доступа");
            if (failure.error == EROFS) return QStringLiteral("диск только для чтения");
            return QStringLiteral("не удалось записать");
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
    }
    return QStringLiteral("не удалось скопировать");
}

}  // namespace

QString DisplayName(const std::string& name) {
    QString shown;
    for (const QChar c : QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()))) {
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

QString UnreadableFoldersText(const std::vector<std::string>& folders) {
    return Listing(
        QStringLiteral("Не удалось прочитать папок: %1. Список файлов может быть неполным.")
            .arg(Count(folders.size())),
        FirstNames(folders), folders.size());
}

QString UnreadableEntriesText(const std::vector<std::string>& folders,
                              const std::vector<std::string>& files) {
    if (files.empty()) return UnreadableFoldersText(folders);
    QString head;
    if (folders.empty()) {
        head = QStringLiteral("Не удалось прочитать файлов: %1.").arg(Count(files.size()));
    } else {
        head = QStringLiteral("Не удалось прочитать папок: %1 и файлов: %2.")
                   .arg(Count(folders.size()), Count(files.size()));
    }
    std::vector<std::string> names = folders;
    names.insert(names.end(), files.begin(), files.end());
    return Listing(head + QStringLiteral(" Список файлов может быть неполным."), FirstNames(names),
                   names.size());
}

QString UnlistableFilesText(const std::vector<std::string>& names) {
    return Listing(
        QStringLiteral("Не внесено в список файлов: %1. Их имена нельзя записать одной строкой.")
            .arg(Count(names.size())),
        FirstNames(names), names.size());
}

QString ExportErrorText(kestrune::TExportError error) {
    switch (error) {
        case kestrune::TExportError::CannotCreateDestination:
            return QStringLiteral("Unable to create directory");
    }
    return QStringLiteral("Unable to create directory");
}

QString ExportFailuresText(const kestrune::TExportOutcome& outcome) {
    const std::size_t failed = outcome.failures.size();
    std::vector<QString> first;
    for (std::size_t i = 0; i < failed && i < kNamesShown; ++i) {
        const auto& failure = outcome.failures[i];
        first.push_back(DisplayName(failure.name) + QStringLiteral(" — ") + Reason(failure));
    }
    return Listing(QStringLiteral("Не скопировано файлов: %1 из %2.")
                       .arg(Count(failed), Count(failed + outcome.copied)),
                   first, failed);
}
