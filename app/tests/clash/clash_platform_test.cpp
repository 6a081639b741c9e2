// The platform pieces under the core service: the file lock, the link hand-off socket, profile
// downloads, and the desktop proxy backends (real gsettings under the test runner's bus).
#include "core_world.h"
#include "platform/file_lock.h"
#include "platform/single_instance.h"
#include "platform/system_proxy.h"

#include <QCoroTask>
#include <QFile>
#include <QNetworkProxy>
#include <QProcess>
#include <gtest/gtest.h>

namespace {

TEST(FileLock, SecondHolderIsRefusedUntilRelease) {
    const QString path = pmtest::tempDir() + "/lock/a/Pellowmere.lock";
    FileLock first, second;
    ASSERT_TRUE(first.tryLock(path));
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_FALSE(second.tryLock(path));
    first.release();
    EXPECT_TRUE(second.tryLock(path));
}

TEST(SingleInstance, LinkReachesTheListener) {
    const QString key = pmtest::tempDir() + "/instance-key";
    SingleInstance running(key);
    ASSERT_TRUE(running.listen());
    QStringList got;
    QObject::connect(&running, &SingleInstance::linkReceived, [&](const QString &l) { got << l; });
    const QString link = "pellowmere://install-config?url=http%3A%2F%2Fh%2Fs&name=%E8%AE%A2%E9%98%85";
    ASSERT_TRUE(SingleInstance::sendLink(key, link));
    EXPECT_TRUE(pmtest::waitFor([&] { return !got.isEmpty(); }));
    EXPECT_EQ(got, QStringList{link});
    // Nobody listens under another key.
    EXPECT_FALSE(SingleInstance::sendLink(key + "-other", link, 300));
}

TEST(SingleInstance, PicksTheLinkOfOurSchemesFromTheCommandLine) {
    EXPECT_EQ(SingleInstance::commandLineLink({"app", "--x", "clash://install-config?url=a"}),
              "clash://install-config?url=a");
    EXPECT_EQ(SingleInstance::commandLineLink({"app", "PELLOWMERE://x"}), "PELLOWMERE://x");
    EXPECT_EQ(SingleInstance::commandLineLink({"app", "http://x", "file.yaml"}), "");
    EXPECT_EQ(SingleInstance::commandLineLink({"clash://as-program-name"}), "");
}

TEST(ProfileDownload, WritesOnlyOnSuccessWithinTheSizeCap) {
    clashtest::HttpServer server;
    server.route("/ok", {200, "mixed-port: 1\n"});
    server.route("/empty", {200, ""});
    server.route("/gone", {404, "no"});
    server.route("/huge", {200, "", "Content-Length: 99999999999\r\n", true});
    server.route("/stream", {200, {}, {}, true, ClashService::kMaxDownloadBytes + 1});

    const QString dir = pmtest::tempDir() + "/dl";
    QDir().mkpath(dir);
    const struct {
        const char *path;
        bool ok;
        int status;
        bool fileExists;
        QByteArray content;
    } cases[] = {
        {"/ok", true, 200, true, "mixed-port: 1\n"},
        {"/empty", true, 200, true, ""},
        {"/gone", false, 404, false, {}},
        {"/huge", false, 200, false, {}},
        {"/stream", false, 200, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const QString file = dir + QString(c.path) + ".yaml.tmp";
        const DownloadResult r = pmtest::runResult(downloadProfile(QUrl(server.url(c.path)), file, 30000), 60000);
        EXPECT_EQ(r.ok, c.ok) << r.error.toStdString();
        EXPECT_EQ(QFile::exists(file), c.fileExists);
        if (c.fileExists) {
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_EQ(f.readAll(), c.content);
        }
    }
    EXPECT_EQ(server.seen.value("/ok").value("user-agent"), "clash");

    for (const char *bad : {"file:///etc/passwd", "ftp://127.0.0.1/x", "javascript:alert(1)", "not a url"}) {
        const DownloadResult r = pmtest::runResult(downloadProfile(QUrl(bad), dir + "/bad.tmp", 1000));
        EXPECT_FALSE(r.ok) << bad;
        EXPECT_FALSE(QFile::exists(dir + "/bad.tmp"));
    }
}

TEST(SystemProxyBackend, ChosenByDesktop) {
    const struct {
        const char *desktop;
        const char *backend;
    } cases[] = {
        {"GNOME", "gnome"}, {"ubuntu:GNOME", "gnome"}, {"X-Cinnamon", "gnome"}, {"KDE", "kde"}, {"XFCE", ""}, {"", ""}};
    for (const auto &c : cases) {
        auto b = SystemProxy::forDesktop(c.desktop);
        EXPECT_EQ(b ? b->name() : QString(), QString(c.backend)) << c.desktop;
    }
}

TEST(SystemProxyBackend, DesktopsOnGnomeProxySettingsNeedTheSchema) {
    const struct {
        const char *desktop;
        bool schema;
        const char *backend;
    } cases[] = {{"X-Cinnamon", true, "gnome"},
                 {"MATE", true, "gnome"},
                 {"Budgie:GNOME", true, "gnome"},
                 {"Unity", true, "gnome"},
                 {"Pantheon", true, "gnome"},
                 {"MATE", false, ""},
                 {"GNOME", false, ""},
                 {"KDE", false, "kde"},
                 {"XFCE", true, ""},
                 {"LXQt", true, ""}};
    for (const auto &c : cases) {
        auto b = SystemProxy::forDesktop(c.desktop, [&] { return c.schema; });
        EXPECT_EQ(b ? b->name() : QString(), QString(c.backend)) << c.desktop << " schema " << c.schema;
    }
}

TEST(SystemProxyBackend, GnomeSetsAndCleansRealGsettings) {
    if (!clashtest::haveSessionBus()) GTEST_SKIP() << "needs a D-Bus session (run through scripts/test-all)";
    clashtest::useSessionConfigHome();
    clashtest::DconfTurn turn;
    ASSERT_TRUE(turn.held());
    GnomeSystemProxy gnome;
    const int port = clashtest::freePort();
    ASSERT_TRUE(gnome.setProxy(SystemProxy::Type::Http, "127.0.0.1", port));
    ASSERT_TRUE(gnome.setProxy(SystemProxy::Type::Https, "127.0.0.1", port));
    EXPECT_EQ(GnomeSystemProxy::get("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_EQ(GnomeSystemProxy::get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
    EXPECT_EQ(GnomeSystemProxy::get("org.gnome.system.proxy.http", "port"), QString::number(port));
    EXPECT_EQ(GnomeSystemProxy::get("org.gnome.system.proxy.https", "port"), QString::number(port));
    ASSERT_TRUE(gnome.clean());
    EXPECT_EQ(GnomeSystemProxy::get("org.gnome.system.proxy", "mode"), "'none'");
    EXPECT_EQ(GnomeSystemProxy::get("org.gnome.system.proxy.http", "host"), "''");
}

TEST(SystemProxyBackend, KdeWritesKioslaverc) {
    const QString path = pmtest::tempDir() + "/kde/kioslaverc";
    QDir().mkpath(pmtest::tempDir() + "/kde");
    QFile seed(path);
    ASSERT_TRUE(seed.open(QIODevice::WriteOnly));
    seed.write("[Cache]\nsize=1\n");
    seed.close();
    KdeSystemProxy kde(path);
    ASSERT_TRUE(kde.setProxy(SystemProxy::Type::Http, "127.0.0.1", 7890));
    ASSERT_TRUE(kde.setProxy(SystemProxy::Type::Https, "127.0.0.1", 7890));
    auto read = [&] {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    };
    EXPECT_EQ(read(),
              "[Cache]\nsize=1\n\n[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 7890\n"
              "httpsProxy=http://127.0.0.1 7890\n");
    ASSERT_TRUE(kde.clean());
    EXPECT_EQ(read(), "[Cache]\nsize=1\n\n[Proxy Settings]\nProxyType=0\nhttpProxy=\nhttpsProxy=\n");
}

}  // namespace
