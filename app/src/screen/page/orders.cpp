#include "screen/page/orders.h"

#include "foundation/detach.h"
#include "foundation/service_registry.h"
#include "model/app_theme.h"
#include "screen/plans/plan_prices.h"
#include "screen/plans/plans.h"
#include "screen/plans/shop_parts.h"
#include "screen/screen_frame.h"
#include "screen/widgets/message_dialog.h"
#include "service/v2board_service.h"
#include "tools/customlaunch.h"
#include "translation/clash_translation.h"
#include "translation/fixed_texts.h"
#include "ui/overlay.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
V2boardService *panel() { return ServiceRegistry::instance().find<V2boardService>(); }

QCoro::Task<> openOrderPage() {
    auto *v2 = panel();
    if (!v2) co_return;
    const std::optional<QString> link = co_await v2->quickUrl(QStringLiteral("order"));
    if (!link) co_return;
    // Arguments of a coroutine are passed as named values: g++ 12 destroys a temporary twice.
    const QUrl address(*link);
    co_await customLaunch(address);
}

QCoro::Task<> cancel(QString tradeNo) {
    auto *v2 = panel();
    if (!v2) co_return;
    if (co_await v2->cancelOrder(tradeNo)) Overlay::instance().showSuccess(fixedtext::orderCancelled());
}
}  // namespace

Orders::Orders(QWidget *parent) : QWidget(parent) {
    setObjectName("Orders");
    outer_ = new QVBoxLayout(this);
    outer_->setContentsMargins(0, 0, 0, 0);
    outer_->setSpacing(0);
    if (auto *v2 = panel()) {
        connect(v2, &V2boardService::fetchStateChanged, this, [this, v2](const QString &what) {
            if (what == V2boardService::kOrders && int(v2->fetchState(what)) != shownState_) rebuild();
        });
        connect(v2, &V2boardService::ordersDetailsChanged, this, &Orders::rebuild);
    }
    connect(&Localization::instance(), &Localization::localeChanged, this, &Orders::rebuild);
    connect(&ThemeController::instance(), &ThemeController::themeChanged, this, &Orders::rebuild);
    // Fetch first: the screen shows the fresh list once it is here, never an older one meanwhile.
    if (auto *service = panel()) startDetached(service->getOrdersDetails(), QStringLiteral("getOrdersDetails"));
    if (!body_) rebuild();
}

QString Orders::statusWidget(qint64 status) {
    switch (status) {
    case 0: return fixedtext::toPay();
    case 1: return fixedtext::activating();
    case 2: return fixedtext::cancelled();
    case 3: return fixedtext::completed();
    case 4: return fixedtext::deducted();
    default: return fixedtext::unknown();
    }
}

QString Orders::detailsLine(const OrderDetailEntity &order) {
    QStringList parts;
    if (order.plan.isSet() && order.plan.value().name.isSet()) parts << order.plan.value().name.value();
    if (order.totalAmount.isSet()) parts << centsText(order.totalAmount.value());
    if (order.createdAt.isSet() && order.createdAt.value() > 0)
        parts << QDateTime::fromSecsSinceEpoch(order.createdAt.value()).toLocalTime().toString("yyyy-MM-dd HH:mm");
    return parts.join(QStringLiteral(" · "));
}

QString Orders::shortTradeNo(const QString &tradeNo) {
    return tradeNo.size() > 20 ? tradeNo.left(20) + QStringLiteral("...") : tradeNo;
}

QWidget *Orders::trailingWidget(const OrderDetailEntity &order, QWidget *parent) {
    const qint64 *s = order.status.ifSet();
    const qint64 status = s ? *s : -1;
    const QString text = statusWidget(status);
    if (status == 0 || status == 3) {
        auto *box = new QWidget(parent);
        auto *row = new QHBoxLayout(box);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(4);
        if (status == 0 && order.tradeNo.isSet()) {
            auto *cancelButton = shop::textButton(fixedtext::cancelOrder(), box, "cancelOrder");
            connect(cancelButton, &QPushButton::clicked, this, [no = order.tradeNo.value()] {
                // A cancelled order cannot be paid again: ask first.
                screens::openMessageDialog(
                    "cancelOrderDialog", tr_("Cancel this order?"), shortTradeNo(no),
                    {{tr_("Keep the order"), {}},
                     {fixedtext::cancelOrder(), [no] { startDetached(cancel(no), QStringLiteral("cancelOrder")); }}});
            });
            row->addWidget(cancelButton);
        }
        auto *open = shop::textButton(text, box, "openOrderPage");
        connect(open, &QPushButton::clicked, this,
                [] { startDetached(openOrderPage(), QStringLiteral("openOrderPage")); });
        row->addWidget(open);
        return box;
    }
    auto *label = new QLabel(text, parent);
    label->setObjectName("statusText");
    shop::styleBody(label, true);
    return label;
}

void Orders::rebuild() {
    QVBoxLayout *col = shop::freshBody(this, outer_, body_, "ordersBody");
    col->addWidget(shop::topBar(this, QStringLiteral("My Orders")));
    QWidget *inner = nullptr;
    QVBoxLayout *list = shop::scrollBody(body_, col, &inner);
    auto *v2 = panel();
    using FetchState = V2boardService::FetchState;
    const FetchState state = v2 ? v2->fetchState(V2boardService::kOrders) : FetchState::Failed;
    shownState_ = int(state);
    const QList<OrderDetailEntity> orders = v2 ? v2->ordersDetails() : QList<OrderDetailEntity>{};
    if (state == FetchState::Loading || state == FetchState::NotLoaded) {
        list->addStretch(1);
        list->addWidget(shop::loadingLabel(inner, "ordersLoading"));
        list->addStretch(1);
        return;
    }
    if (state == FetchState::Failed) {
        list->addStretch(1);
        auto *why = new QLabel(fixedtext::ordersLoadFailed(), inner);
        why->setObjectName("ordersFailed");
        why->setAlignment(Qt::AlignCenter);
        shop::styleBody(why, true);
        list->addWidget(why);
        auto *retry = shop::textButton(fixedtext::tapToRetry(), inner, "ordersRetry");
        connect(retry, &QPushButton::clicked, this, [] {
            if (auto *service = panel()) startDetached(service->getOrdersDetails(), QStringLiteral("getOrdersDetails"));
        });
        list->addWidget(retry, 0, Qt::AlignHCenter);
        list->addStretch(1);
        return;
    }
    if (orders.isEmpty()) {
        list->addStretch(1);
        auto *buy = shop::textButton(fixedtext::noOrdersBuyNow(), inner, "ordersEmpty");
        connect(buy, &QPushButton::clicked, this, [] { ScreenFrame::push(new PlansPage); });
        list->addWidget(buy, 0, Qt::AlignHCenter);
        list->addStretch(1);
        return;
    }
    for (const OrderDetailEntity &order : orders) {
        const QString tradeNo = order.tradeNo.isSet() ? order.tradeNo.value() : QString();
        const qint64 *status = order.status.ifSet();
        auto *card = shop::card(inner);
        card->setObjectName(QStringLiteral("order:") + tradeNo);
        auto *row = new QHBoxLayout(card);
        row->setContentsMargins(16, 10, 12, 10);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto *title = new QLabel(shortTradeNo(tradeNo), card);
        title->setObjectName("orderTitle");
        title->setToolTip(tradeNo);
        shop::styleTitle(title);
        auto *subtitle = new QLabel(statusWidget(status ? *status : -1), card);
        subtitle->setObjectName("orderStatus");
        shop::styleBody(subtitle, true);
        auto *details = new QLabel(detailsLine(order), card);
        details->setObjectName("orderDetails");
        shop::styleBody(details, true);
        texts->addWidget(title);
        texts->addWidget(subtitle);
        texts->addWidget(details);
        row->addLayout(texts, 1);
        row->addWidget(trailingWidget(order, card));
        list->addWidget(card);
    }
    list->addStretch(1);
}
