#include "service/clash_service.h"
#include "service/clash_service_parts.h"

#include "foundation/announcer.h"
#include "foundation/app_settings.h"
#include "foundation/detach.h"
#include "foundation/log.h"
#include "foundation/preferences.h"
#include "foundation/redact.h"
#include "generated_bindings/native_library.h"
#include "http/request.h"
#include "platform/file_lock.h"
#include "platform/private_files.h"
#include "platform/single_instance.h"
#include "platform/system_proxy.h"
#include "platform/system_proxy_guard.h"
#include "service/subscription_status.h"
#include "service/traffic_history.h"
#include "translation/clash_translation.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <yaml-cpp/yaml.h>

#include <cstdio>

static void initClashResources() {
    Q_INIT_RESOURCE(clash);
    Q_INIT_RESOURCE(country_db);
}

int httpPort = 12346;
int socksPort = 12347;
int mixedPort = 12348;

namespace {
const QString kWorkDirName = QStringLiteral("orlenby");
const QString kLockName = QStringLiteral("Pellowmere.lock");
const QString kDefaultTestUrl = QStringLiteral("https://www.gstatic.com/generate_204");

QString g_supportDirOverride;
QString g_coreOverride;
QPointer<ClashService> g_service;

std::function<void(int)> &exitHandler() {
    static std::function<void(int)> h;
    return h;
}
}  // namespace

namespace clashsvc {

void endProcess(int code) {
    if (exitHandler()) {
        exitHandler()(code);
        return;
    }
    if (QCoreApplication::instance()) QCoreApplication::exit(code);
}

bool writeWhole(const QString &path, const QByteArray &data) { return privatefiles::writeAtomically(path, data).ok; }

QByteArray readCapped(const QString &path, bool *ok) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() > ClashService::kMaxDownloadBytes) {
        if (ok) *ok = false;
        return {};
    }
    if (ok) *ok = true;
    return f.readAll();
}

bool isDownloadUrl(const QUrl &u) {
    const QString s = u.scheme().toLower();
    return u.isValid() && (s == QLatin1String("http") || s == QLatin1String("https")) && !u.host().isEmpty();
}

ClashService *runningService() { return g_service; }

}  // namespace clashsvc

using namespace clashsvc;

// ---------------------------------------------------------------------------------------------
// Construction and lifecycle

ClashService::ClashService(QObject *parent) : Service(parent) {
    initClashResources();
    // No language is active yet, so the translation of this key is the key itself.
    currentProfile_ = QStringLiteral("Tessamund");
    const QString custom = Preferences::instance().getString("customTestUrl");
    testUrl_ = !custom.isEmpty()                       ? custom
               : !AppSettings::get().testUrl.isEmpty() ? AppSettings::get().testUrl
                                                       : kDefaultTestUrl;
    coreLoaded_ = clashFFI().load(g_coreOverride);
    if (!coreLoaded_) {
        reportCoreLoadFailure(clashFFI().errorString());
        // Nothing works without the core: start-up ends here.
        if (exitHandler()) {
            exitHandler()(1);
            return;
        }
        std::fflush(nullptr);
        std::_Exit(1);
    }
    initNativeBridge();
}

ClashService::~ClashService() { AppTray::instance().removeListener(this); }

void ClashService::setExitHandler(std::function<void(int)> handler) { exitHandler() = std::move(handler); }

void ClashService::setApplicationSupportDirForTesting(const QString &dir) { g_supportDirOverride = dir; }

void ClashService::setCoreLibraryForTesting(const QString &path) { g_coreOverride = path; }

QString ClashService::coreLibraryForTesting() { return g_coreOverride; }

bool ClashService::holdsLock() const { return lockFile_ && lockFile_->isLocked(); }

QCoro::Task<ClashService *> ClashService::init() {
    if (!coreLoaded_) co_return this;
    QString supportDir = g_supportDirOverride;
    if (supportDir.isEmpty() && QStandardPaths::isTestModeEnabled() && !qEnvironmentVariableIsEmpty("XDG_DATA_HOME")) {
        // Test mode shares one data folder per HOME; parallel test processes each bring their
        // own XDG_DATA_HOME and must not share one lock.
        supportDir = QDir(qEnvironmentVariable("XDG_DATA_HOME"))
                         .filePath(QCoreApplication::organizationName() + '/' + QCoreApplication::applicationName());
    }
    if (supportDir.isEmpty()) supportDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    Preferences &prefs = Preferences::instance();
    const QString defaultProfile = currentProfile_;
    const QString yaml = prefs.getString("yaml", currentProfile_);
    httpPort = prefs.getInt("http-port", 12346);
    socksPort = prefs.getInt("socks-port", 12347);
    mixedPort = prefs.getInt("mixed-port", 12348);
    setCurrentProfile(yaml);
    Request::setBaseUrl();
    clashDirectory_ = QDir(supportDir).filePath(kWorkDirName);
    std::printf("brenvik work directory: %s\n", qPrintable(clashDirectory_));
    std::fflush(stdout);
    QDir().mkpath(clashDirectory_);
    // Only the copy that holds the lock tidies: a second copy must not touch the first one's files.
    acquireLock(clashDirectory_);
    if (!holdsLock()) co_return this;  // only when the exit handler did not end the process
    prepareWorkDirectory(clashDirectory_, currentProfile_);
    const QString confined = confinedProfile(clashDirectory_, currentProfile_, defaultProfile);
    if (confined != currentProfile_) {
        setCurrentProfile(confined);
        prefs.setString("yaml", confined);
    }
    const QString profilePath = QDir(clashDirectory_).filePath(currentProfile_);
    const QString mmdbPath = QDir(clashDirectory_).filePath("Country.mmdb");
    // A file already there is kept: it may be a newer database the user put in its place.
    if (!QFile::exists(mmdbPath)) {
        if (QFile::copy(":/assets/tp/clash/Country.mmdb", mmdbPath))
            QFile::setPermissions(mmdbPath, QFile::ReadOwner | QFile::WriteOwner);
        else qCritical("Country.mmdb could not be copied to %s: GEOIP rules will not match", qPrintable(mmdbPath));
    }
    if (!QFile::exists(profilePath)) {
        QFile asset(":/assets/tp/clash/config.yaml");
        if (asset.open(QIODevice::ReadOnly)) writeOrSay(profilePath, asset.readAll());
    } else {
        // Written before the LAN choice was the user's alone, a profile may still open every address.
        bool ok = false;
        const QString lan = withUserLan(readCapped(profilePath, &ok));
        if (ok && !lan.isEmpty()) writeOrSay(profilePath, lan.toUtf8());
    }

    NativeLibrary &ffi = clashFFI();
    ffi.set_home_dir(clashDirectory_);
    ffi.clash_init(clashDirectory_);
    ffi.set_config(profilePath);
    ffi.set_ext_controller(static_cast<unsigned long long>(AppSettings::get().controllerPort));
    if (ffi.parse_options() == 0) debugLog("parse ok");

    g_service = this;
    QTimer::singleShot(0, this, [this] { startDetached(initDaemon(), "initDaemon"); });
    AppTray::instance().addListener(this);
    // A proxy pointing at a dead core cuts the desktop off: remove it when we are killed.
    SystemProxyGuard::install([] {
        if (!Preferences::instance().getBool("system_proxy")) return;
        if (auto backend = SystemProxy::forCurrentDesktop()) backend->clean();
    });
    co_return this;
}

void ClashService::acquireLock(const QString &directory) {
    lockFile_ = std::make_unique<FileLock>();
    if (lockFile_->tryLock(QDir(directory).filePath(kLockName))) {
        instance_ = new SingleInstance(clashDirectory_, this);
        connect(instance_, &SingleInstance::linkReceived, this, [this](const QString &link) {
            debugLog("link from a second copy: " + redactedUrl(link));
            emit linkReceived(link);
        });
        // Started again while it hides in the tray: the running window comes back.
        connect(instance_, &SingleInstance::showRequested, this,
                [] { Announcer::instance().window(WindowRequest::Show); });
        instance_->listen();
        return;
    }
    lockFile_.reset();
    // A second copy: hand the running one our link (none: show your window), then end before
    // touching the core.
    const QString link = SingleInstance::commandLineLink(QCoreApplication::arguments());
    SingleInstance::sendLink(clashDirectory_, link);
    if (exitHandler()) {
        exitHandler()(0);
        return;
    }
    std::fflush(nullptr);
    std::_Exit(0);
}

QCoro::Task<> ClashService::initDaemon() {
    debugLog("init clash service");
    if (!trafficTimer_) {
        trafficTimer_ = new QTimer(this);
        trafficTimer_->setInterval(1000);
        connect(trafficTimer_, &QTimer::timeout, this, &ClashService::trafficTick);
        trafficTimer_->start();
    }
    subscriptionUpdater();  // its automatic update runs from here on
    restoreChoices();
    co_await reload();
    checkPort();
    if (Preferences::instance().getBool("system_proxy")) startDetached(clearSystemProxy(), "clearSystemProxy");
}

void ClashService::trafficTick() {
    const QByteArray text = clashFFI().get_traffic();
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &err);
    const QJsonValue up = doc.object().value("Up");
    const QJsonValue down = doc.object().value("Down");
    if (err.error != QJsonParseError::NoError || !doc.isObject() || !up.isDouble() || !down.isDouble()) {
        debugLog("traffic: cannot read " + QString::fromUtf8(text.left(200)) +
                 (err.error != QJsonParseError::NoError ? " (" + err.errorString() + ")" : QString()));
        return;
    }
    uploadRate_ = up.toDouble() / 1024.0;
    downloadRate_ = down.toDouble() / 1024.0;
    trafficHistory()->add(up.toDouble(), down.toDouble());
    emit uploadRateChanged();
    emit downloadRateChanged();
}

QCoro::Task<> ClashService::closeClashDaemon() {
    debugLog("brenvik: closing daemon");
    if (Preferences::instance().getBool("system_proxy")) co_await clearSystemProxy(false);
    if (lockFile_) lockFile_->release();
}

void ClashService::onClose() { startDetached(closeClashDaemon(), "closeClashDaemon"); }

void ClashService::setCurrentProfile(const QString &name) {
    if (currentProfile_ == name) return;
    currentProfile_ = name;
    emit currentProfileChanged();
}

// ---------------------------------------------------------------------------------------------
// Groups and latency

void ClashService::getProxies() {
    const QByteArray text = clashFFI().get_proxies();
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    if (!doc.isObject()) throw std::runtime_error("get_proxies: not a JSON object: " + text.left(200).toStdString());
    proxiesData_ = doc.object();
    emit proxiesDataChanged();
}

bool ClashService::changeProxy(const QString &group, const QString &member) {
    const long rc = clashFFI().change_proxy(group, member);
    if (rc == 0) {
        rememberSelection(group, member);
        startDetached(reload(), "reload");
    }
    return rc == 0;
}

namespace {
// One latency test. Its port closes at the answer, or after 6 s when the core never gives one.
class DelayProbe : public QObject {
    Q_OBJECT
public:
    explicit DelayProbe(QObject *parent) : QObject(parent), port(new ReceivePort(this)) {
        connect(port, &ReceivePort::message, this, [this](const QByteArray &json) {
            if (set) return;
            const QJsonValue d = QJsonDocument::fromJson(json).object().value("delay");
            resolve(d.isDouble() ? d.toInt() : -1);
        });
        QTimer::singleShot(6000, this, [this] {
            if (!set) resolve(-1);
        });
    }
    void resolve(int value) {
        set = true;
        result = value;
        port->close();
        emit resolved(value);
        // After the waiter got the value: it may be resumed through the event loop.
        QTimer::singleShot(0, this, &QObject::deleteLater);
    }
    ReceivePort *port;
    bool set = false;
    int result = -1;
signals:
    void resolved(int value);
};
}  // namespace

QCoro::Task<int> ClashService::delay(const QString &name) {
    QPointer<DelayProbe> probe = new DelayProbe(this);
    auto waiting = qCoro(probe.data(), &DelayProbe::resolved);
    try {
        clashFFI().async_test_delay(name, testUrl_, 5000, static_cast<long>(probe->port->nativePort()));
    } catch (...) { co_return -1; }
    const int value = co_await waiting;
    co_return value;
}

void ClashService::noteDelay(const QString &name, int value) {
    delayMap_.insert(name, value);
    if (delayNotifyPending_) return;
    delayNotifyPending_ = true;
    QTimer::singleShot(kDelayNotifyMs, this, &ClashService::flushDelayMap);
}

void ClashService::flushDelayMap() {
    if (!delayNotifyPending_) return;
    delayNotifyPending_ = false;
    emit delayMapChanged();
}

QCoro::Task<> ClashService::testAllProxies(const QStringList &names) {
    // Every probe is a connection of the core inside this process: a few at a time, or a large
    // profile runs the process out of descriptors. Observers hear of results in batches.
    const QPointer<ClashService> self(this);
    auto next = std::make_shared<qsizetype>(0);
    auto worker = [self, names, next]() -> QCoro::Task<> {
        while (self && *next < names.size()) {
            const QString name = names[(*next)++];
            const int value = co_await self->delay(name);
            if (self) self->noteDelay(name, value);
        }
    };
    std::vector<QCoro::Task<>> workers;
    const qsizetype count = std::min<qsizetype>(kMaxConcurrentProbes, names.size());
    workers.reserve(count);
    for (qsizetype i = 0; i < count; ++i) workers.push_back(worker());
    for (auto &w : workers) co_await w;
    if (self) self->flushDelayMap();
}

// ---------------------------------------------------------------------------------------------
// Tray

QCoro::Task<> ClashService::updateTray() {
    const bool proxied = Preferences::instance().getBool("system_proxy");
    startDetached(
        initAppTray(composeTrayDetails(currentProfile_, proxiesData_, coreConfig_, proxied) + viewsTrayItems()),
        "initAppTray");
    if (proxied) AppTray::instance().setIcon(kTrayIconConnected);
    co_return;
}

void ClashService::onTrayMenuItemClick(const TrayMenuItem &item) {
    const QString key = item.key;
    if (onViewsTrayClick(key)) return;
    if (key == QLatin1String("assr")) {
        QCoro::connect(setSystemProxy(), this, [this] { startDetached(updateTray(), "updateTray"); });
    } else if (key == QLatin1String("ausr")) {
        QCoro::connect(clearSystemProxy(), this, [this] { startDetached(updateTray(), "updateTray"); });
    } else if (key == QLatin1String("cpoy")) {
        startDetached(copySystemProxy(), "copySystemProxy");
    } else if (key == QLatin1String("show")) {
        Announcer::instance().window(WindowRequest::Show);
    } else if (key == QLatin1String("exit")) {
        Announcer::instance().window(WindowRequest::Close);
        QCoro::connect(clearSystemProxy(), this, [] { endProcess(0); });
    }
}

#include "clash_service.moc"
