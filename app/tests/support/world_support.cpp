#include "world_support.h"

#include "foundation/announcer.h"
#include "foundation/app_settings.h"
#include "foundation/preferences.h"
#include "foundation/service_registry.h"
#include "http/http_request.h"
#include "platform/credential_store.h"
#include "service/dialog_service.h"
#include "service/v2board_service.h"

#include <qt6keychain/keychain.h>

#include <QElapsedTimer>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <memory>

namespace pmtest {

bool run(QCoro::Task<> task, int timeoutMs) {
    auto done = std::make_shared<bool>(false);
    [](QCoro::Task<> t, std::shared_ptr<bool> d) -> QCoro::Task<> {
        co_await std::move(t);
        *d = true;
    }(std::move(task), done);
    const bool ended = waitFor([&] { return *done; }, timeoutMs);
    EXPECT_TRUE(ended) << "task did not finish";
    return ended;
}

Services registerServices() {
    ServiceRegistry &reg = ServiceRegistry::instance();
    Services out;
    auto clash = std::make_unique<ClashService>();
    run([](ClashService *c) -> QCoro::Task<> { co_await c->init(); }(clash.get()));
    out.clash = reg.put(std::move(clash));
    auto dialogs = std::make_unique<DialogService>();
    run(dialogs->init());
    reg.put(std::move(dialogs));
    auto v2 = std::make_unique<V2boardService>();
    run([](V2boardService *s) -> QCoro::Task<> { co_await s->init(); }(v2.get()));
    out.v2 = reg.put(std::move(v2));
    return out;
}

void isolateFolders(const QString &dir) {
    qputenv("XDG_DATA_HOME", (dir + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (dir + "/config").toUtf8());
}

void setUpApplication(const QString &dir) {
    QCoreApplication::setApplicationName("Pellowmere");
    QCoreApplication::setOrganizationName("Pellowmere");
    QStandardPaths::setTestModeEnabled(true);
    // ctest runs test processes side by side on one session bus, so one keychain: a token one
    // process stores on sign-in must not replace another's (whose panel then answers 403).
    useOwnKeychainEntries();
    Preferences::instance().open(dir + "/preferences.ini");
}

std::optional<QString> keychainReadEntry(const QString &entry) {
    QKeychain::ReadPasswordJob job(CredentialStore::serviceName());
    job.setAutoDelete(false);
    job.setKey(entry);
    bool done = false;
    QObject::connect(&job, &QKeychain::Job::finished, [&] { done = true; });
    job.start();
    waitFor([&] { return done; }, 10000);
    if (!done || job.error() != QKeychain::NoError) return std::nullopt;
    return job.textData();
}

std::optional<QString> keychainRead(const QString &key) { return keychainReadEntry(CredentialStore::entryName(key)); }

bool keychainWriteEntry(const QString &entry, const QString &value) {
    QKeychain::WritePasswordJob job(CredentialStore::serviceName());
    job.setAutoDelete(false);
    job.setKey(entry);
    job.setTextData(value);
    bool done = false;
    QObject::connect(&job, &QKeychain::Job::finished, [&] { done = true; });
    job.start();
    waitFor([&] { return done; }, 10000);
    return done && job.error() == QKeychain::NoError;
}

void useOwnKeychainEntries() {
    CredentialStore::setServiceNameForTesting(
        QStringLiteral("Pellowmere-test-%1").arg(QCoreApplication::applicationPid()));
}

std::function<void()> &ServiceWorld::onReset() {
    static std::function<void()> hook;
    return hook;
}

ServiceWorld::ServiceWorld(const DemoPanel &panel) {
    useOwnKeychainEntries();
    qputenv("PELLOWMERE_SITE_DISCOVERY_URL", (panel.base() + "/").toUtf8());
    AppSettings::reload();
    ServiceRegistry::instance().clear();
    HttpRequest::resetForTesting();
    HttpRequest::setTimeLimitsForTesting(
        {HttpRequest::kTimeLimitMs, HttpRequest::kTimeLimitMs, HttpRequest::kTimeLimitMs});
    CredentialStore::instance().resetForTesting();
    EXPECT_TRUE(run(CredentialStore::instance().remove("Authorization"), 15000));
    EXPECT_TRUE(run(CredentialStore::instance().remove("password"), 15000));
    Preferences::instance().clear();
    Announcer::instance().dismissNotice();
    if (onReset()) onReset()();
    clash = new RecordingClashService;
    ServiceRegistry::instance().put<ClashService>(std::unique_ptr<ClashService>(clash));
    service = ServiceRegistry::instance().put(std::make_unique<V2boardService>());
}

void ServiceWorld::waitQuiet() {
    QElapsedTimer quiet;
    quiet.start();
    waitFor(
        [&] {
            if (HttpRequest::inFlight() > 0) quiet.restart();
            return quiet.elapsed() > 250;
        },
        15000);
}

void ServiceWorld::discover(DemoPanel &panel) {
    EXPECT_TRUE(run(service->getSiteUrl()));
    // Discovery asks for the guest settings, and checks the session only when one is stored.
    EXPECT_TRUE(waitFor([&] { return !panel.requestedPaths().filter("guest/comm/config").isEmpty(); }));
    waitQuiet();
}

void ServiceWorld::signIn(DemoPanel &panel, const QString &email, const QString &password) {
    discover(panel);
    EXPECT_TRUE(run(service->login(email, password)));
    waitQuiet();
}

ServiceWorld::~ServiceWorld() {
    // Let operations started without waiting end against the still-running panel first.
    waitQuiet();
    HttpRequest::resetForTesting();
    ServiceRegistry::instance().clear();
}

}  // namespace pmtest
