#include "AppIcon.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>

void SetApplicationIcon() {
    const QString id = QStringLiteral(KESTRUNE_APP_ID);
    QGuiApplication::setDesktopFileName(id);

    const QDir hicolor(QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                       QStringLiteral(KESTRUNE_ICONS_FROM_PROGRAM));
    QIcon icon;
    // Only the bitmap sizes: the scalable drawing needs Qt's SVG plugin, which the program does
    // not depend on.
    for (const QString& size : hicolor.entryList({QStringLiteral("*x*")}, QDir::Dirs)) {
        const QString file =
            hicolor.filePath(size + QStringLiteral("/apps/") + id + QStringLiteral(".png"));
        if (QFileInfo::exists(file)) icon.addFile(file);
    }
    if (!icon.isNull()) QApplication::setWindowIcon(icon);
}
