#pragma once
// The only owner of the proxy core in the client: loads it, starts it with the active profile,
// keeps one copy of the program per user, manages profiles and the system proxy, and publishes
// the core's state as observable properties for the screens and the tray.

#include "bean/clash_config_entity.h"
#include "foundation/service_registry.h"
#include "service/profile_converter.h"
#include "service/tray_menu.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class ControllerFeed;
class FileLock;
class SubscriptionUpdater;
class TrafficHistory;
class QTimer;
class SingleInstance;

// A refresh that brought no new profile into use: the download failed (network, timeout, status
// outside 200..299, size cap) or the core refused what came. what() is the reason in the user's words.
class ProfileDownloadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ClashService : public Service, public TrayListener {
    Q_OBJECT
    Q_PROPERTY(double uploadRate READ uploadRate NOTIFY uploadRateChanged)
    Q_PROPERTY(double downloadRate READ downloadRate NOTIFY downloadRateChanged)
    Q_PROPERTY(QStringList profileFiles READ profileFiles NOTIFY profileFilesChanged)
    Q_PROPERTY(QString currentProfile READ currentProfile NOTIFY currentProfileChanged)
    Q_PROPERTY(QJsonObject proxiesData READ proxiesData NOTIFY proxiesDataChanged)
    Q_PROPERTY(bool isSystemProxy READ isSystemProxy NOTIFY isSystemProxyChanged)

public:
    // Loads the core and hands it the host's messaging entry points. When the core cannot be
    // loaded this is reported (console and message box) and the process ends with code 1
    // (through the exit handler when one is set; coreLoaded() is false then).
    explicit ClashService(QObject *parent = nullptr);
    ~ClashService() override;
    bool coreLoaded() const { return coreLoaded_; }

    // Prepares the work directory, takes the single-instance lock (a second copy hands its link
    // to the running one and exits 0 here), starts the core and schedules initDaemon.
    QCoro::Task<ClashService *> init();
    QCoro::Task<> initDaemon();
    // Removes the system proxy (keeping the stored flag) and releases the lock.
    QCoro::Task<> closeClashDaemon();
    void onClose() override;

    // --- profiles ---
    // Downloads the profile at `url`, keeps it under `name` and activates it, then stores `url`;
    // true on a 200 download. A failed download or a profile the core refuses is told with its
    // reason and changes nothing: no file, address or status is kept and the profile in use stays.
    virtual QCoro::Task<bool> addProfile(const QString &name, const QString &url);
    // Re-downloads the subscription stored for `name` and activates it; true once it is in use.
    // Throws ProfileDownloadError when the download fails or the core refuses the profile, which
    // leaves the profile in use as it was.
    QCoro::Task<bool> updateSubscription(const QString &name, std::function<void(qint64, qint64)> progress = {});
    // Activates the profile file at `path`; true when the core accepted it.
    QCoro::Task<bool> changeYaml(const QString &path);
    QCoro::Task<> reload();
    void getConfigs();

    // --- settings and system proxy ---
    void getCurrentClashConfig();
    QCoro::Task<> setSystemProxy();
    QCoro::Task<> clearSystemProxy(bool permanent = true);
    QCoro::Task<> setIsSystemProxy(bool value);
    void checkPort();
    bool changeConfigField(const QString &name, const QVariant &value);
    QCoro::Task<> copySystemProxy();
    // The console commands copySystemProxy puts on the clipboard; `windows` picks cmd syntax.
    static QString systemProxyCommands(const std::optional<ClashConfigEntity> &config, bool windows);

    // --- groups and latency ---
    void getProxies();
    bool changeProxy(const QString &group, const QString &member);
    QCoro::Task<int> delay(const QString &name);
    // At most kMaxConcurrentProbes at a time; delayMapChanged comes at most every kDelayNotifyMs.
    QCoro::Task<> testAllProxies(const QStringList &names);
    static constexpr int kMaxConcurrentProbes = 16;
    static constexpr int kDelayNotifyMs = 100;

    // --- choices kept across restarts ---
    // Puts the kept choices back on the running profile: the listener ports, the mode and each
    // group's member stored for this profile; then lets GLOBAL follow (below).
    void restoreChoices();
    // In global mode, GLOBAL sitting on DIRECT or REJECT (the core's default) is moved to the
    // profile's first group, so traffic goes through the node chosen there; true when moved.
    bool followInGlobal();
    // What GLOBAL follows: the first group of the profile, else its first node.
    static QString globalTarget(const QJsonObject &proxies);
    static QString selectionsKey(const QString &profile);
    static QMap<QString, QString> storedSelections(const QString &profile);
    // The name the subscription at `url` is kept under: the profile already holding it, else
    // `fallback`. Other profiles holding the same subscription are folded into it (removed).
    QString subscriptionName(const QString &url, const QString &fallback);
    // The subscription profile the home screen refreshes: `fallback` when it holds one, else the
    // subscription profile in use (its name without ".yaml"), else `fallback`.
    QString subscriptionProfile(const QString &fallback) const;

    // --- tray ---
    QCoro::Task<> updateTray();
    void onTrayMenuItemClick(const TrayMenuItem &item) override;

    // The traffic tick the 1-second timer runs.
    void trafficTick();

    // --- live views (service/clash_views.cpp) ---
    // The controller's feeds, the traffic of the last minute and the subscription updater; made
    // with the service, they live as long as it does.
    ControllerFeed *controllerFeed();
    TrafficHistory *trafficHistory();
    SubscriptionUpdater *subscriptionUpdater();
    // The controller as a dashboard reaches it: "127.0.0.1:<port>" and the bearer secret.
    QString controllerAddress() const;
    QString controllerSecret() const;
    // The tray's lines for the live views (connections, the subscription update and its progress).
    QList<TrayMenuItem> viewsTrayItems();
    // True when the click was one of those lines.
    bool onViewsTrayClick(const QString &key);

    // Observables.
    double uploadRate() const { return uploadRate_; }
    double downloadRate() const { return downloadRate_; }
    QStringList profileFiles() const { return profileFiles_; }
    QString currentProfile() const { return currentProfile_; }
    QMap<QString, int> delayMap() const { return delayMap_; }
    const std::optional<ClashConfigEntity> &coreConfig() const { return coreConfig_; }
    QJsonObject proxiesData() const { return proxiesData_; }
    bool isSystemProxy() const { return isSystemProxy_; }
    QString testUrl() const { return testUrl_; }

    QString workDirectory() const { return clashDirectory_; }
    bool holdsLock() const;

    // How the process ends (tray "exit", a second copy); tests replace it.
    static void setExitHandler(std::function<void(int)> handler);
    // The application-support directory the work directory lives in; tests point it elsewhere.
    static void setApplicationSupportDirForTesting(const QString &dir);
    // Loads the core from this file instead of looking for it.
    static void setCoreLibraryForTesting(const QString &path);
    static QString coreLibraryForTesting();

    // The profile-name rule: no separators, "..", leading dot, control characters, characters
    // Windows forbids, or reserved device names.
    static bool isSafeProfileName(const QString &name);
    static constexpr qint64 kMaxDownloadBytes = 64LL * 1024 * 1024;

signals:
    void uploadRateChanged();
    void downloadRateChanged();
    void profileFilesChanged();
    void currentProfileChanged();
    void delayMapChanged();
    void coreConfigChanged();
    void proxiesDataChanged();
    void isSystemProxyChanged();
    // A link a second copy of the program was started with.
    void linkReceived(const QString &link);

private:
    // The controller's latency test reports its results here too.
    friend class DelayTester;
    void noteDelay(const QString &name, int value);
    void flushDelayMap();
    QCoro::Task<bool> changeConfig(const QString &candidate, const QString &target, QString *why = nullptr);
    QCoro::Task<bool> activateFrom(const QString &candidate, const QString &target, QString *why = nullptr);
    void setCurrentProfile(const QString &name);
    void rememberSelection(const QString &group, const QString &member);
    void acquireLock(const QString &directory);

    bool coreLoaded_ = false;
    QString clashDirectory_;
    std::unique_ptr<FileLock> lockFile_;
    SingleInstance *instance_ = nullptr;
    QTimer *trafficTimer_ = nullptr;
    double uploadRate_ = 0;
    double downloadRate_ = 0;
    QStringList profileFiles_;
    QString currentProfile_;
    QMap<QString, int> delayMap_;
    bool delayNotifyPending_ = false;
    QString testUrl_;
    std::optional<ClashConfigEntity> coreConfig_;
    QJsonObject proxiesData_;
    bool isSystemProxy_ = false;
    ControllerFeed *feed_ = nullptr;
    TrafficHistory *history_ = nullptr;
    SubscriptionUpdater *updater_ = nullptr;
};

// Listener ports stored by the settings screen (read by init).
extern int httpPort;
extern int socksPort;
extern int mixedPort;

// The result of one download.
struct DownloadResult {
    bool ok = false;
    int status = 0;
    QString error;
    QString notice;                                // on a failure, why in the user's words
    QByteArray body;                               // only for downloads into memory
    QList<QPair<QByteArray, QByteArray>> headers;  // of the final answer
};
// Downloads `url` (http/https only) direct, with "User-Agent: clash", at most
// ClashService::kMaxDownloadBytes. With a `path`, the body goes to that file, which is created
// only once a success status has arrived and removed again if the transfer breaks off. The idle
// limit is `timeoutMs`; the whole download ends at AppSettings::downloadDeadlineMs.
QCoro::Task<DownloadResult> downloadProfile(const QUrl &url, const QString &path, int timeoutMs,
                                            std::function<void(qint64, qint64)> progress = {});
