// Entry of the GUI tests: a QApplication on the offscreen platform with the presenter installed,
// a private preference file and private data folders so tests never touch the user's own.
#include "gui_support.h"
#include "test_support.h"
#include "world_support.h"

#include "main/startup.h"

#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {
QTemporaryDir *g_dir = nullptr;
}

QString pmtest::tempDir() { return g_dir->path(); }

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir dir;
    g_dir = &dir;
    pmtest::isolateFolders(dir.path());
    QApplication app(argc, argv);
    pmtest::setUpApplication(dir.path());
    startup::installPresentation();
    pmtest::failOnMissingScreen();
    pmtest::ServiceWorld::onReset() = pmtest::resetScreens;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
