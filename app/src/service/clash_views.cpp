// ClashService's part for the live views: it owns the controller feed client, the traffic of the
// last minute and the subscription updater, and adds their lines to the tray.
#include "foundation/announcer.h"
#include "foundation/app_settings.h"
#include "foundation/detach.h"
#include "generated_bindings/native_library.h"
#include "service/clash_service.h"
#include "service/controller_feed.h"
#include "service/subscription_status.h"
#include "service/traffic_history.h"
#include "translation/clash_translation.h"

ControllerFeed *ClashService::controllerFeed() {
    if (!feed_) feed_ = new ControllerFeed(this);
    return feed_;
}

TrafficHistory *ClashService::trafficHistory() {
    if (!history_) history_ = new TrafficHistory(this);
    return history_;
}

SubscriptionUpdater *ClashService::subscriptionUpdater() {
    if (!updater_) {
        updater_ = new SubscriptionUpdater(this);
        // The tray line follows the update and its progress; a rebuild costs a few items.
        connect(updater_, &SubscriptionUpdater::stateChanged, this,
                [this] { startDetached(updateTray(), "updateTray"); });
    }
    return updater_;
}

QString ClashService::controllerAddress() const {
    return QStringLiteral("127.0.0.1:%1").arg(AppSettings::get().controllerPort);
}

QString ClashService::controllerSecret() const {
    return clashFFI().isLoaded() ? QString::fromUtf8(clashFFI().get_controller_secret()) : QString();
}

QList<TrayMenuItem> ClashService::viewsTrayItems() {
    QList<TrayMenuItem> items;
    items << TrayMenuItem::action(QStringLiteral("connections"), QStringLiteral("Connections"));
    SubscriptionUpdater *u = subscriptionUpdater();
    if (u->busy()) {
        const QString done =
            u->expected() > 0 ? QString::number(u->received() * 100 / u->expected()) + "%" : QStringLiteral("…");
        items << TrayMenuItem::dataLine(trParams("Updating subscription", {{"progress", done}}));
    } else if (!u->profileName().isEmpty()) {
        items << TrayMenuItem::action(QStringLiteral("update_subscription"), QStringLiteral("Update subscription"));
    }
    items << TrayMenuItem::separator();
    return items;
}

bool ClashService::onViewsTrayClick(const QString &key) {
    if (key == QLatin1String("connections")) {
        Announcer::instance().window(WindowRequest::Show);
        Announcer::instance().route(RouteKind::PopToOrPush, QStringLiteral("Connections"));
        return true;
    }
    if (key == QLatin1String("update_subscription")) {
        startDetached(subscriptionUpdater()->updateNow(), "updateSubscription");
        return true;
    }
    return false;
}
