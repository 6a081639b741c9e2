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

namespace {

// A failed download in the user's words: what kind of failure, never the address (it carries the
// subscription's token).
QString failureReason(QNetworkReply::NetworkError error, int status) {
    if (error == QNetworkReply::TooManyRedirectsError || error == QNetworkReply::InsecureRedirectError)
        return tr_(QStringLiteral("The server redirected too many times"));
    if (status >= 300)
        return trParams(QStringLiteral("The server answered with HTTP @status"), {{"status", QString::number(status)}});
    switch (error) {
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:  // the idle limit aborts the reply
        return tr_(QStringLiteral("The server took too long to answer"));
    case QNetworkReply::SslHandshakeFailedError:
        return tr_(QStringLiteral("The secure connection to the server failed"));
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ProtocolFailure: return tr_(QStringLiteral("The download broke off"));
    default: return tr_(QStringLiteral("The server could not be reached"));
    }
}

}  // namespace

QCoro::Task<DownloadResult> downloadProfile(const QUrl &url, const QString &path, int timeoutMs,
                                            std::function<void(qint64, qint64)> progress) {
    DownloadResult result;
    if (!isDownloadUrl(url)) {
        result.error = QStringLiteral("only http and https links are downloaded");
        result.notice = fixedtext::invalidSubscriptionLink();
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
                fail("cannot write " + path, tr_(QStringLiteral("The profile could not be saved")));
                return;
            }
        }
        if (file->write(chunk) != chunk.size())
            fail("cannot write " + path, tr_(QStringLiteral("The profile could not be saved")));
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
    if (!failed && (reply->error() != QNetworkReply::NoError || result.status < 200 || result.status > 299)) {
        failed = true;
        // Qt's words quote the whole address, token and all.
        result.error = reply->error() != QNetworkReply::NoError ? redactedUrl(reply->errorString())
                                                                : QStringLiteral("status %1").arg(result.status);
        result.notice = failureReason(reply->error(), result.status);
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
            result.notice = tr_(QStringLiteral("The profile could not be saved"));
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

void tellFailure(const QString &why) {
    Announcer::instance().error(trParams(QStringLiteral("Profile update failed"), {{"why", why}}));
}

}  // namespace

// A download or a profile that fails changes nothing: no file, address or status is kept, and the
// profile in use stays in use.
QCoro::Task<bool> ClashService::addProfile(const QString &name, const QString &url) {
    if (!isSafeProfileName(name)) {
        Announcer::instance().error(tr_(QStringLiteral("Cannot use this special name")));
        debugLog("addProfile: refused profile name " + name);
        co_return false;
    }
    const QString target = QDir(clashDirectory_).filePath(name + ".yaml");
    const QString temp = stagingPath(target);
    const QUrl parsed(url, QUrl::StrictMode);
    if (!isDownloadUrl(parsed)) {
        debugLog("addProfile: not an http(s) link: " + redactedUrl(url));
        tellFailure(fixedtext::invalidSubscriptionLink());
        co_return false;
    }
    Announcer::instance().info(fixedtext::profileDownloading());
    const DownloadResult dl = co_await downloadProfile(parsed, temp, 300000);
    if (!dl.ok || dl.status != 200) {
        QFile::remove(temp);
        tellFailure(dl.ok ? tr_(QStringLiteral("The panel sent no profile")) : dl.notice);
        co_return false;
    }
    QString why;
    bool accepted = false;
    try {
        accepted = co_await activateFrom(temp, target, &why);
    } catch (const std::exception &e) {
        // The caller only learns whether the download worked; the controller failure is logged.
        debugLog(QStringLiteral("addProfile: activation failed: ") + e.what());
        why = tr_(QStringLiteral("The proxy core did not load the profile"));
    }
    if (!accepted) {
        tellFailure(why);
        co_return true;
    }
    recordSubscription(name, dl.headers);
    Preferences::instance().setString("profile_" + name, url);
    Announcer::instance().success(fixedtext::profileUpdated());
    co_return true;
}

QCoro::Task<bool> ClashService::updateSubscription(const QString &name, std::function<void(qint64, qint64)> progress) {
    if (!isSafeProfileName(name)) {
        Announcer::instance().error(tr_(QStringLiteral("Cannot use this special name")));
        co_return false;
    }
    const QString target = QDir(clashDirectory_).filePath(name + ".yaml");
    const QString temp = stagingPath(target);
    const QString url = Preferences::instance().getString("profile_" + name);
    if (url.isEmpty()) {
        debugLog("no subscription stored for " + name);
        throw ProfileDownloadError(tr_("No subscription to update").toStdString());
    }
    const DownloadResult dl = co_await downloadProfile(QUrl(url, QUrl::StrictMode), temp, 30000, std::move(progress));
    if (!dl.ok) {
        QFile::remove(temp);
        throw ProfileDownloadError(dl.notice.toStdString());
    }
    if (dl.status != 200) {
        QFile::remove(temp);
        co_return false;
    }
    QString why;
    if (!co_await activateFrom(temp, target, &why)) throw ProfileDownloadError(why.toStdString());
    recordSubscription(name, dl.headers);
    Preferences::instance().setString("profile_" + name, url);
    co_return true;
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

QCoro::Task<bool> ClashService::activateFrom(const QString &candidate, const QString &target, QString *why) {
    bool result = false;
    std::exception_ptr failure;
    try {
        result = co_await changeConfig(candidate, target, why);
    } catch (...) { failure = std::current_exception(); }
    QFile::remove(candidate);  // gone when it was accepted (renamed) or refused
    startDetached(reload(), "reload");
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

// Validates `candidate` (converted first) and makes it the profile at `target`. The profile at
// `target` is replaced only once the core has validated the new one, and put back if the core
// then refuses to load it. False with `why` in the user's words.
QCoro::Task<bool> ClashService::changeConfig(const QString &candidate, const QString &target, QString *why) {
    auto refuse = [why](const QString &reason) {
        if (why) *why = reason;
        return false;
    };
    bool readOk = false;
    const QByteArray text = readCapped(candidate, &readOk);
    if (!readOk) {
        debugLog("cannot read profile " + candidate);
        co_return refuse(tr_(QStringLiteral("The profile could not be read")));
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
            co_return refuse(tr_(QStringLiteral("The profile could not be saved")));
        }
    }
    if (clashFFI().is_config_valid(staged) != 0) {
        debugLog("profile refused by the core: " + staged + " " + QString::fromUtf8(clashFFI().get_last_error()));
        if (staged != target) QFile::remove(staged);
        // A refused profile is not kept, whether it came as a download or was already here: left in
        // place it would stay listed, and as the stored profile it would be loaded at the next start.
        if (candidate == target) QFile::remove(target);
        co_return refuse(tr_(QStringLiteral("The profile is not a valid Clash profile")));
    }
    const QString backup = target + ".bak";
    bool swapped = false;
    if (staged != target) {
        QFile::remove(backup);
        if (QFile::exists(target) && !QFile::rename(target, backup)) {
            QFile::remove(staged);
            co_return refuse(tr_(QStringLiteral("The profile could not be saved")));
        }
        if (!QFile::rename(staged, target)) {
            QFile::rename(backup, target);
            QFile::remove(staged);
            co_return refuse(tr_(QStringLiteral("The profile could not be saved")));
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
    if (reply.status != 204) co_return refuse(tr_(QStringLiteral("The proxy core did not load the profile")));
    restoreChoices();
    co_return true;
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
