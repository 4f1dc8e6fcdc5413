// Makes the README's screenshot: the real window, driven through its own buttons, after the
// second scan of a small sample install in which a patch re-stamped some files and added others.
// scripts/screenshot runs it under a virtual screen.
//
// Usage: kestrune_screenshot OUTPUT.png

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "Dialogs.h"
#include "QtTranslations.h"
#include "TForm2.h"

namespace {

constexpr std::time_t kInstalled = 1710504000;        // 2024-03-15 12:00:00 UTC
constexpr std::time_t kPatched = kInstalled + 86400;  // a day later

// A message box would stop the run: say what it would have said and go on.
class TPrintedDialogs final : public TUnattendedDialogs {
  public:
    void ShowMessage(const QString& text) override { Print("message", text); }
    void ShowError(const QString& message) override { Print("error", message); }

  private:
    static void Print(const char* kind, const QString& text) {
        std::cerr << "kestrune_screenshot: the window showed a " << kind << ": "
                  << text.toStdString() << "\n";
    }
};

void WriteFile(const std::filesystem::path& path, const std::string& contents, std::time_t mtime) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        throw std::runtime_error("cannot set the time of " + path.string());
    }
}

void Press(TForm2& form, const char* button, const std::filesystem::path& folder) {
    form.findChild<QLineEdit*>(QStringLiteral("txtFolder"))
        ->setText(QString::fromStdString(folder.string()));
    form.findChild<QPushButton*>(QString::fromLatin1(button))->click();
}

int TakeScreenshot(int argc, char* argv[]) {
    QApplication application(argc, argv);
    InstallQtTranslations();
    if (argc != 2) {
        std::cerr << "usage: kestrune_screenshot OUTPUT.png\n";
        return 2;
    }
    char pattern[] = "/tmp/kestrune-screenshot-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("kestrune_screenshot: mkdtemp");
        return 1;
    }
    const std::filesystem::path root = std::filesystem::path(pattern) / "Game";
    // The copy the window keeps of its first scan goes with the sample, not into the user's state.
    ::setenv("XDG_STATE_HOME", pattern, 1);
    for (const char* name :
         {"bin/game", "bin/libphysics.so", "bin/libaudio.so", "config/defaults.ini",
          "data/maps/harbour.map", "data/maps/forest.map", "data/textures/stone.dds",
          "data/textures/water.dds", "data/sounds/rain.ogg", "readme.txt"}) {
        WriteFile(root / name, "installed", kInstalled);
    }

    TPrintedDialogs dialogs;
    TForm2 form(dialogs);
    Form2 = &form;
    form.show();
    Press(form, "btnFirstScan", root);

    // The patch: a new build of the program and one library, a reworked map and its settings,
    // and new content.
    for (const char* name :
         {"bin/game", "bin/libphysics.so", "config/defaults.ini", "data/maps/harbour.map",
          "data/maps/lighthouse.map", "data/textures/lighthouse.dds", "data/sounds/foghorn.ogg",
          "patch-notes.txt"}) {
        WriteFile(root / name, "patched", kPatched);
    }
    Press(form, "btnSecondScan", root);

    QApplication::processEvents();
    const bool saved = form.grab().save(QString::fromLocal8Bit(argv[1]));
    std::filesystem::remove_all(pattern);
    if (!saved) {
        std::cerr << "kestrune_screenshot: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    try {
        return TakeScreenshot(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "kestrune_screenshot: " << error.what() << "\n";
        return 1;
    }
}
