// The client's files on disk against damage, other users, full disks and hand edits: the work
// directory as start-up finds it, the preference store, profile writes, the stored profile path,
// the listening addresses a profile may ask for, and what of a link reaches the log.
#include "core_world.h"
#include "foundation/announcer.h"
#include "foundation/redact.h"
#include "platform/private_files.h"
#include "recorders.h"
#include "service/storage_notices.h"
#include "translation/clash_translation.h"

#include <QDateTime>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <sys/stat.h>

namespace {

int modeOf(const QString &path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

void writeFile(const QString &path, const QByteArray &data, int mode = 0644) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(data);
    f.close();
    ::chmod(QFile::encodeName(path).constData(), mode);
}

using clashtest::readAll;

QByteArray asset(const QString &name) { return readAll(":/assets/tp/clash/" + name); }

QStringList setAside(const QString &dir, const QString &name) {
    return QDir(dir).entryList({name + ".corrupt-*"}, QDir::Files);
}

QByteArray directProfile(int port, bool lan) {
    return QStringLiteral(
               "# from the panel\nmixed-port: %1\nallow-lan: %2\nbind-address: '*'\nmode: global\nproxies: []\n"
               "rules:\n  - MATCH,DIRECT\n")
        .arg(port)
        .arg(lan ? "true" : "false")
        .toUtf8();
}

// English texts while it lives (a key shows as itself with no locale), then the locale before.
struct English {
    const bool had = Localization::instance().hasLocale();
    const QLocale before = Localization::instance().locale();
    English() { Localization::instance().setLocale(QLocale("en_US")); }
    ~English() {
        if (had) Localization::instance().setLocale(before);
        else Localization::instance().clearLocale();
    }
};

class FilesTest : public clashtest::ServiceTest {
protected:
    void TearDown() override {
        privatefiles::setWriteSinkForTesting({});
        ServiceTest::TearDown();
    }
    English english;
};

TEST_F(FilesTest, StartRepairsModesCleansStagingAndSetsDamagedFilesAside) {
    QDir().mkpath(work);
    ::chmod(QFile::encodeName(work).constData(), 0755);
    const QByteArray good = "mixed-port: 0\nrules: [MATCH,DIRECT]\n";
    writeFile(work + "/good.yaml", good);
    writeFile(work + "/junk.yaml", QByteArray("\x00\xff\x13garbage: [", 12));
    writeFile(work + "/Tessamund", "{{{ not a profile");  // the default, active profile
    writeFile(work + "/Country.mmdb", QByteArray(100, 'x'));
    writeFile(work + "/good.yaml.7.tmp", "left by a download killed with -9");
    writeFile(work + "/Tessamund.3.tmp", "left by a download ended with SIGTERM");
    pmtest::NoticeRecorder notices;
    start();
    EXPECT_EQ(modeOf(work), 0700);
    EXPECT_EQ(modeOf(work + "/good.yaml"), 0600);
    EXPECT_EQ(readAll(work + "/good.yaml"), good);
    struct Damaged {
        const char *name;
        QString notice;
        QByteArray replacement;  // what is in its place after start ("" = nothing)
    };
    const Damaged damaged[] = {
        {"junk.yaml", trParams("The profile @name was damaged and has been set aside.", {{"name", "junk.yaml"}}), {}},
        {"Tessamund", trParams("The profile @name was damaged and has been set aside.", {{"name", "Tessamund"}}),
         asset("config.yaml")},
        {"Country.mmdb", tr_("The country database was damaged; the bundled one was restored."), asset("Country.mmdb")},
    };
    for (const Damaged &d : damaged) {
        EXPECT_EQ(setAside(work, d.name).size(), 1) << d.name;
        EXPECT_TRUE(notices.sawText(d.notice)) << d.name;
        EXPECT_EQ(readAll(work + "/" + d.name), d.replacement) << d.name;
        if (!d.replacement.isEmpty()) { EXPECT_EQ(modeOf(work + "/" + d.name), 0600) << d.name; }
    }
    EXPECT_EQ(QDir(work).entryList({"*.tmp"}, QDir::Files | QDir::Hidden), QStringList());
    EXPECT_FALSE(
        notices.sawText(trParams("The profile @name was damaged and has been set aside.", {{"name", "good.yaml"}})));
}

TEST_F(FilesTest, TheStoredProfileNeverLeadsOutOfTheWorkDirectory) {
    QTemporaryDir outside;
    const QByteArray theirs = "mixed-port: 0\nrules: [MATCH,DIRECT]\n# outside\n";
    writeFile(outside.filePath("evil.yaml"), theirs);
    struct Case {
        const char *what;
        QString yaml;
        bool kept;
    };
    const Case cases[] = {
        {"an absolute path outside", outside.filePath("evil.yaml"), false},
        {"an absolute path to a missing file outside", outside.filePath("new.yaml"), false},
        {"dot-dot out", "../../evil.yaml", false},
        {"a folder inside", "sub/x.yaml", false},
        {"a link inside that leads out", "link.yaml", false},
        {"a plain name", "mine.yaml", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        work = clashtest::prepareServiceEnv();
        QDir().mkpath(work);
        ASSERT_TRUE(QFile::link(outside.filePath("evil.yaml"), work + "/link.yaml"));
        Preferences::instance().setString("yaml", c.yaml);
        pmtest::NoticeRecorder notices;
        start();
        const QString expected = c.kept ? c.yaml : QStringLiteral("Tessamund");
        EXPECT_EQ(service->currentProfile(), expected);
        EXPECT_EQ(Preferences::instance().getString("yaml"), expected);
        EXPECT_TRUE(QFile::exists(QDir(work).filePath(expected))) << "the profile the core starts with is inside";
        EXPECT_EQ(notices.sawText(
                      trParams("The stored profile @name is outside the profile folder; the default profile is used.",
                               {{"name", c.yaml}})),
                  !c.kept);
        EXPECT_EQ(readAll(outside.filePath("evil.yaml")), theirs);
        EXPECT_FALSE(QFile::exists(outside.filePath("new.yaml")));
        // The way out is not offered as a profile either.
        service->getConfigs();
        EXPECT_FALSE(service->profileFiles().contains(work + "/link.yaml"));
        service->closeClashDaemon();
        delete service;
        service = nullptr;
    }
}

TEST_F(FilesTest, ListenersFollowTheUsersLanChoiceNotTheProfiles) {
    REQUIRE_REAL_CORE();
    // A profile left active by an older version opens every address at the next start.
    QDir().mkpath(work);
    writeFile(work + "/Tessamund", directProfile(clashtest::freePort(), true));
    start();
    ASSERT_TRUE(daemonUp());
    EXPECT_FALSE(YAML::LoadFile((work + "/Tessamund").toStdString())["allow-lan"].as<bool>());
    EXPECT_FALSE(service->coreConfig()->allowLan.value_or(true));

    clashtest::HttpServer server;
    server.route("/lan", {200, directProfile(clashtest::freePort(), true)});
    server.route("/local", {200, directProfile(clashtest::freePort(), false)});
    struct Case {
        const char *what;
        bool userLan;
        const char *path;
    };
    const Case cases[] = {
        {"a profile asking for the LAN, the user said no", false, "/lan"},
        {"a profile keeping to loopback, the user said yes", true, "/local"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        service->changeConfigField("allow-lan", c.userLan);
        EXPECT_EQ(Preferences::instance().getBool("allow-lan"), c.userLan);
        ASSERT_EQ(pmtest::runValue(service->addProfile("Linked", server.url(c.path))), std::optional<bool>(true));
        const YAML::Node saved = YAML::LoadFile((work + "/Linked.yaml").toStdString());
        EXPECT_EQ(saved["allow-lan"].as<bool>(), c.userLan);
        EXPECT_EQ(bool(saved["bind-address"]), c.userLan);
        EXPECT_EQ(saved["mode"].as<std::string>(), "global");
        EXPECT_TRUE(readAll(work + "/Linked.yaml").startsWith("# from the panel\n")) << "nothing else is rewritten";
        EXPECT_EQ(modeOf(work + "/Linked.yaml"), 0600);
    }
}

TEST_F(FilesTest, AFailedProfileWriteIsToldAndAFullDiskNamed) {
    REQUIRE_REAL_CORE();
    // The bytes of every write go to /dev/full: the kernel's own ENOSPC, at the write.
    privatefiles::setWriteSinkForTesting("/dev/full");
    pmtest::NoticeRecorder notices;
    const QString full = trParams("The disk is full: @what could not be saved.", {{"what", tr_("The profile")}});
    start();
    EXPECT_TRUE(notices.sawText(full)) << "the first run's default profile";
    EXPECT_FALSE(QFile::exists(work + "/Tessamund"));
    EXPECT_TRUE(QDir(work).entryList({"*.tmp"}).isEmpty());

    privatefiles::setWriteSinkForTesting({});
    ASSERT_TRUE(daemonUp());
    clashtest::HttpServer server;
    server.route("/lan", {200, directProfile(clashtest::freePort(), true)});
    const QString before = service->currentProfile();
    notices.shown.clear();
    privatefiles::setWriteSinkForTesting("/dev/full");
    pmtest::runValue(service->addProfile("Linked", server.url("/lan")));
    EXPECT_TRUE(notices.sawText(full)) << "a downloaded profile that must be rewritten";
    EXPECT_EQ(service->currentProfile(), before);
    EXPECT_FALSE(QFile::exists(work + "/Linked.yaml"));
    EXPECT_TRUE(Preferences::instance().getString("profile_Linked").isEmpty());
}

TEST(PreferencesStore, OwnerOnlyAndADamagedStoreIsSetAsideAndTold) {
    English english;
    struct Case {
        const char *what;
        QByteArray content;
        bool damaged;
    };
    const Case cases[] = {
        {"a store of an older version, open to all", "[General]\nyaml=a.yaml\nprofile_a=https://h/s?token=t\n", false},
        {"binary garbage", QByteArray("\x00\x01\x02\xfe\xffyaml=\x00", 11), true},
        {"text that is not UTF-8", "[General]\nyaml=\xc3\x28\xa0\xa1\n", true},
    };
    const QString saved = Preferences::instance().path();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir tmp;
        const QString dir = tmp.filePath("config");
        QDir().mkpath(dir);
        ::chmod(QFile::encodeName(dir).constData(), 0755);
        writeFile(dir + "/preferences.ini", c.content);
        pmtest::NoticeRecorder notices;
        Preferences::instance().open(dir + "/preferences.ini");
        storagenotices::install();
        EXPECT_EQ(notices.sawText(tr_("The settings file was damaged; it was set aside and defaults are in use.")),
                  c.damaged);
        EXPECT_EQ(QDir(dir).entryList({"preferences.ini.corrupt-*"}).size(), c.damaged ? 1 : 0);
        if (c.damaged) {
            EXPECT_FALSE(Preferences::instance().contains("yaml"));
        } else {
            EXPECT_EQ(Preferences::instance().getString("yaml"), "a.yaml");
        }
        Preferences::instance().setString("email", "me@example.com");
        EXPECT_EQ(modeOf(dir + "/preferences.ini"), 0600);
        EXPECT_EQ(modeOf(dir), 0755) << "a folder named from outside may be shared";
    }
    // The program's own folder is repaired, and its store.
    {
        const QByteArray env = qgetenv("PELLOWMERE_PREFERENCES");
        qunsetenv("PELLOWMERE_PREFERENCES");
        const QString own = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
        QDir().mkpath(own);
        ::chmod(QFile::encodeName(own).constData(), 0755);
        writeFile(own + "/preferences.ini", "[General]\nyaml=a.yaml\n");
        Preferences::instance().open();
        EXPECT_EQ(Preferences::instance().path(), own + "/preferences.ini");
        EXPECT_EQ(modeOf(own), 0700);
        EXPECT_EQ(modeOf(own + "/preferences.ini"), 0600);
        if (!env.isNull()) qputenv("PELLOWMERE_PREFERENCES", env);
    }
    // A fresh store is owner-only from its first byte.
    QTemporaryDir tmp;
    Preferences::instance().open(tmp.filePath("new/preferences.ini"));
    Preferences::instance().setString("email", "me@example.com");
    EXPECT_EQ(modeOf(tmp.filePath("new/preferences.ini")), 0600);
    EXPECT_EQ(modeOf(tmp.filePath("new")), 0700);
    Preferences::instance().open(saved);
}

TEST(PreferencesStore, AWriteThatFailsIsTold) {
    English english;
    // Root passes every mode check, so the store's folder is taken away under it instead.
    const QString saved = Preferences::instance().path();
    QTemporaryDir tmp;
    Preferences::instance().open(tmp.filePath("gone/prefs/preferences.ini"));
    storagenotices::install();
    ASSERT_TRUE(QDir(tmp.filePath("gone")).removeRecursively());
    writeFile(tmp.filePath("gone"), "a file where the folder was");
    pmtest::NoticeRecorder notices;
    Preferences::instance().setString("yaml", "chosen.yaml");
    const QString text = trParams("@what could not be saved (@why).",
                                  {{"what", tr_("Your settings")}, {"why", QString::fromLocal8Bit(strerror(ENOTDIR))}});
    EXPECT_TRUE(notices.sawText(text)) << (notices.shown.isEmpty() ? std::string("no notice")
                                                                   : notices.shown.last().text.toStdString());
    Preferences::instance().open(saved);
}

TEST(LinkLog, SecretsOfALinkNeverReachTheLog) {
    struct Case {
        const char *link;
        const char *logged;
    };
    const Case cases[] = {
        {"pellowmere://install-config?url=https%3A%2F%2Fu%3Apw%40h.example%2Fs%3Ftoken%3Dabc&name=Work",
         "pellowmere://install-config?url=***&name=***"},
        {"clash://x?url=https://u:pw@h.example/s?token=abc", "clash://x?url=***"},
        {"https://user:secret@h.example:8443/api/v1/client/subscribe?token=abc&flag=clash#frag",
         "https://***@h.example:8443/api/v1/client/subscribe?token=***&flag=***#***"},
        {"ftp://user:secret@h.example/s", "ftp://***@h.example/s"},
        {"pellowmere://install-config?url=&name", "pellowmere://install-config?url=&***"},
        {"https://h.example/plain", "https://h.example/plain"},
    };
    for (const Case &c : cases) EXPECT_EQ(redactedUrl(c.link), c.logged) << c.link;
}

TEST_F(FilesTest, LinksAreLoggedWithoutTheirSecrets) {
    start();
    pmtest::LogLines log;
    pmtest::runValue(service->addProfile("Ftp", "ftp://user:secret@h.example/s?token=abc"));
    EXPECT_TRUE(log.contains("addProfile: not an http(s) link: ftp://***@h.example/s?token=***"));
    for (const QString &line : log.lines)
        EXPECT_FALSE(line.contains("secret") || line.contains("abc")) << line.toStdString();
}

}  // namespace
