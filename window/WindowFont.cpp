/*
 * Picks the window's font: Tahoma at 11 pixels, registered from its file once per process, and,
 * only when another family stands in, a size shrunk until every label's and button's text fits its
 * width.
 */
#include "WindowFont.h"

#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

namespace {

const QString kFamily = QStringLiteral("Tahoma");
constexpr int kPixelSize = 11;
constexpr int kSmallestPixelSize = 8;

void RegisterTahoma() {
    static const bool registered = [] {
        const QString file = QStringLiteral("/usr/share/wine/fonts/tahoma.ttf");
        return QFile::exists(file) && QFontDatabase::addApplicationFont(file) >= 0;
    }();
    static_cast<void>(registered);
}

bool TextsFit(const QWidget& form, const QFont& font) {
    const QFontMetrics metrics(font);
    for (const QLabel* label : form.findChildren<QLabel*>()) {
        if (metrics.horizontalAdvance(label->text()) > label->width()) return false;
    }
    for (const QPushButton* button : form.findChildren<QPushButton*>()) {
        // A button's text must also leave room for the button's frame and padding.
        if (metrics.horizontalAdvance(button->text()) + kButtonPadding > button->width()) {
            return false;
        }
    }
    return true;
}

}  // namespace

void ApplyWindowFont(QWidget& form) {
    RegisterTahoma();
    QFont font(kFamily);
    font.setPixelSize(kPixelSize);
    // The layout was drawn for Tahoma; with it, the texts fit as designed and the size stays.
    if (QFontInfo(font).family() != kFamily) {
        // Steps down one pixel at a time, from 11 to at most 8 in three steps; a size that still
        // leaves text too wide stays at 8.
        while (font.pixelSize() > kSmallestPixelSize && !TextsFit(form, font)) {
            font.setPixelSize(font.pixelSize() - 1);
        }
    }
    form.setFont(font);
}
