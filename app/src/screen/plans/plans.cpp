#include "screen/plans/plans.h"

#include "foundation/detach.h"
#include "foundation/service_registry.h"
#include "model/app_style.h"
#include "model/app_theme.h"
#include "screen/page/orders.h"
#include "screen/plans/plan.h"
#include "screen/plans/plan_prices.h"
#include "screen/plans/shop_parts.h"
#include "screen/screen_frame.h"
#include "screen/widgets/message_dialog.h"
#include "screen/widgets/screen_style.h"
#include "service/v2board_service.h"
#include "tools/customlaunch.h"
#include "tools/helper.h"
#include "translation/clash_translation.h"
#include "translation/fixed_texts.h"
#include "ui/modal_barrier.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
V2boardService *panel() { return ServiceRegistry::instance().find<V2boardService>(); }

QString plainContent(const PlanEntity &plan) {
    const QString *content = plan.content.ifSet();
    return content ? removeHtmlTags(*content).trimmed() : QString();
}

// Opens the panel's order page through a one-time login; the dialog closes once it is opened.
QCoro::Task<> openOrderPage(QPointer<ModalBarrier> dialog) {
    auto *v2 = panel();
    if (!v2) co_return;
    const std::optional<QString> link = co_await v2->quickUrl(QStringLiteral("order"));
    if (!link) co_return;
    // Arguments of a coroutine are passed as named values: g++ 12 destroys a temporary twice.
    const QUrl address(*link);
    co_await customLaunch(address);
    if (dialog) dialog->finish();
}
}  // namespace

Plans::Plans(bool pushed, QWidget *parent) : QWidget(parent), pushed_(pushed) {
    setObjectName(pushed ? "PlansPage" : "Plans");
    outer_ = new QVBoxLayout(this);
    outer_->setContentsMargins(0, 0, 0, 0);
    outer_->setSpacing(0);
    if (auto *v2 = panel()) {
        connect(v2, &V2boardService::plansListChanged, this, &Plans::rebuild);
        // Redrawn only when what it shows changes, so a refresh does not reset the scrolling.
        connect(v2, &V2boardService::fetchStateChanged, this, [this, v2](const QString &what) {
            if (what == V2boardService::kPlans && v2->plansList().isEmpty()) rebuild();
        });
        connect(v2, &V2boardService::ordersDetailsChanged, this, [this, v2] {
            if (hasPendingOrder(v2->ordersDetails()) != warned_) rebuild();
        });
    }
    connect(&Localization::instance(), &Localization::localeChanged, this, &Plans::rebuild);
    connect(&ThemeController::instance(), &ThemeController::themeChanged, this, &Plans::rebuild);
    rebuild();
}

void Plans::showEvent(QShowEvent *e) {
    QWidget::showEvent(e);
    // Each time the list comes into view the orders are fetched again (the warning uses them).
    auto *v2 = panel();
    if (v2 && v2->isLogin() && v2->fetchState(V2boardService::kOrders) != V2boardService::FetchState::Loading)
        startDetached(v2->getOrdersDetails(), QStringLiteral("getOrdersDetails"));
}

bool Plans::hasPendingOrder(const QList<OrderDetailEntity> &orders) {
    for (const OrderDetailEntity &o : orders) {
        const qint64 *status = o.status.ifSet();
        if (status && (*status == 0 || *status == 1)) return true;
    }
    return false;
}

QWidget *Plans::buildPriceWidget(const PlanEntity &plan, QWidget *parent) {
    auto *label = new QLabel(planPriceLabel(plan), parent);
    label->setObjectName("priceLabel");
    shop::styleBody(label);
    label->setMinimumWidth(40);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return label;
}

ModalBarrier *Plans::_showDialog() {
    QWidget *bodyHost = nullptr;
    QWidget *card = screens::dialogCard(fixedtext::unpaidOrder(), &bodyHost);
    auto *bodyLayout = new QVBoxLayout(bodyHost);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    auto *text = new QLabel(fixedtext::unpaidOrderPending(), bodyHost);
    text->setObjectName("screenDialogBody");
    text->setWordWrap(true);
    bodyLayout->addWidget(text);
    auto *barrier = new ModalBarrier(modalHost(), card, /*dismissible=*/true);
    barrier->setObjectName("pendingOrderDialog");
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    auto *back = new QPushButton(fixedtext::back(), card);
    back->setObjectName("pendingBack");
    auto *site = new QPushButton(fixedtext::openSite(), card);
    site->setObjectName("pendingOpenSite");
    for (QPushButton *b : {back, site}) {
        b->setAutoDefault(false);
        b->setCursor(Qt::PointingHandCursor);
        row->addWidget(b);
    }
    connect(back, &QPushButton::clicked, barrier, &ModalBarrier::finish);
    QPointer<ModalBarrier> guard(barrier);
    connect(site, &QPushButton::clicked, barrier,
            [guard] { startDetached(openOrderPage(guard), QStringLiteral("openOrderPage")); });
    static_cast<QVBoxLayout *>(card->layout())->addLayout(row);
    barrier->open();
    site->setFocus();
    return barrier;
}

void Plans::subscribe(const PlanEntity &plan) {
    auto *v2 = panel();
    // The orders as they are now, not as they were when the list was drawn.
    if (v2 && hasPendingOrder(v2->ordersDetails())) {
        _showDialog();
        return;
    }
    ScreenFrame::push(new Plan(plan));
}

void Plans::rebuild() {
    QVBoxLayout *col = shop::freshBody(this, outer_, body_, "plansBody");
    shown_.clear();
    const ThemeData &t = ThemeController::instance().current();
    if (pushed_) { col->addWidget(shop::topBar(this, QStringLiteral("Purchase Subscription"))); }
    QWidget *inner = nullptr;
    QVBoxLayout *list = shop::scrollBody(body_, col, &inner);
    if (!pushed_) {
        auto *title = new QLabel(tr_(QStringLiteral("Purchase Subscription")), inner);
        title->setObjectName("screenTitle");
        QFont tf = t.primaryDisplaySmall.font(t.fontFamily);
        tf.setPixelSize(22);
        title->setFont(tf);
        title->setStyleSheet(sheets::planTitle());
        list->addWidget(title);
    }
    auto *v2 = panel();
    const QList<PlanEntity> plans = v2 ? v2->plansList() : QList<PlanEntity>{};
    if (plans.isEmpty()) {
        list->addStretch(1);
        if (v2 && v2->fetchState(V2boardService::kPlans) == V2boardService::FetchState::Loading) {
            list->addWidget(shop::loadingLabel(inner, "plansLoading"));
        } else {
            auto *retry = shop::textButton(fixedtext::tapToRetry(), inner, "plansRetry");
            connect(retry, &QPushButton::clicked, this, [] {
                if (auto *service = panel()) startDetached(service->getPlansList(), QStringLiteral("getPlansList"));
            });
            list->addWidget(retry, 0, Qt::AlignHCenter);
        }
        list->addStretch(1);
        return;
    }
    warned_ = v2 && hasPendingOrder(v2->ordersDetails());
    if (warned_) {
        auto *warn = shop::card(inner);
        warn->setObjectName("pendingOrderWarning");
        auto *row = new QHBoxLayout(warn);
        row->setContentsMargins(16, 12, 12, 12);
        row->setSpacing(12);
        auto *icon = new QLabel(warn);
        icon->setPixmap(screens::svgPixmap("assets/icons/warning.svg", 24, QColor::fromRgba(screens::colors::kWarn),
                                           devicePixelRatioF()));
        row->addWidget(icon);
        auto *texts = new QVBoxLayout;
        auto *title = new QLabel(fixedtext::unpaidOrderShort(), warn);
        shop::styleTitle(title);
        auto *sub = new QLabel(fixedtext::unpaidOrderPending(), warn);
        sub->setWordWrap(true);
        shop::styleBody(sub, true);
        texts->addWidget(title);
        texts->addWidget(sub);
        row->addLayout(texts, 1);
        auto *view = shop::textButton(fixedtext::view(), warn, "pendingOrderView");
        connect(view, &QPushButton::clicked, this, [] { ScreenFrame::push(new Orders); });
        row->addWidget(view);
        list->addWidget(warn);
    }
    for (const PlanEntity &plan : plans) {
        const QString name = plan.name.isSet() ? plan.name.value() : QString();
        auto *card = shop::card(inner);
        card->setObjectName(QStringLiteral("plan:%1").arg(plan.id.isSet() ? plan.id.value() : -1));
        auto *c = new QVBoxLayout(card);
        c->setContentsMargins(20, 14, 16, 10);
        c->setSpacing(8);
        auto *content = new QLabel(plainContent(plan), card);
        content->setObjectName("planContent");
        content->setWordWrap(true);
        shop::styleTitle(content);
        c->addWidget(content);
        auto *row = new QHBoxLayout;
        row->setSpacing(10);
        auto *nameLabel = new QLabel(card);
        nameLabel->setObjectName("planName");
        QFont nf = t.primaryTitleLarge.font(t.fontFamily);
        nf.setPixelSize(16);
        nf.setWeight(QFont::DemiBold);
        nameLabel->setFont(nf);
        nameLabel->setStyleSheet(sheets::text(t.primary));
        nameLabel->setText(QFontMetrics(nf).elidedText(name, Qt::ElideRight, 220));
        nameLabel->setToolTip(name);
        row->addWidget(nameLabel);
        row->addWidget(buildPriceWidget(plan, card), 1);
        if (!offeredPrices(plan).isEmpty()) {
            auto *buy = shop::textButton(fixedtext::subscribeNow(), card, "subscribeButton");
            connect(buy, &QPushButton::clicked, this, [this, plan] { subscribe(plan); });
            row->addWidget(buy);
        }
        c->addLayout(row);
        list->addWidget(card);
        shown_ << name;
    }
    list->addStretch(1);
}
