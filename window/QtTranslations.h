#pragma once

// Loads Qt's own Russian texts (Debian's qt6-translations-l10n puts qtbase_ru.qm among Qt's
// translations), so that what Qt draws itself reads Russian like the rest of the window: the
// folder picker's labels and buttons, the standard context menus of the text fields. The window
// speaks Russian whatever the system's locale, so the Russian file is loaded always. Without the
// file Qt keeps its English texts; nothing else changes. Call once, after the application object
// exists; the translation lives as long as that object. True when the texts were loaded.
bool InstallQtTranslations();
