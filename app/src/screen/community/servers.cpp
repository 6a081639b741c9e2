#include "screen/community/servers.h"

#include "foundation/detach.h"
#include "foundation/service_registry.h"
#include "screen/community/community_support.h"
#include "screen/widgets/screen_style.h"
#include "service/v2board_service.h"
#include "translation/fixed_texts.h"
#include "ui/navigator.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

Servers::Servers(QWidget *parent) : PageScaffold("Access Point Status", "Servers", parent) {
    v2_ = ServiceRegistry::instance().find<V2boardService>();
    if (v2_) {
        connect(v2_, &V2boardService::serversStatusChanged, this, &PageScaffold::rebuild);
        connect(v2_, &V2boardService::fetchStateChanged, this, [this](const QString &what) {
            if (what == V2boardService::kServers) rebuild();
        });
    }
    rebuild();
}

void Servers::buildBody(QVBoxLayout *col) {
    col->setContentsMargins(0, 6, 0, 6);
    col->setSpacing(0);
    using State = V2boardService::FetchState;
    const State state = v2_ ? v2_->fetchState(V2boardService::kServers) : State::Failed;
    const auto retry = [this] {
        if (v2_) startDetached(v2_->getServersStatus(), QStringLiteral("getServersStatus"));
    };
    // Only a list the panel has just given counts: before it, or after a failure, old servers
    // are not shown as online, and no plan is not claimed.
    if (state == State::Loading) {
        addLoading(col, fixedtext::loadingServers());
        return;
    }
    if (state == State::NotLoaded) {
        addRetry(col, fixedtext::serversNotLoaded(), fixedtext::reload(), "retryServers", retry);
        return;
    }
    if (state == State::Failed) {
        addRetry(col, fixedtext::serversLoadFailed(), fixedtext::retry(), "retryServers", retry);
        return;
    }
    const QList<ServerEntity> servers = v2_->serversStatus();
    if (servers.isEmpty()) {
        col->addStretch(1);
        auto *buy = textButton(buyText(), "buyButton", body());
        connect(buy, &QPushButton::clicked, this, [] { Navigator::instance().pushNamed(QStringLiteral("PlansPage")); });
        col->addWidget(buy, 0, Qt::AlignHCenter);
        col->addStretch(1);
        return;
    }
    const qreal dpr = devicePixelRatioF();
    for (const ServerEntity &s : servers) {
        auto *wrap = new QWidget(body());
        auto *wl = new QHBoxLayout(wrap);
        wl->setContentsMargins(10, 2, 10, 2);
        QWidget *panel = card(wrap);
        panel->setObjectName("serverRow");
        auto *r = new QHBoxLayout(panel);
        r->setContentsMargins(5 + 11, 5 + 8, 5 + 11, 5 + 8);
        auto *name = label(s.name.isSet() ? s.name.value() : QString(), panel);
        name->setObjectName("serverName");
        r->addWidget(name, 1);
        const bool online = s.isOnline.isSet() && s.isOnline.value() == 1;
        auto *mark = new QLabel(panel);
        mark->setObjectName(online ? "online" : "offline");
        mark->setToolTip(online ? fixedtext::online() : fixedtext::offline());
        mark->setPixmap(community::icon(online ? "online" : "offline", 22,
                                        QColor::fromRgba(online ? screens::colors::kGood : screens::colors::kOffline),
                                        dpr));
        r->addWidget(mark);
        wl->addWidget(panel);
        col->addWidget(wrap);
    }
    col->addStretch(1);
}
