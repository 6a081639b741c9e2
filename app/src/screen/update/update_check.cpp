#include "screen/update/update_check.h"

#include "foundation/app_settings.h"
#include "foundation/log.h"
#include "foundation/preferences.h"
#include "screen/update/update_alert.h"
#include "tools/customlaunch.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>

UpdateCheck::UpdateCheck(QWidget *dialogParent, QObject *parent)
    : QObject(parent),
      dialogParent_(dialogParent),
      feedUrl_(AppSettings::get().updateFeedUrl),
      currentVersion_(QCoreApplication::applicationVersion()) {}

UpdateAlert *UpdateCheck::alert() const { return alert_.data(); }

bool UpdateCheck::shouldAlert(const AppcastItem &item, const QDateTime &now) const {
    return appcast::shouldAlert(item, currentVersion_, now);
}

QCoro::Task<> UpdateCheck::check() {
    QPointer<UpdateCheck> self(this);
    if (!feedUrl_.isValid() || feedUrl_.isEmpty() || alert_) {
        emit finished(false);
        co_return;
    }
    QNetworkAccessManager nam;
    QNetworkRequest req(feedUrl_);
    req.setTransferTimeout(15000);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply *reply = nam.get(req);
    co_await qCoro(reply).waitForFinished();
    reply->deleteLater();
    if (!self) co_return;
    if (reply->error() != QNetworkReply::NoError) {
        debugLog("appcast fetch failed: " + reply->errorString());
        emit finished(false);
        co_return;
    }
    const auto best = appcast::newestFor(appcast::parse(reply->read(4 * 1024 * 1024)), appcast::currentOs());
    if (!best || !shouldAlert(*best, QDateTime::currentDateTimeUtc())) {
        emit finished(false);
        co_return;
    }
    Preferences::instance().setString(kUpgradeLastAlert, QString::number(QDateTime::currentSecsSinceEpoch()));
    auto *alert = new UpdateAlert(*best, QCoreApplication::applicationName(), currentVersion_, dialogParent_);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert_ = alert;
    const AppcastItem item = *best;
    connect(alert, &UpdateAlert::chosen, this, [item](UpdateAlert::Choice c) {
        if (c == UpdateAlert::Ignore) Preferences::instance().setString(kUpgradeIgnoredVersion, item.version);
        if (c == UpdateAlert::UpdateNow) {
            auto launched = [](QUrl u) -> QCoro::Task<> { co_await customLaunch(u); }(item.fileUrl);
            Q_UNUSED(launched);
        }
    });
    alert->open();
    emit alertShown(alert);
    emit finished(true);
}
