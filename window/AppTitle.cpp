/*
 * Forms the message-box caption from the executable's path.
 */
#include "AppTitle.h"

QString ApplicationTitle(const QString& executablePath) {
    // No slash gives -1, so the whole path stays.
    QString name = executablePath.mid(executablePath.lastIndexOf(QLatin1Char('/')) + 1);
    const auto dot = name.indexOf(QLatin1Char('.'));
    if (dot >= 0) name.truncate(dot);
    return name.left(1) + name.mid(1).toLower();
}
