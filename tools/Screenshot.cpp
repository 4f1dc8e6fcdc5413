// Makes the README's screenshot: the real window, driven through its own buttons, after the
// second scan of a small sample install in which a patch re-stamped some files, added others and
// removed two. scripts/screenshot runs it under a virtual screen. Given two more paths, it also
// takes the screen with Memo3's context menu open, and the removed files' dialog.
//
// Usage: kestrune_screenshot OUTPUT.png [MENU.png REMOVED.png]

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTimer>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>

#include "Dialogs.h"
#include "QtTranslations.h"
#include "TForm2.h"

namespace {

constexpr std::time_t kInstalled = 1710504000;        // 2024-03-15 12:00:00 UTC
constexpr std::time_t kPatched = kInstalled + 86400;  // a day later

// A message box would stop the run: say what it would have said and go on. The removed files'
// dialog is the real one, saved to `removedShot` once it is on the screen, and then closed.
class TPrintedDialogs final : public TUnattendedDialogs {
  public:
    void ShowMessage(const QString& text) override { Print("message", text); }
    void ShowError(const QString& message) override { Print("error", message); }
    void ShowRemovedFiles(QWidget* owner, const QString& heading, const QStringList& names,
                          const std::function<void(QWidget*)>& save) override {
        ShowRemovedFilesDialog(owner, heading, names, save, [this](QDialog& dialog) {
            QTimer::singleShot(kSettle, &dialog, [this, &dialog] {
                savedRemoved = dialog.grab().save(removedShot);
                dialog.reject();
            });
        });
    }

    // The time a window is given to be drawn before it is taken.
    static constexpr int kSettle = 300;
    QString removedShot;
    bool savedRemoved = false;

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

// Opens Memo3's context menu over the list and saves the part of the screen that holds the
// window and the menu.
bool TakeMenu(TForm2& form, const QString& path) {
    auto* memo = form.findChild<QPlainTextEdit*>(QStringLiteral("Memo3"));
    bool saved = false;
    QTimer::singleShot(TPrintedDialogs::kSettle, [&] {
        QWidget* menu = QApplication::activePopupWidget();
        if (menu == nullptr) return;
        const QRect shown = form.frameGeometry().united(menu->frameGeometry());
        saved = QGuiApplication::primaryScreen()
                    ->grabWindow(0, shown.x(), shown.y(), shown.width(), shown.height())
                    .save(path);
        menu->close();
    });
    emit memo->customContextMenuRequested(QPoint(memo->width() / 3, memo->height() / 3));
    return saved;
}

int TakeScreenshot(int argc, char* argv[]) {
    QApplication application(argc, argv);
    InstallQtTranslations();
    if (argc != 2 && argc != 4) {
        std::cerr << "usage: kestrune_screenshot OUTPUT.png [MENU.png REMOVED.png]\n";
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
    // So do the window's choices: the picture shows the default rule, whatever the user chose.
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, QString::fromLocal8Bit(pattern));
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
    // Two files it no longer ships, which the list does not show and Ctrl+R does.
    for (const char* name : {"bin/libaudio.so", "data/sounds/rain.ogg"})
        std::filesystem::remove(root / name);
    Press(form, "btnSecondScan", root);

    QApplication::processEvents();
    bool saved = form.grab().save(QString::fromLocal8Bit(argv[1]));
    if (argc == 4) {
        saved = TakeMenu(form, QString::fromLocal8Bit(argv[2])) && saved;
        dialogs.removedShot = QString::fromLocal8Bit(argv[3]);
        form.findChild<QAction*>(QStringLiteral("actRemoved"))->trigger();
        saved = dialogs.savedRemoved && saved;
    }
    std::filesystem::remove_all(pattern);
    if (!saved) {
        std::cerr << "kestrune_screenshot: cannot write the pictures\n";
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
