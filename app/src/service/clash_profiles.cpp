// The profile store: profile files in the work directory, their downloads and activation.
#include "service/subscription_status.h"
#include "service/clash_service.h"

#include "foundation/announcer.h"
#include "foundation/app_settings.h"
#include "foundation/detach.h"
#include "foundation/log.h"
#include "foundation/preferences.h"
#include "foundation/redact.h"
#include "generated_bindings/native_library.h"
#include "http/request.h"
#include "platform/private_files.h"
#include "service/clash_service_parts.h"
#include "translation/clash_translation.h"
#include "translation/fixed_texts.h"

#include <QCoroNetworkReply>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

using namespace clashsvc;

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
    // Fresh per download, and freed from the event loop: the last signal of a reply (an abort's
    // finished) resumes this coroutine inside Qt, and a manager destroyed there frees that reply
    // under it.
    std::unique_ptr<QNetworkAccessManager, void (*)(QNetworkAccessManager *)> manager(
        new QNetworkAccessManager, [](QNetworkAccessManager *m) { m->deleteLater(); });
    QNetworkAccessManager &client = *manager;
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
    auto fail = [&](const QString &why, const QString &notice = {}) {
        if (failed) return;
        failed = true;
        result.error = why;
        result.notice = notice;
        // Aborting here, inside one of the reply's own signals, would finish this coroutine and free
        // its frame (these lambdas, the manager) before the signal returns; the event loop does it.
        QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
    };
    auto drain = [&] {
        if (failed) return;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status == 0 || (status >= 300 && status < 400)) return;  // redirects are followed
        if (status < 200 || status > 299) return;                    // judged when finished
        const QByteArray chunk = reply->readAll();
        written += chunk.size();
        if (written > ClashService::kMaxDownloadBytes) {
            fail(QStringLiteral("profile larger than %1 bytes").arg(ClashService::kMaxDownloadBytes),
                 tr_(QStringLiteral("The profile is larger than 64 MiB and was not downloaded")));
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
        if (declared > ClashService::kMaxDownloadBytes)
            fail(QStringLiteral("profile too large (%1 bytes)").arg(declared),
                 tr_(QStringLiteral("The profile is larger than 64 MiB and was not downloaded")));
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, drain);
    // The idle limit never ends a server that keeps dripping bytes; this ends the whole download.
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, reply, [&] {
        fail(QStringLiteral("download took longer than %1 ms").arg(AppSettings::get().downloadDeadlineMs),
             tr_(QStringLiteral("The profile download took too long and was stopped")));
    });
    deadline.start(AppSettings::get().downloadDeadlineMs);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [&](qint64 received, qint64 total) {
        if (progress) progress(received, total);
        // Progress in steps of 256 KiB, so a large profile does not flood the log.
        if (received - lastLogged < 256 * 1024 && received != total) return;
        lastLogged = received;
        debugLog(QStringLiteral("download progress: %1 / %2").arg(received).arg(total));
    });
    co_await reply;
    deadline.stop();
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
        Announcer::instance().info(fixedtext::profileDownloading());
        const DownloadResult dl = co_await downloadProfile(parsed, temp, 300000);
        if (!dl.ok) {
            QFile::remove(temp);
            Announcer::instance().error(dl.notice.isEmpty() ? fixedtext::profileUpdateFailed() : dl.notice);
        } else {
            Announcer::instance().success(fixedtext::profileUpdated());
            if (dl.status == 200) recordSubscription(name, dl.headers);
            result = dl.status == 200;
            downloaded = true;
        }
    } else {
        debugLog("addProfile: not an http(s) link: " + redactedUrl(url));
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
    } catch (...) { failure = std::current_exception(); }
    startDetached(reload(), "reload");
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

QCoro::Task<bool> ClashService::activateFrom(const QString &candidate, const QString &target) {
    bool result = false;
    std::exception_ptr failure;
    try {
        result = co_await changeConfig(candidate, target);
    } catch (...) { failure = std::current_exception(); }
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
    QString converted = co_await convertConfig(QString::fromUtf8(text), clashDirectory_);
    // The listening addresses are the user's choice, never the profile's.
    if (const QString lan = withUserLan(converted.isEmpty() ? text : converted.toUtf8()); !lan.isEmpty())
        converted = lan;
    QString staged = candidate;
    if (!converted.isEmpty()) {
        if (candidate == target) staged = stagingPath(target);
        if (!writeOrSay(staged, converted.toUtf8())) {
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
    privatefiles::makePrivateFile(target);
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
    if (reply.status == 204) restoreChoices();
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
        if (e.isSymLink() || !e.isFile()) continue;  // a profile is a file of its own, never a way out
        profileFiles_ << path;
        emit profileFilesChanged();
        debugLog("detected: " + path);
    }
}

QString ClashService::subscriptionName(const QString &url, const QString &fallback) {
    Preferences &prefs = Preferences::instance();
    const QString prefix = QStringLiteral("profile_");
    QStringList holders;
    for (const QString &key : prefs.keys()) {
        if (key.startsWith(prefix) && prefs.getString(key) == url) holders << key.mid(prefix.size());
    }
    if (holders.isEmpty()) return fallback;
    // The one in use wins, then the one under today's name, then the first.
    const QString inUse = QFileInfo(currentProfile_).completeBaseName();
    const QString keep = holders.contains(inUse) ? inUse : holders.contains(fallback) ? fallback : holders.first();
    for (const QString &other : holders) {
        if (other == keep) continue;
        prefs.remove(prefix + other);
        prefs.remove(selectionsKey(other + ".yaml"));
        if (isSafeProfileName(other)) QFile::remove(QDir(clashDirectory_).filePath(other + ".yaml"));
        debugLog("folded the duplicate subscription profile " + other + " into " + keep);
    }
    if (holders.size() > 1) getConfigs();
    return keep;
}

QString ClashService::subscriptionProfile(const QString &fallback) const {
    const Preferences &prefs = Preferences::instance();
    if (prefs.contains("profile_" + fallback)) return fallback;
    // Kept under another language's name.
    const QString inUse = QFileInfo(currentProfile_).completeBaseName();
    if (prefs.contains("profile_" + inUse)) return inUse;
    return fallback;
}
