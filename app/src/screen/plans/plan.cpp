#include "screen/plans/plan.h"

#include "foundation/detach.h"
#include "foundation/service_registry.h"
#include "model/app_style.h"
#include "model/app_theme.h"
#include "screen/plans/payment_dialog.h"
#include "screen/plans/plan_prices.h"
#include "screen/plans/shop_parts.h"
#include "screen/widgets/message_dialog.h"
#include "screen/widgets/screen_style.h"
#include "tools/helper.h"
#include "translation/clash_translation.h"
#include "translation/fixed_texts.h"
#include "ui/modal_barrier.h"
#include "ui/overlay.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {
V2boardService *panel() { return ServiceRegistry::instance().find<V2boardService>(); }

QString currencyText() {
    auto *v2 = panel();
    if (!v2) return {};
    // A copy: the record is handed out by value.
    const UserCommConfigEntity config = v2->userCommConfig();
    const QString *c = config.currency.ifSet();
    return c ? *c : QString();
}

QString money(qint64 cents) {
    const QString currency = currencyText();
    return currency.isEmpty() ? centsText(cents) : centsText(cents) + ' ' + currency;
}

QString methodKey(const PaymentMethodEntity &m) {
    const double *id = m.id.ifSet();
    return id ? QString::number(*id) : QString();
}
}  // namespace

Plan::Plan(PlanEntity plan, QWidget *parent) : QWidget(parent), plan_(std::move(plan)) {
    setObjectName("Plan");
    outer_ = new QVBoxLayout(this);
    outer_->setContentsMargins(0, 0, 0, 0);
    outer_->setSpacing(0);
    if (auto *v2 = panel()) {
        connect(v2, &V2boardService::payMethodsChanged, this, &Plan::rebuild);
        connect(v2, &V2boardService::userCommConfigChanged, this, &Plan::rebuild);
        connect(v2, &V2boardService::isOrderingChanged, this, &Plan::refreshConfirm);
        connect(v2, &V2boardService::fetchStateChanged, this, [this, v2](const QString &what) {
            // Only the payment card depends on it, and only while no method list is shown.
            if (what == V2boardService::kPayMethods && v2->payMethods().isEmpty()) rebuild();
        });
    }
    connect(&Localization::instance(), &Localization::localeChanged, this, &Plan::rebuild);
    connect(&ThemeController::instance(), &ThemeController::themeChanged, this, &Plan::rebuild);
    rebuild();
}

bool Plan::confirmEnabled() const {
    auto *v2 = panel();
    return periodChosen_ && methodChosen_ && method_ && plan_.id.isSet() && !purchasing_ && !(v2 && v2->isOrdering());
}

void Plan::refreshConfirm() {
    if (!confirm_) return;
    const bool on = confirmEnabled();
    confirm_->setEnabled(on);
    confirm_->setStyleSheet(sheets::shopConfirm(on));
    if (auto *summary = body_->findChild<QLabel *>("orderSummary")) {
        const std::optional<qint64> price = offeredPrice(plan_, period_);
        if (!price) {
            summary->setText(fixedtext::choosePeriod());
        } else {
            auto *v2 = panel();
            const qint64 *balance = v2 ? v2->userInfo().balance.ifSet() : nullptr;
            const OrderSummary s = summarizeOrder(*price, coupon_, balance ? *balance : 0, method_);
            QStringList lines{fixedtext::priceLine().arg(money(s.price))};
            if (s.discount) lines << fixedtext::discountLine().arg(money(s.discount));
            if (s.balance) lines << fixedtext::balanceLine().arg(money(s.balance));
            if (s.handling) lines << fixedtext::handlingLine().arg(money(s.handling));
            lines << fixedtext::totalLine().arg(money(s.total));
            summary->setText(lines.join('\n'));
        }
    }
}

void Plan::choosePeriod(const QString &key) {
    periodChosen_ = true;
    period_ = key;
    refreshConfirm();
    // An accepted coupon may be limited to some periods: ask again for the new one.
    if (coupon_) startDetached(checkCouponNow(), QStringLiteral("checkCoupon"));
}

void Plan::chooseMethod(const PaymentMethodEntity &method) {
    methodChosen_ = true;
    method_ = method;
    refreshConfirm();
}

QWidget *Plan::buildPriceOptions(QWidget *parent) {
    auto *card = shop::card(parent);
    card->setObjectName("periodCard");
    auto *col = new QVBoxLayout(card);
    col->setContentsMargins(16, 8, 16, 8);
    const QList<PeriodPrice> prices = offeredPrices(plan_);
    if (prices.isEmpty()) {
        auto *none = new QLabel(kNothingForSale, card);
        none->setObjectName("nothingForSale");
        shop::styleBody(none);
        col->addWidget(none);
        return card;
    }
    auto *group = new QButtonGroup(card);
    for (const PeriodPrice &p : prices) {
        auto *row = new QHBoxLayout;
        auto *radio = new QRadioButton(tr_(p.key), card);
        radio->setObjectName(QStringLiteral("period:") + p.key);
        radio->setCursor(Qt::PointingHandCursor);
        radio->setChecked(p.key == period_);
        // The chosen period's radio is filled in orange.
        radio->setStyleSheet(sheets::shopRadio(colors::kChosenPeriod));
        group->addButton(radio);
        connect(radio, &QRadioButton::toggled, this, [this, key = p.key](bool on) {
            if (on) choosePeriod(key);
        });
        auto *price = new QLabel(money(p.cents), card);
        price->setObjectName(QStringLiteral("price:") + p.key);
        shop::styleBody(price);
        row->addWidget(radio, 1);
        row->addWidget(price);
        col->addLayout(row);
    }
    return card;
}

QWidget *Plan::buildPaymentMethodOptions(QWidget *parent) {
    auto *card = shop::card(parent);
    card->setObjectName("paymentCard");
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(16, 10, 16, 10);
    auto *v2 = panel();
    const QList<PaymentMethodEntity> methods = v2 ? v2->payMethods() : QList<PaymentMethodEntity>{};
    if (methods.isEmpty()) {
        if (v2 && v2->fetchState(V2boardService::kPayMethods) == V2boardService::FetchState::Loading) {
            row->addWidget(shop::loadingLabel(card, "payLoading"));
        } else {
            auto *reload = shop::textButton(fixedtext::reload(), card, "payReload");
            connect(reload, &QPushButton::clicked, this, [] {
                if (auto *service = panel()) startDetached(service->getPayMethons(), QStringLiteral("getPayMethons"));
            });
            row->addWidget(reload, 0, Qt::AlignCenter);
        }
        return card;
    }
    // A method chosen from an earlier list stays chosen only if the new list still has it.
    if (method_) {
        const QString chosen = methodKey(*method_);
        bool still = false;
        for (const auto &m : methods) still = still || methodKey(m) == chosen;
        if (!still) {
            method_.reset();
            methodChosen_ = false;
        }
    }
    auto *group = new QButtonGroup(card);
    for (const PaymentMethodEntity &m : methods) {
        auto *radio = new QRadioButton(m.name.isSet() ? m.name.value() : QString(), card);
        radio->setObjectName(QStringLiteral("method:") + methodKey(m));
        radio->setCursor(Qt::PointingHandCursor);
        radio->setChecked(method_ && methodKey(*method_) == methodKey(m));
        // Drawn by us, so the rings read on the dark cards too.
        radio->setStyleSheet(sheets::shopRadio(colors::kSelection));
        group->addButton(radio);
        connect(radio, &QRadioButton::toggled, this, [this, m](bool on) {
            if (on) chooseMethod(m);
        });
        row->addWidget(radio, 1);
    }
    return card;
}

QWidget *Plan::buildSummary(QWidget *parent) {
    auto *card = shop::card(parent);
    auto *col = new QVBoxLayout(card);
    col->setContentsMargins(16, 10, 16, 10);
    auto *summary = new QLabel(card);
    summary->setObjectName("orderSummary");
    shop::styleBody(summary);
    col->addWidget(summary);
    return card;
}

QCoro::Task<> Plan::checkCouponNow() {
    auto *v2 = panel();
    const QString code = couponText_.trimmed();
    QPointer<Plan> self(this);
    if (!v2 || !plan_.id.isSet()) co_return;
    if (code.isEmpty()) {
        coupon_.reset();
        Overlay::instance().showInfo(fixedtext::enterCoupon());
        refreshConfirm();
        co_return;
    }
    // A named value: g++ 12 destroys a temporary argument of a coroutine twice.
    const QString period = periodChosen_ ? period_ : QString();
    const std::optional<CouponEntity> coupon = co_await v2->checkCoupon(code, plan_.id.value(), period);
    if (!self || self->couponText_.trimmed() != code) co_return;  // left, or the field changed meanwhile
    self->coupon_ = coupon;
    if (auto *result = self->body_->findChild<QLabel *>("couponResult")) {
        const QString name = coupon && coupon->name.isSet() ? coupon->name.value() : code;
        result->setText(coupon ? fixedtext::couponUsableLine().arg(name) : fixedtext::couponUnusable());
        result->setVisible(true);
    }
    self->refreshConfirm();
}

QCoro::Task<> Plan::purchase() {
    auto *v2 = panel();
    if (!v2 || !confirmEnabled()) co_return;
    purchasing_ = true;
    refreshConfirm();
    QPointer<Plan> self(this);
    const CheckoutOutcome outcome = co_await v2->placeOrder(plan_.id.value(), period_, *method_, couponText_);
    if (self) {
        self->purchasing_ = false;
        self->refreshConfirm();
    }
    if (outcome.kind == CheckoutOutcome::Kind::PaymentPage || outcome.kind == CheckoutOutcome::Kind::QrCode)
        screens::openPaymentDialog(outcome);
    if (outcome.kind == CheckoutOutcome::Kind::Paid) {
        // Paid at checkout (balance, card): the panel's order state confirms it, then the result.
        const QString tradeNo = outcome.tradeNo;
        QPointer<ModalBarrier> noDialog;
        QPointer<QLabel> noStatus;
        co_await screens::followPayment(tradeNo, noDialog, noStatus);
    }
}

ModalBarrier *Plan::_showConfirmDialog() {
    QPointer<Plan> self(this);
    ModalBarrier *dialog = screens::openMessageDialog(
        "payConfirmDialog", fixedtext::paymentReminder(), fixedtext::paymentNotes(),
        {{fixedtext::notNow(), {}}, {fixedtext::goPay(), [self] {
                                         // The dialog closes at once; the screen holds "确认" until the order is under
                                         // way.
                                         if (self && !self->purchasing_)
                                             startDetached(self->purchase(), QStringLiteral("purchase"));
                                     }}});
    return dialog;
}

void Plan::rebuild() {
    confirm_ = nullptr;
    QVBoxLayout *col = shop::freshBody(this, outer_, body_, "planBody");
    col->addWidget(shop::topBar(this, QStringLiteral("Purchase Subscription")));
    QWidget *inner = nullptr;
    QVBoxLayout *list = shop::scrollBody(body_, col, &inner);

    auto *description = shop::card(inner);
    auto *dc = new QVBoxLayout(description);
    dc->setContentsMargins(16, 12, 16, 12);
    const QString *content = plan_.content.ifSet();
    auto *text = new QLabel(content ? removeHtmlTags(*content).trimmed() : QString(), description);
    text->setObjectName("planDescription");
    text->setWordWrap(true);
    shop::styleTitle(text);
    dc->addWidget(text);
    list->addWidget(description);

    auto *couponCard = shop::card(inner);
    auto *cc = new QVBoxLayout(couponCard);
    cc->setContentsMargins(16, 10, 16, 10);
    auto *couponRow = new QHBoxLayout;
    auto *field = new QLineEdit(couponText_, couponCard);
    field->setObjectName("couponField");
    field->setPlaceholderText(fixedtext::couponHint());
    field->setMinimumHeight(36);
    connect(field, &QLineEdit::textChanged, this, [this](const QString &t) {
        couponText_ = t;
        if (coupon_) {  // an accepted coupon is for the code that was checked
            coupon_.reset();
            if (auto *r = body_->findChild<QLabel *>("couponResult")) r->setVisible(false);
            refreshConfirm();
        }
    });
    couponRow->addWidget(field, 1);
    auto *check = shop::textButton(fixedtext::verify(), couponCard, "couponCheck");
    connect(check, &QPushButton::clicked, this,
            [this] { startDetached(checkCouponNow(), QStringLiteral("checkCoupon")); });
    couponRow->addWidget(check);
    cc->addLayout(couponRow);
    auto *result = new QLabel(couponCard);
    result->setObjectName("couponResult");
    shop::styleBody(result, true);
    if (coupon_)
        result->setText(fixedtext::couponUsableLine().arg(coupon_->name.isSet() ? coupon_->name.value() : couponText_));
    result->setVisible(coupon_.has_value());
    cc->addWidget(result);
    list->addWidget(couponCard);

    list->addWidget(buildPriceOptions(inner));
    list->addWidget(buildPaymentMethodOptions(inner));
    list->addWidget(buildSummary(inner));

    auto *confirmCard = shop::card(inner);
    auto *fc = new QHBoxLayout(confirmCard);
    fc->setContentsMargins(16, 12, 16, 12);
    confirm_ = new QPushButton(fixedtext::confirmShort(), confirmCard);
    confirm_->setObjectName("confirmButton");
    confirm_->setCursor(Qt::PointingHandCursor);
    connect(confirm_, &QPushButton::clicked, this, [this] {
        if (confirmEnabled()) _showConfirmDialog();
    });
    fc->addStretch(1);
    fc->addWidget(confirm_);
    fc->addStretch(1);
    list->addWidget(confirmCard);
    list->addStretch(1);
    refreshConfirm();
}
