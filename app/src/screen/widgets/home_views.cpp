#include "screen/widgets/home_views.h"

#include "model/app_style.h"

#include "foundation/detach.h"
#include "foundation/service_registry.h"
#include "screen/widgets/traffic_graph.h"
#include "screen/widgets/views_style.h"
#include "service/clash_service.h"
#include "service/connections_model.h"
#include "service/subscription_status.h"
#include "service/v2board_service.h"
#include "translation/clash_translation.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

HomeViews::HomeViews(QWidget *parent) : QWidget(parent) {
    setObjectName("homeViews");
    clash_ = ServiceRegistry::instance().find<ClashService>();
    panel_ = ServiceRegistry::instance().find<V2boardService>();
    const views::ViewsStyle s = views::ViewsStyle::current();
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(s.margin, s.spacing, s.margin, s.spacing);
    col->setSpacing(s.spacing);
    graph_ = new TrafficGraph(clash_ ? clash_->trafficHistory() : nullptr, this);
    col->addWidget(graph_);
    auto *row = new QHBoxLayout;
    auto *text = new QVBoxLayout;
    usage_ = new QLabel(this);
    usage_->setObjectName("subscriptionUsage");
    usage_->setWordWrap(true);
    status_ = new QLabel(this);
    status_->setObjectName("subscriptionStatus");
    status_->setWordWrap(true);
    text->addWidget(usage_);
    text->addWidget(status_);
    row->addLayout(text, 1);
    update_ = new QPushButton(this);
    update_->setObjectName("updateSubscription");
    connect(update_, &QPushButton::clicked, this, [this] {
        if (clash_) startDetached(clash_->subscriptionUpdater()->updateNow(), "updateSubscription");
    });
    row->addWidget(update_);
    col->addLayout(row);
    progress_ = new QProgressBar(this);
    progress_->setObjectName("subscriptionProgress");
    progress_->setTextVisible(false);
    progress_->setMaximumHeight(4);
    progress_->hide();
    col->addWidget(progress_);

    if (clash_) connect(clash_->subscriptionUpdater(), &SubscriptionUpdater::stateChanged, this, &HomeViews::refresh);
    if (panel_) connect(panel_, &V2boardService::isSubscribeValidChanged, this, &HomeViews::refresh);
    // A profile activated from a download is known as a subscription once the core runs it.
    if (clash_) connect(clash_, &ClashService::proxiesDataChanged, this, &HomeViews::refresh);
    connect(&Localization::instance(), &Localization::localeChanged, this, &HomeViews::refresh);
    connect(&ThemeController::instance(), &ThemeController::themeChanged, this, &HomeViews::refresh);
    refresh();
}

std::optional<SubscriptionUsage> HomeViews::shownUsage(const ClashService *clash, const V2boardService *panel) {
    if (clash) {
        const SubscriptionStatus st = const_cast<ClashService *>(clash)->subscriptionUpdater()->status();
        if (st.usage) return st.usage;
    }
    if (panel && panel->subScribe()) {
        const SubScribeEntity &e = *panel->subScribe();
        SubscriptionUsage u{e.u.value(), e.d.value(), e.transferEnable.value(), {}};
        if (e.expiredAt.value() > 0) u.expire = QDateTime::fromSecsSinceEpoch(e.expiredAt.value(), Qt::UTC);
        return u;
    }
    return std::nullopt;
}

QString HomeViews::usageText(const SubscriptionUsage &u) {
    const QString expiry =
        u.expire ? QLocale().toString(u.expire->toLocalTime().date(), QLocale::ShortFormat) : tr_("Never expires");
    return trParams("Subscription usage",
                    {{"used", ConnectionsModel::formatBytes(u.used())},
                     {"left", u.total > 0 ? ConnectionsModel::formatBytes(u.left()) : tr_("Unlimited")},
                     {"expire", expiry}});
}

void HomeViews::refresh() {
    const views::ViewsStyle s = views::ViewsStyle::current();
    setStyleSheet(s.controlsSheet() + sheets::quotaBar(s.quotaTrack, s.quotaBar));
    usage_->setFont(s.body);
    status_->setFont(s.small);
    update_->setText(tr_("Update subscription"));
    SubscriptionUpdater *u = clash_ ? clash_->subscriptionUpdater() : nullptr;
    const auto usage = shownUsage(clash_, panel_);
    usage_->setText(usage ? usageText(*usage) : tr_("No subscription yet"));
    update_->setEnabled(u && !u->busy() && !u->profileName().isEmpty());
    QString status;
    QColor colour = s.mutedText;
    if (u && u->busy()) {
        status = tr_("Updating subscription…");
        progress_->show();
        if (u->expected() > 0) {
            progress_->setRange(0, 1000);
            progress_->setValue(int(u->received() * 1000 / u->expected()));
        } else {
            progress_->setRange(0, 0);
        }
    } else {
        progress_->hide();
        const SubscriptionStatus st = u ? u->status() : SubscriptionStatus();
        if (!st.lastError.isEmpty()) {  // a good update clears it
            status = trParams("Last update failed", {{"why", st.lastError}});
            colour = s.failure;
        } else if (st.lastUpdate.isValid()) {
            status = trParams("Updated at",
                              {{"time", QLocale().toString(st.lastUpdate.toLocalTime(), QLocale::ShortFormat)}});
        }
    }
    status_->setText(status);
    status_->setStyleSheet(sheets::text(colour));
}
