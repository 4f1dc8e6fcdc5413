#pragma once

// Gives the application the program's own icon and its desktop identity: the window icon is made
// of the PNGs of the hicolor theme that lie at KESTRUNE_ICONS_FROM_PROGRAM relative to the
// executable's folder, where both the installed program and the built one find them; the desktop
// file name lets a desktop shell match the window to its menu entry. Without the files the window
// keeps the platform's default icon. Call once, after the application object exists.
void SetApplicationIcon();
