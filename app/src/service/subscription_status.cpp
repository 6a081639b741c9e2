#include "service/subscription_status.h"

#include "foundation/announcer.h"
#include "foundation/detach.h"
#include "foundation/log.h"
#include "foundation/preferences.h"
#include "service/clash_service.h"
#include "translation/clash_translation.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

std::optional<SubscriptionUsage> parseSubscriptionUserinfo(const QByteArray &value) {
    SubscriptionUsage u;
    bool any = false;
    for (const QByteArray &part : value.split(';')) {
        const qsizetype eq = part.indexOf('=');
        if (eq < 0) continue;
        const QByteArray key = part.left(eq).trimmed().toLower();
        const QByteArray text = part.mid(eq + 1).trimmed();
        bool ok = false;
        // Some panels write the counts as decimals ("1.073741824E9"); whole bytes are meant.
        const double d = text.toDouble(&ok);
        const bool number = ok && d >= 0 && d < 9.2e18;
        const qint64 n = number ? static_cast<qint64>(d) : 0;
        if (key == "upload" && number) u.upload = n, any = true;
        else if (key == "download" && number) u.download = n, any = true;
        else if (key == "total" && number) u.total = n, any = true;
        else if (key == "expire") {
            any = true;
            if (number && n > 0) u.expire = QDateTime::fromSecsSinceEpoch(n, Qt::UTC);
        }
    }
    if (!any) return std::nullopt;
    return u;
}

std::optional<double> parseProfileUpdateInterval(const QByteArray &value) {
    bool ok = false;
    const double h = value.trimmed().toDouble(&ok);
    if (!ok || !(h > 0) || h > 24 * 365) return std::nullopt;
    return h;
}

QDateTime SubscriptionStatus::nextUpdate() const {
    if (!lastUpdate.isValid() && !lastFailure.isValid()) return QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
    const qint64 every = qMax<qint64>(60, qint64(intervalHours * 3600));
    QDateTime due = lastUpdate.isValid() ? lastUpdate.addSecs(every) : QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
    if (lastFailure.isValid() && (!lastUpdate.isValid() || lastFailure > lastUpdate)) {
        const QDateTime retry = lastFailure.addSecs(qMin(every, kRetryAfterFailureSecs));
        if (retry > due) due = retry;
    }
    return due;
}

void SubscriptionStatus::takeHeaders(const QList<QPair<QByteArray, QByteArray>> &headers, const QDateTime &now) {
    usage.reset();
    intervalHours = kDefaultIntervalHours;
    for (const auto &[name, value] : headers) {
        const QByteArray key = name.toLower();
        if (key == "subscription-userinfo") usage = parseSubscriptionUserinfo(value);
        else if (key == "profile-update-interval")
            intervalHours = parseProfileUpdateInterval(value).value_or(kDefaultIntervalHours);
    }
    lastUpdate = now;
    lastError.clear();
}

QByteArray SubscriptionStatus::toJson() const {
    QJsonObject o{{"interval", intervalHours}};
    if (lastUpdate.isValid()) o.insert("lastUpdate", lastUpdate.toMSecsSinceEpoch());
    if (lastFailure.isValid()) o.insert("lastFailure", lastFailure.toMSecsSinceEpoch());
    if (!lastError.isEmpty()) o.insert("lastError", lastError);
    if (usage) {
        QJsonObject u{{"upload", usage->upload}, {"download", usage->download}, {"total", usage->total}};
        if (usage->expire) u.insert("expire", usage->expire->toSecsSinceEpoch());
        o.insert("usage", u);
    }
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

SubscriptionStatus SubscriptionStatus::fromJson(const QByteArray &json) {
    SubscriptionStatus s;
    const QJsonObject o = QJsonDocument::fromJson(json).object();
    if (o.value("interval").toDouble() > 0) s.intervalHours = o.value("interval").toDouble();
    if (o.contains("lastUpdate"))
        s.lastUpdate = QDateTime::fromMSecsSinceEpoch(o.value("lastUpdate").toInteger(), Qt::UTC);
    if (o.contains("lastFailure"))
        s.lastFailure = QDateTime::fromMSecsSinceEpoch(o.value("lastFailure").toInteger(), Qt::UTC);
    s.lastError = o.value("lastError").toString();
    if (o.value("usage").isObject()) {
        const QJsonObject u = o.value("usage").toObject();
        SubscriptionUsage usage{
            u.value("upload").toInteger(), u.value("download").toInteger(), u.value("total").toInteger(), {}};
        if (u.contains("expire")) usage.expire = QDateTime::fromSecsSinceEpoch(u.value("expire").toInteger(), Qt::UTC);
        s.usage = usage;
    }
    return s;
}

SubscriptionStatus SubscriptionStatus::load(const QString &profileName) {
    return fromJson(Preferences::instance().getString("subscription_status_" + profileName).toUtf8());
}

void SubscriptionStatus::save(const QString &profileName) const {
    Preferences::instance().setString("subscription_status_" + profileName, QString::fromUtf8(toJson()));
}

void recordSubscription(const QString &profileName, const QList<QPair<QByteArray, QByteArray>> &headers) {
    SubscriptionStatus s = SubscriptionStatus::load(profileName);
    s.takeHeaders(headers, SubscriptionUpdater::now());
    s.save(profileName);
}

namespace {
std::optional<QDateTime> &testClock() {
    static std::optional<QDateTime> c;
    return c;
}
}  // namespace

QDateTime SubscriptionUpdater::now() { return testClock() ? *testClock() : QDateTime::currentDateTimeUtc(); }
void SubscriptionUpdater::setClockForTesting(std::optional<QDateTime> now) { testClock() = std::move(now); }

SubscriptionUpdater::SubscriptionUpdater(ClashService *clash) : QObject(clash), clash_(clash) {
    check_ = new QTimer(this);
    check_->setInterval(60 * 1000);
    connect(check_, &QTimer::timeout, this, &SubscriptionUpdater::checkDue);
    check_->start();
    connect(clash, &ClashService::currentProfileChanged, this, &SubscriptionUpdater::stateChanged);
}

void SubscriptionUpdater::setCheckInterval(int ms) { check_->setInterval(ms); }

QString SubscriptionUpdater::profileName() const {
    if (!clash_) return {};
    const QString file = clash_->currentProfile();
    const QString name = file.endsWith(QLatin1String(".yaml")) ? file.chopped(5) : file;
    return Preferences::instance().getString("profile_" + name).isEmpty() ? QString() : name;
}

SubscriptionStatus SubscriptionUpdater::status() const {
    const QString name = profileName();
    return name.isEmpty() ? SubscriptionStatus() : SubscriptionStatus::load(name);
}

void SubscriptionUpdater::checkDue() {
    if (running_ > 0) return;
    const QString name = profileName();
    if (name.isEmpty()) return;
    if (SubscriptionStatus::load(name).nextUpdate() > now()) return;
    debugLog("subscription " + name + " is due for its update");
    startDetached(updateNow(), QStringLiteral("updateSubscription"));
}

QCoro::Task<bool> SubscriptionUpdater::updateNow() {
    if (running_ > 0) co_return false;
    const QString name = profileName();
    if (name.isEmpty() || !clash_) {
        Announcer::instance().error(tr_("No subscription to update"));
        co_return false;
    }
    co_return co_await update(name, true);
}

QCoro::Task<bool> SubscriptionUpdater::refresh(QString name) {
    if (Preferences::instance().getString("profile_" + name).isEmpty()) co_return false;
    co_return co_await update(name, false);
}

QCoro::Task<bool> SubscriptionUpdater::update(QString name, bool tellSuccess) {
    QPointer<SubscriptionUpdater> self(this);
    if (!clash_) co_return false;
    ++running_;
    received_ = 0;
    expected_ = -1;
    emit stateChanged();
    bool ok = false;
    QString why;
    try {
        // Named, not a temporary inside the co_await: GCC destroys such temporaries twice.
        std::function<void(qint64, qint64)> progress = [self](qint64 got, qint64 total) {
            if (!self) return;
            self->received_ = got;
            self->expected_ = total;
            emit self->stateChanged();
        };
        ok = co_await clash_->updateSubscription(name, std::move(progress));
        if (!ok) why = tr_("The panel sent no profile");
    } catch (const std::exception &e) { why = QString::fromUtf8(e.what()); }
    if (!self) co_return ok;
    // A good download stored its headers already (ClashService takes them with the file).
    if (!ok) {
        SubscriptionStatus s = SubscriptionStatus::load(name);
        s.lastFailure = now();
        s.lastError = why;
        s.save(name);
        Announcer::instance().error(trParams("Subscription update failed", {{"why", why}}));
    } else if (tellSuccess) {
        Announcer::instance().success(tr_("Subscription updated"));
    }
    --running_;
    emit stateChanged();
    co_return ok;
}
