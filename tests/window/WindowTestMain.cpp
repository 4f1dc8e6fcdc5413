#include <QApplication>

#include <gtest/gtest.h>

#include "QtTranslations.h"

// CTest runs these on the offscreen platform; listing the tests at build time needs it too.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // As the program does, so that the real dialogs are tested as the user sees them.
    InstallQtTranslations();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
