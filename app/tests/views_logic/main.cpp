// Entry of the live views' logic tests: a QCoreApplication (no GUI), private preferences and data.
#include "test_support.h"

#include "foundation/preferences.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {
QTemporaryDir *g_dir = nullptr;
}

QString pmtest::tempDir() { return g_dir->path(); }
void pmtest::failOnMissingScreen() {}

int main(int argc, char **argv) {
    QTemporaryDir dir;
    g_dir = &dir;
    qputenv("XDG_DATA_HOME", (dir.path() + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toUtf8());
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("Pellowmere");
    QCoreApplication::setOrganizationName("Pellowmere");
    QStandardPaths::setTestModeEnabled(true);
    Preferences::instance().open(dir.path() + "/preferences.ini");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
