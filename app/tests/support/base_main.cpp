// Entry of the logic tests: a QCoreApplication (no widgets, no presenter), with a private
// preference file and private data folders so tests never touch the user's own.
#include "test_support.h"
#include "world_support.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {
QTemporaryDir *g_dir = nullptr;
}

QString pmtest::tempDir() { return g_dir->path(); }

int main(int argc, char **argv) {
    QTemporaryDir dir;
    g_dir = &dir;
    pmtest::isolateFolders(dir.path());
    QCoreApplication app(argc, argv);
    pmtest::setUpApplication(dir.path());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
