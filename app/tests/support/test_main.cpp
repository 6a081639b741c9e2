// Test entry: a QApplication on the offscreen platform, with a private preference file and
// private data folders so tests never touch the user's own.
#include "test_support.h"

#include "foundation/preferences.h"
#include "platform/credential_store.h"
#include "main/startup.h"
#include "ui/navigator.h"

#include <QApplication>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {
QTemporaryDir *g_dir = nullptr;
}

QString pmtest::tempDir() { return g_dir->path(); }

void pmtest::failOnMissingScreen() {
    Navigator::setMissingScreenHook([](const QString &name) {
        ADD_FAILURE() << "screen not registered: " << name.toStdString();
    });
}

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir dir;
    g_dir = &dir;
    qputenv("XDG_DATA_HOME", (dir.path() + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toUtf8());
    QApplication app(argc, argv);
    QApplication::setApplicationName("Pellowmere");
    QApplication::setOrganizationName("Pellowmere");
    QStandardPaths::setTestModeEnabled(true);
    // ctest runs test processes side by side on one session bus, so one keychain: a token one
    // process stores on sign-in must not replace another's (whose panel then answers 403).
    CredentialStore::setServiceNameForTesting(QStringLiteral("Pellowmere-test-%1").arg(QCoreApplication::applicationPid()));
    Preferences::instance().open(dir.path() + "/preferences.ini");
    startup::installPresentation();
    pmtest::failOnMissingScreen();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
