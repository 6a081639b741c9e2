#include "service/clash_service.h"

#include "foundation/announcer.h"
#include "foundation/app_settings.h"
#include "foundation/detach.h"
#include "foundation/log.h"
#include "foundation/preferences.h"
#include "generated_bindings/native_library.h"
#include "http/request.h"
#include "platform/file_lock.h"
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

void endProcess(int code) {
    if (exitHandler()) {
        exitHandler()(code);
        return;
    }
    if (QCoreApplication::instance()) QCoreApplication::exit(code);
}

bool writeWhole(const QString &path, const QByteArray &data) {
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    f.write(data);
    return f.commit();
}

QByteArray readCapped(const QString &path, bool *ok = nullptr) {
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
}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and lifecycle

ClashService::ClashService(QObject *parent) : Service(parent) {
    initClashResources();
    // No language is active yet, so the translation of this key is the key itself.
    currentProfile_ = QStringLiteral("Tessamund");
    const QString custom = Preferences::instance().getString("customTestUrl");
    testUrl_ = !custom.isEmpty() ? custom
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
    const QString yaml = prefs.getString("yaml", currentProfile_);
    httpPort = prefs.getInt("http-port", 12346);
    socksPort = prefs.getInt("socks-port", 12347);
    mixedPort = prefs.getInt("mixed-port", 12348);
    setCurrentProfile(yaml);
    Request::setBaseUrl();
    clashDirectory_ = QDir(supportDir).filePath(kWorkDirName);
    std::printf("brenvik work directory: %s\n", qPrintable(clashDirectory_));
    std::fflush(stdout);
    const QString profilePath = QDir(clashDirectory_).filePath(currentProfile_);
    const QString mmdbPath = QDir(clashDirectory_).filePath("Country.mmdb");
    QDir().mkpath(clashDirectory_);
    // A file already there is kept: it may be a newer database the user put in its place.
    if (!QFile::exists(mmdbPath)) {
        if (QFile::copy(":/assets/tp/clash/Country.mmdb", mmdbPath))
            QFile::setPermissions(mmdbPath, QFile::ReadOwner | QFile::WriteOwner);
        else
            qCritical("Country.mmdb could not be copied to %s: GEOIP rules will not match", qPrintable(mmdbPath));
    }
    if (!QFile::exists(profilePath)) {
        QFile asset(":/assets/tp/clash/config.yaml");
        if (asset.open(QIODevice::ReadOnly)) writeWhole(profilePath, asset.readAll());
    }
    acquireLock(clashDirectory_);
    if (!holdsLock()) co_return this;  // only when the exit handler did not end the process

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
            debugLog("link from a second copy: " + link);
            emit linkReceived(link);
        });
        instance_->listen();
        return;
    }
    lockFile_.reset();
    // A second copy: hand the running one our link, then end before touching the core.
    const QString link = SingleInstance::commandLineLink(QCoreApplication::arguments());
    if (!link.isEmpty()) SingleInstance::sendLink(clashDirectory_, link);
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
// Profiles

bool ClashService::isSafeProfileName(const QString &name) {
    if (name.isEmpty() || name.size() > 200) return false;
    if (name.startsWith('.') || name.contains(QLatin1String(".."))) return false;
    if (name.endsWith('.') || name.endsWith(' ') || name.trimmed().isEmpty()) return false;
    for (const QChar c : name) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) return false;
        if (QStringLiteral("/\\:*?\"<>|").contains(c)) return false;
    }
    static const QRegularExpression reserved(QStringLiteral("^(con|prn|aux|nul|com[0-9¹²³]|lpt[0-9¹²³])$"),
                                             QRegularExpression::CaseInsensitiveOption);
    const QString base = name.section('.', 0, 0).trimmed();
    return !reserved.match(base).hasMatch();
}

QCoro::Task<DownloadResult> downloadProfile(const QUrl &url, const QString &path, int timeoutMs,
                                            std::function<void(qint64, qint64)> progress) {
    DownloadResult result;
    if (!isDownloadUrl(url)) {
        result.error = QStringLiteral("only http and https links are downloaded");
        co_return result;
    }
    QNetworkAccessManager client;  // fresh per download
    client.setProxy(QNetworkProxy::NoProxy);
    client.setTransferTimeout(timeoutMs);
    QNetworkRequest req(url);
    req.setRawHeader("User-Agent", "clash");
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    req.setMaximumRedirectsAllowed(5);
    QNetworkReply *reply = client.get(req);
    // Deleted later: an abort from inside one of its own signals must not free it under Qt.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> hold(reply, [](QNetworkReply *r) { r->deleteLater(); });

    std::unique_ptr<QFile> file;
    bool failed = false;
    qint64 written = 0;
    qint64 lastLogged = -1;
    auto fail = [&](const QString &why) {
        if (failed) return;
        failed = true;
        result.error = why;
        // Aborting here, inside one of the reply's own signals, would finish this coroutine and free
        // its frame (these lambdas, the manager) before the signal returns; the event loop does it.
        QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
    };
    auto drain = [&] {
        if (failed) return;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status == 0 || (status >= 300 && status < 400)) return;  // redirects are followed
        if (status < 200 || status > 299) return;  // judged when finished
        const QByteArray chunk = reply->readAll();
        written += chunk.size();
        if (written > ClashService::kMaxDownloadBytes) {
            fail(QStringLiteral("profile larger than %1 bytes").arg(ClashService::kMaxDownloadBytes));
            return;
        }
        if (path.isEmpty()) {
            result.body += chunk;
            return;
        }
        if (!file) {
            file = std::make_unique<QFile>(path);
            if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                fail("cannot write " + path);
                return;
            }
        }
        if (file->write(chunk) != chunk.size()) fail("cannot write " + path);
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
        const qint64 declared = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (declared > ClashService::kMaxDownloadBytes) fail(QStringLiteral("profile too large (%1 bytes)").arg(declared));
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, drain);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [&](qint64 received, qint64 total) {
        if (progress) progress(received, total);
        // Progress in steps of 256 KiB, so a large profile does not flood the log.
        if (received - lastLogged < 256 * 1024 && received != total) return;
        lastLogged = received;
        debugLog(QStringLiteral("download progress: %1 / %2").arg(received).arg(total));
    });
    co_await reply;
    drain();
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.headers = reply->rawHeaderPairs();
    if (!failed && reply->error() != QNetworkReply::NoError) {
        failed = true;
        result.error = reply->errorString();
    }
    if (!failed && (result.status < 200 || result.status > 299)) {
        failed = true;
        result.error = QStringLiteral("status %1").arg(result.status);
    }
    if (file) file->close();
    if (failed) {
        // A transfer that broke off leaves nothing behind.
        if (file) QFile::remove(path);
        result.body.clear();
        debugLog("download of " + url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery) + " failed: " + result.error);
        co_return result;
    }
    if (!path.isEmpty() && !file) {
        // An empty body still creates the file.
        QFile empty(path);
        if (!empty.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            result.error = "cannot write " + path;
            co_return result;
        }
    }
    result.ok = true;
    co_return result;
}

namespace {

// Every download or conversion stages into a file of its own: a refresh can run while sign-in adds
// the same profile, and two writers of one file would mix their bytes into the live profile.
QString stagingPath(const QString &target) {
    static quint64 next = 0;
    return QStringLiteral("%1.%2.tmp").arg(target).arg(++next);
}

}  // namespace

QCoro::Task<bool> ClashService::addProfile(const QString &name, const QString &url) {
    if (!isSafeProfileName(name)) {
        Announcer::instance().error(tr_(QStringLiteral("Cannot use this special name")));
        debugLog("addProfile: refused profile name " + name);
        co_return false;
    }
    const QString target = QDir(clashDirectory_).filePath(name + ".yaml");
    const QString temp = stagingPath(target);
    bool result = false;
    bool downloaded = false;
    const QUrl parsed(url, QUrl::StrictMode);
    if (isDownloadUrl(parsed)) {
        Announcer::instance().info(QStringLiteral("初始化配置中，请耐心等待"));
        const DownloadResult dl = co_await downloadProfile(parsed, temp, 300000);
        if (!dl.ok) {
            QFile::remove(temp);
            Announcer::instance().error(QStringLiteral("配置更新失败,请关闭应用重新进入"));
        } else {
            Announcer::instance().success(QStringLiteral("配置更新成功！"));
            if (dl.status == 200) recordSubscription(name, dl.headers);
            result = dl.status == 200;
            downloaded = true;
        }
    } else {
        debugLog("addProfile: not an http(s) link: " + url);
    }
    try {
        bool accepted = false;
        if (downloaded) {
            accepted = co_await activateFrom(temp, target);
        } else if (QFile::exists(target)) {
            accepted = co_await changeYaml(target);
        }
        if (accepted) Preferences::instance().setString("profile_" + name, url);
        Announcer::instance().dismissNotice();
    } catch (const std::exception &e) {
        // The caller only learns whether the download worked; the controller failure is logged.
        debugLog(QStringLiteral("addProfile: activation failed: ") + e.what());
    }
    co_return result;
}

QCoro::Task<bool> ClashService::updateSubscription(const QString &name, std::function<void(qint64, qint64)> progress) {
    if (!isSafeProfileName(name)) {
        Announcer::instance().error(tr_(QStringLiteral("Cannot use this special name")));
        co_return false;
    }
    const QString target = QDir(clashDirectory_).filePath(name + ".yaml");
    const QString temp = stagingPath(target);
    const QString url = Preferences::instance().getString("profile_" + name);
    bool result = false;
    bool downloaded = false;
    QString pendingError;
    const QUrl parsed(url, QUrl::StrictMode);
    if (url.isEmpty()) {
        pendingError = "no subscription stored for " + name;
    } else if (isDownloadUrl(parsed)) {
        const DownloadResult dl = co_await downloadProfile(parsed, temp, 30000, std::move(progress));
        if (dl.ok && dl.status == 200) recordSubscription(name, dl.headers);
        if (!dl.ok) {
            QFile::remove(temp);
            pendingError = dl.error;
        } else {
            if (dl.status == 200) {
                downloaded = true;
            } else {
                QFile::remove(temp);
            }
            Preferences::instance().setString("profile_" + name, url);
            result = dl.status == 200;
        }
    }
    if (downloaded) {
        co_await activateFrom(temp, target);
    } else if (QFile::exists(target)) {
        co_await changeYaml(target);
    }
    if (!pendingError.isEmpty()) throw ProfileDownloadError(pendingError.toStdString());
    co_return result;
}

QCoro::Task<bool> ClashService::changeYaml(const QString &path) {
    bool result = false;
    std::exception_ptr failure;
    try {
        if (QFile::exists(path)) result = co_await changeConfig(path, path);
    } catch (...) {
        failure = std::current_exception();
    }
    startDetached(reload(), "reload");
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

QCoro::Task<bool> ClashService::activateFrom(const QString &candidate, const QString &target) {
    bool result = false;
    std::exception_ptr failure;
    try {
        result = co_await changeConfig(candidate, target);
    } catch (...) {
        failure = std::current_exception();
    }
    QFile::remove(candidate);  // gone when it was accepted (renamed) or refused
    startDetached(reload(), "reload");
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

// Validates `candidate` (converted first) and makes it the profile at `target`. The profile at
// `target` is replaced only once the core has validated the new one, and put back if the core
// then refuses to load it.
QCoro::Task<bool> ClashService::changeConfig(const QString &candidate, const QString &target) {
    bool readOk = false;
    const QByteArray text = readCapped(candidate, &readOk);
    if (!readOk) {
        debugLog("cannot read profile " + candidate);
        co_return false;
    }
    const QString converted = co_await convertConfig(QString::fromUtf8(text), clashDirectory_);
    QString staged = candidate;
    if (!converted.isEmpty()) {
        if (candidate == target) staged = stagingPath(target);
        if (!writeWhole(staged, converted.toUtf8())) {
            debugLog("cannot write " + staged);
            co_return false;
        }
    }
    if (clashFFI().is_config_valid(staged) != 0) {
        debugLog("profile refused by the core: " + staged + " " + QString::fromUtf8(clashFFI().get_last_error()));
        if (staged != target) QFile::remove(staged);
        // A refused profile is not kept, whether it came as a download or was already here: left in
        // place it would stay listed, and as the stored profile it would be loaded at the next start.
        if (candidate == target) QFile::remove(target);
        co_return false;
    }
    const QString backup = target + ".bak";
    bool swapped = false;
    if (staged != target) {
        QFile::remove(backup);
        if (QFile::exists(target) && !QFile::rename(target, backup)) {
            QFile::remove(staged);
            co_return false;
        }
        if (!QFile::rename(staged, target)) {
            QFile::rename(backup, target);
            QFile::remove(staged);
            co_return false;
        }
        swapped = true;
    }
    ControllerReply reply;
    try {
        reply = co_await Request::putConfigs(QFileInfo(target).absoluteFilePath());
    } catch (...) {
        if (swapped) {
            QFile::remove(target);
            QFile::rename(backup, target);
        }
        throw;
    }
    QFile::remove(backup);
    debugLog("config changed ret: " + QString::fromUtf8(reply.body));
    setCurrentProfile(QFileInfo(target).fileName());
    Preferences::instance().setString("yaml", currentProfile_);
    co_return reply.status == 204;
}

QCoro::Task<> ClashService::reload() {
    getConfigs();
    getCurrentClashConfig();
    getProxies();
    startDetached(updateTray(), "updateTray");
    co_return;
}

void ClashService::getConfigs() {
    profileFiles_.clear();
    emit profileFilesChanged();
    const QDir dir(clashDirectory_);
    const auto entries = dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    for (const QFileInfo &e : entries) {
        const QString path = e.absoluteFilePath();
        if (!path.toLower().endsWith(QLatin1String(".yaml")) || profileFiles_.contains(path)) continue;
        profileFiles_ << path;
        emit profileFilesChanged();
        debugLog("detected: " + path);
    }
}

// ---------------------------------------------------------------------------------------------
// Settings and the system proxy

void ClashService::getCurrentClashConfig() {
    const QByteArray text = clashFFI().get_configs();
    const Json doc = Json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
    if (!doc.is_object()) throw std::runtime_error("get_configs: not a JSON object: " + text.left(200).toStdString());
    coreConfig_ = ClashConfigEntity::fromJson(doc);
    emit coreConfigChanged();
}

QCoro::Task<> ClashService::setSystemProxy() {
    if (coreConfig_) {
        const auto port = coreConfig_->port;
        if (port && *port != 0) {
            if (auto backend = SystemProxy::forCurrentDesktop()) {
                backend->setProxy(SystemProxy::Type::Http, "127.0.0.1", *port);
                backend->setProxy(SystemProxy::Type::Https, "127.0.0.1", *port);
                debugLog("set http");
            } else {
                debugLog("system proxy: no GNOME or KDE desktop found (XDG_CURRENT_DESKTOP=\"" +
                         qEnvironmentVariable("XDG_CURRENT_DESKTOP") + "\"); the system proxy is not changed");
            }
        }
        co_await setIsSystemProxy(true);
    }
    startDetached(reload(), "reload");
}

QCoro::Task<> ClashService::clearSystemProxy(bool permanent) {
    if (auto backend = SystemProxy::forCurrentDesktop()) {
        backend->clean();
    } else {
        debugLog("system proxy: no GNOME or KDE desktop found (XDG_CURRENT_DESKTOP=\"" +
                 qEnvironmentVariable("XDG_CURRENT_DESKTOP") + "\"); nothing to remove");
    }
    if (permanent) co_await setIsSystemProxy(false);
    startDetached(reload(), "reload");
}

QCoro::Task<> ClashService::setIsSystemProxy(bool value) {
    if (isSystemProxy_ != value) {
        isSystemProxy_ = value;
        emit isSystemProxyChanged();
    } else {
        isSystemProxy_ = value;
    }
    Preferences::instance().setBool("system_proxy", value);
    co_return;
}

void ClashService::checkPort() {
    if (!coreConfig_) return;
    if (coreConfig_->port && *coreConfig_->port == 0) changeConfigField("port", httpPort);
    if (coreConfig_ && coreConfig_->mixedPort && *coreConfig_->mixedPort == 0) changeConfigField("mixed-port", mixedPort);
    if (coreConfig_ && coreConfig_->socksPort && *coreConfig_->socksPort == 0) changeConfigField("socks-port", socksPort);
}

bool ClashService::changeConfigField(const QString &name, const QVariant &value) {
    bool applied = false;
    {
        QJsonObject o;
        o.insert(name, QJsonValue::fromVariant(value));
        applied = clashFFI().change_config_field(QJsonDocument(o).toJson(QJsonDocument::Compact)) == 0;
    }
    getCurrentClashConfig();
    if (name.endsWith(QLatin1String("port")) && Preferences::instance().getBool("system_proxy")) {
        startDetached(setSystemProxy(), "setSystemProxy");
    }
    return applied;
}

QString ClashService::systemProxyCommands(const std::optional<ClashConfigEntity> &config, bool windows) {
    if (!config) return {};
    QStringList parts;
    const QString verb = windows ? QStringLiteral("set ") : QStringLiteral("export ");
    if (config->port && *config->port != 0) {
        const QString http = QStringLiteral("http://127.0.0.1:%1").arg(*config->port);
        parts << verb + "http_proxy=" + http << verb + "https_proxy=" + http;
    }
    if (config->socksPort && *config->socksPort != 0) {
        parts << verb + QStringLiteral("all_proxy=socks5://127.0.0.1:%1").arg(*config->socksPort);
    }
    return parts.join(windows ? QStringLiteral("&") : QStringLiteral("\n"));
}

QCoro::Task<> ClashService::copySystemProxy() {
    if (coreConfig_) {
#if defined(Q_OS_WIN)
        const bool windows = true;
#else
        const bool windows = false;
#endif
        Announcer::instance().copyText(systemProxyCommands(coreConfig_, windows));
    }
    startDetached(updateTray(), "updateTray");
    co_return;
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
    if (rc == 0) startDetached(reload(), "reload");
    return rc == 0;
}

namespace {
// One latency test: its port stays open for the whole 6 s even when the answer came early.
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
            port->close();
            deleteLater();
        });
    }
    void resolve(int value) {
        set = true;
        result = value;
        emit resolved(value);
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
    } catch (...) {
        co_return -1;
    }
    const int value = co_await waiting;
    co_return value;
}

QCoro::Task<> ClashService::testAllProxies(const QStringList &names) {
    auto one = [this](QString name) -> QCoro::Task<> {
        const int value = co_await delay(name);
        delayMap_.insert(name, value);
        emit delayMapChanged();
    };
    std::vector<QCoro::Task<>> tasks;
    tasks.reserve(names.size());
    for (const QString &n : names) tasks.push_back(one(n));
    for (auto &t : tasks) co_await t;
}

// ---------------------------------------------------------------------------------------------
// Tray

QCoro::Task<> ClashService::updateTray() {
    const bool proxied = Preferences::instance().getBool("system_proxy");
    startDetached(initAppTray(composeTrayDetails(currentProfile_, proxiesData_, coreConfig_, proxied) + viewsTrayItems()),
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

// ---------------------------------------------------------------------------------------------
// Profile conversion

namespace {
constexpr qint64 kMaxConvertedNodes = 2'000'000;
constexpr qint64 kMaxConvertedBytes = ClashService::kMaxDownloadBytes;

struct ConvertError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Writes `node` out as plain data. Aliases are expanded, so every written node is counted and
// the output size is checked: a few lines of nested aliases cannot grow without bound.
class PlainWriter {
public:
    YAML::Emitter out;
    qint64 nodes = 0;

    void write(const YAML::Node &node) {
        if (++nodes > kMaxConvertedNodes) throw ConvertError("profile expands to too many nodes");
        if ((nodes & 1023) == 0 && static_cast<qint64>(out.size()) > kMaxConvertedBytes)
            throw ConvertError("profile expands beyond the size limit");
        switch (node.Type()) {
        case YAML::NodeType::Null:
        case YAML::NodeType::Undefined:
            out << YAML::Null;
            break;
        case YAML::NodeType::Scalar:
            scalar(node);
            break;
        case YAML::NodeType::Sequence:
            out << YAML::BeginSeq;
            for (const auto &item : node) write(item);
            out << YAML::EndSeq;
            break;
        case YAML::NodeType::Map:
            out << YAML::BeginMap;
            for (const auto &kv : node) {
                if (!kv.first.IsScalar()) throw ConvertError("a map key is not a string");
                out << YAML::Key;
                scalar(kv.first);
                out << YAML::Value;
                write(kv.second);
            }
            out << YAML::EndMap;
            break;
        }
    }
    void stringList(const QStringList &items) {
        out << YAML::BeginSeq;
        for (const QString &s : items) {
            ++nodes;
            out << s.toStdString();
        }
        out << YAML::EndSeq;
    }

private:
    void scalar(const YAML::Node &node) {
        // A quoted scalar stays a string ("123456" must not become a number).
        if (node.Tag() == "!") out << YAML::DoubleQuoted;
        out << node.Scalar();
    }
};

QStringList expandRules(const YAML::Node &rules, const QMap<QString, QStringList> &payloads) {
    if (!rules.IsSequence()) throw ConvertError("\"rules\" is missing or not a list");
    QStringList out;
    for (const auto &r : rules) {
        if (!r.IsScalar()) throw ConvertError("a rule is not a string");
        const QString rule = QString::fromStdString(r.Scalar());
        const QStringList fields = rule.split(',');
        if (fields.first() != QLatin1String("RULE-SET")) {
            bool empty = false;
            for (const QString &f : fields) empty = empty || f.isEmpty();
            if (!empty) out << rule;
            continue;
        }
        if (fields.size() < 3) throw ConvertError("RULE-SET rule without a policy: " + rule.toStdString());
        const QString &provider = fields.at(1);
        const QString &policy = fields.at(2);
        if (!payloads.contains(provider)) continue;
        for (const QString &line : payloads.value(provider)) {
            QStringList f = line.split(',');
            if (f.first().isEmpty()) throw ConvertError("provider line with an empty type: " + line.toStdString());
            if (f.first().at(0).isDigit() && f.first().at(0).unicode() < 128) f.prepend(QStringLiteral("IP-CIDR"));
            if (line.endsWith(QLatin1String("no-resolve"))) {
                f.insert(f.size() - 1, policy);
            } else {
                f.append(policy);
            }
            out << f.join(',');
            if (out.size() > kMaxConvertedNodes) throw ConvertError("too many rules");
        }
    }
    return out;
}

QString convertParsed(const YAML::Node &root, const QMap<QString, QStringList> &payloads) {
    const QStringList rules = expandRules(root["rules"], payloads);
    PlainWriter w;
    w.out << YAML::BeginMap;
    for (const auto &kv : root) {
        if (!kv.first.IsScalar()) throw ConvertError("a map key is not a string");
        w.out << YAML::Key << kv.first.Scalar() << YAML::Value;
        if (kv.first.Scalar() == "rules") {
            w.stringList(rules);
        } else {
            w.write(kv.second);
        }
    }
    w.out << YAML::EndMap;
    if (!w.out.good()) throw ConvertError(w.out.GetLastError());
    if (static_cast<qint64>(w.out.size()) > kMaxConvertedBytes) throw ConvertError("converted profile too large");
    return QString::fromUtf8(w.out.c_str(), static_cast<int>(w.out.size())) + '\n';
}

// Resolves a provider's "path" inside the work directory; empty when it points outside.
QString providerFile(const QString &workDir, const QString &path) {
    if (path.isEmpty() || workDir.isEmpty()) return {};
    const QString abs = QDir::cleanPath(QDir(workDir).absoluteFilePath(path));
    const QString root = QDir::cleanPath(QDir(workDir).absolutePath()) + '/';
    if (!abs.startsWith(root)) return {};
    return abs;
}
}  // namespace

QStringList providerPayloadLines(const QByteArray &content, const QString &behavior, const QString &format) {
    QStringList raw;
    bool fromYaml = false;
    if (format.toLower() != QLatin1String("text")) {
        try {
            const YAML::Node doc = YAML::Load(content.toStdString());
            if (doc.IsMap() && doc["payload"] && doc["payload"].IsSequence()) {
                for (const auto &item : doc["payload"]) {
                    if (item.IsScalar()) raw << QString::fromStdString(item.Scalar()).trimmed();
                    if (raw.size() > kMaxConvertedNodes) break;
                }
                fromYaml = true;
            }
        } catch (const std::exception &) {
        }
    }
    if (!fromYaml) {
        for (const QByteArray &l : content.split('\n')) {
            const QString line = QString::fromUtf8(l).trimmed();
            if (line.isEmpty() || line.startsWith('#')) continue;
            raw << line;
        }
    }
    const QString b = behavior.toLower();
    QStringList out;
    for (const QString &line : raw) {
        if (b == QLatin1String("domain")) {
            if (line.startsWith(QLatin1String("+."))) {
                out << "DOMAIN-SUFFIX," + line.mid(2);
            } else if (line.startsWith('.')) {
                out << "DOMAIN-SUFFIX," + line.mid(1);
            } else if (line.contains('*')) {
                debugLog("rule provider: wildcard domain skipped: " + line);
            } else {
                out << "DOMAIN," + line;
            }
        } else if (b == QLatin1String("ipcidr")) {
            out << (line.contains(':') ? "IP-CIDR6," : "IP-CIDR,") + line;
        } else {
            out << line;
        }
    }
    return out;
}

QString convertConfigWith(const QString &text, const QMap<QString, QStringList> &providerPayloads, QString *error) {
    try {
        const YAML::Node root = YAML::Load(text.toStdString());
        if (!root.IsMap() || !root["rule-providers"]) return {};
        return convertParsed(root, providerPayloads);
    } catch (const std::exception &e) {
        if (error) *error = QString::fromUtf8(e.what());
        return {};
    }
}

QCoro::Task<QString> convertConfig(const QString &text, const QString &workDir) {
    QString result;
    try {
        const YAML::Node root = YAML::Load(text.toStdString());
        if (root.IsMap() && root["rule-providers"]) {
            Announcer::instance().openLoading();
            QMap<QString, QStringList> payloads;
            const YAML::Node providers = root["rule-providers"];
            if (providers.IsMap()) {
                for (const auto &kv : providers) {
                    const QString name = QString::fromStdString(kv.first.as<std::string>());
                    const YAML::Node p = kv.second;
                    if (!p.IsMap()) continue;
                    auto field = [&p](const char *key) {
                        return p[key] && p[key].IsScalar() ? QString::fromStdString(p[key].Scalar()) : QString();
                    };
                    const QString type = field("type").toLower();
                    const QString behavior = field("behavior");
                    const QString format = field("format");
                    QByteArray content;
                    bool have = false;
                    if (type == QLatin1String("inline")) {
                        PlainWriter w;
                        w.out << YAML::BeginMap << YAML::Key << "payload" << YAML::Value;
                        w.write(p["payload"]);
                        w.out << YAML::EndMap;
                        content = QByteArray(w.out.c_str(), static_cast<int>(w.out.size()));
                        have = true;
                    } else if (type == QLatin1String("http")) {
                        const DownloadResult dl = co_await downloadProfile(QUrl(field("url")), QString(), 30000);
                        if (dl.ok) {
                            content = dl.body;
                            have = true;
                        }
                    }
                    if (!have && (type == QLatin1String("file") || type == QLatin1String("http"))) {
                        // An http provider falls back to its cached copy.
                        const QString file = providerFile(workDir, field("path"));
                        if (!file.isEmpty() && QFileInfo(file).isFile()) content = readCapped(file, &have);
                    }
                    if (!have) {
                        debugLog("rule provider " + name + ": no payload");
                        continue;
                    }
                    payloads.insert(name, providerPayloadLines(content, behavior, format));
                }
            }
            result = convertParsed(root, payloads);
        }
    } catch (const std::exception &e) {
        debugLog(QStringLiteral("convertConfig: ") + e.what());
        result.clear();
    }
    Announcer::instance().closeLoading();
    co_return result;
}

QCoro::Task<QString> convertConfig(const QString &text) {
    co_return co_await convertConfig(text, g_service ? g_service->workDirectory() : QString());
}

#include "clash_service.moc"
