#pragma once

class QWidget;

// Room that a push button's frame and padding take from its text, both sides together.
inline constexpr int kButtonPadding = 8;

// Gives `form` and every control on it the window's font: "Tahoma" at a pixel height of 11.
// Debian ships a Tahoma with Cyrillic in fonts-wine, outside fontconfig's folders; it is
// registered with Qt when present. Without it Qt substitutes another family, usually wider: the
// font then shrinks until every label's and button's text fits the control's designed width.
void ApplyWindowFont(QWidget& form);
