#include "screen/account/account_screen.h"

#include "foundation/service_registry.h"
#include "model/app_style.h"
#include "model/app_theme.h"
#include "screen/widgets/lottie_widget.h"
#include "screen/widgets/screen_style.h"
#include "service/v2board_service.h"
#include "tools/helper.h"
#include "translation/fixed_texts.h"
#include "ui/navigator.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace account {

namespace {
constexpr int kFormWidth = 440;
const QString kAnimation = QStringLiteral("assets/images/animation_password.json");
}  // namespace

QFont largeTitleFont() {
    const ThemeData &t = ThemeController::instance().current();
    return t.primaryTitleLarge.font(AppTheme::resolvedFamily(t.fontFamily));
}

SendCodeButton::SendCodeButton(const QString &label, QWidget *parent) : QPushButton(label, parent), label_(label) {
    setCursor(Qt::PointingHandCursor);
    setFlat(true);
    setAutoDefault(false);
    tick_ = new QTimer(this);
    tick_->setInterval(1000);
    connect(tick_, &QTimer::timeout, this, [this] {
        if (--left_ <= 0) {
            left_ = 0;
            tick_->stop();
        }
        refresh();
    });
    refresh();
}

void SendCodeButton::send(V2boardService *v2, const QString &email) {
    if (!v2 || sending_ || left_ > 0) return;
    sending_ = true;
    refresh();
    // The operation reports its outcome by toast; a success is also announced by this signal.
    auto sent = std::make_shared<bool>(false);
    auto conn = connect(v2, &V2boardService::emailVerifySent, this, [sent] { *sent = true; });
    QCoro::connect(v2->sendEmaiVerify(email), this, [this, sent, conn] {
        disconnect(conn);
        sending_ = false;
        if (*sent) {
            left_ = kLockSeconds;
            tick_->start();
        }
        refresh();
    });
}

void SendCodeButton::refresh() {
    setEnabled(!sending_ && left_ == 0);
    setText(left_ > 0 ? QStringLiteral("%1 (%2s)").arg(label_).arg(left_) : label_);
}

AccountScreen::AccountScreen(QWidget *parent) : QWidget(parent), form_(this) {
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto *bar = new QWidget(this);
    auto *barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(12, 4, 12, 4);
    close_ = new QToolButton(bar);
    close_->setObjectName("closeButton");
    close_->setCursor(Qt::PointingHandCursor);
    close_->setFixedSize(40, 40);
    close_->setIconSize(QSize(24, 24));
    close_->setToolTip(QStringLiteral("Close"));
    connect(close_, &QToolButton::clicked, this, [] { Navigator::instance().pop(); });
    barRow->addWidget(close_);
    barRow->addStretch(1);
    outer->addWidget(bar);

    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *page = new QWidget;
    page->setObjectName("accountPage");
    auto *centre = new QHBoxLayout(page);
    centre->setContentsMargins(24, 0, 24, 24);
    auto *formHost = new QWidget(page);
    formHost->setMaximumWidth(kFormWidth);
    column_ = new QVBoxLayout(formHost);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    centre->addWidget(formHost, 1, Qt::AlignTop);
    scroll_->setWidget(page);
    outer->addWidget(scroll_, 1);
    connect(&ThemeController::instance(), &ThemeController::themeChanged, this, [this] { applyTheme(); });
}

V2boardService *AccountScreen::panel() const { return ServiceRegistry::instance().find<V2boardService>(); }

QLabel *AccountScreen::addHeader(const QString &title) {
    animation_ = new LottieWidget(screens::asset(kAnimation), this);
    animation_->setObjectName("passwordAnimation");
    column_->addWidget(animation_);
    shares_ << qMakePair(static_cast<QWidget *>(animation_), 0.30);
    auto *label = new QLabel(title, this);
    label->setObjectName("formTitle");
    column_->addWidget(label);
    titles_ << label;
    addWindowSpacer(0.02);
    return label;
}

void AccountScreen::addWindowSpacer(qreal share) {
    auto *spacer = new QWidget(this);
    column_->addWidget(spacer);
    shares_ << qMakePair(spacer, share);
}

void AccountScreen::addFixedSpacer(int px) { column_->addSpacing(px); }

MyTextField *AccountScreen::addEmailField(const QString &objectName, const QString &invalid) {
    auto *email =
        new MyTextField(QStringLiteral("Email"), false, [invalid](const QString &text) -> std::optional<QString> {
            if (isEmailValid(text)) return std::nullopt;
            return invalid;
        });
    email->edit()->setObjectName(objectName);
    column_->addWidget(email);
    form_.add(email);
    setInitialFocus(email->edit());
    return email;
}

MyTextField *AccountScreen::makeCodeField(const QString &objectName) {
    auto *code = new MyTextField(fixedtext::emailCode(), false, [](const QString &text) -> std::optional<QString> {
        if (!text.isEmpty()) return std::nullopt;
        return fixedtext::enterEmailCode();
    });
    code->edit()->setObjectName(objectName);
    return code;
}

QWidget *AccountScreen::addCodeRow(MyTextField *field, SendCodeButton *send) {
    auto *row = new QWidget(this);
    auto *h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    h->addWidget(field, 1);
    h->addWidget(send, 0, Qt::AlignTop);
    send->setMinimumHeight(48);
    column_->addWidget(row);
    return row;
}

void AccountScreen::layoutShares() {
    const int h = window() && window() != this ? window()->height() : qMax(height(), 800);
    for (auto &[w, share] : shares_) w->setFixedHeight(qRound(h * share));
}

void AccountScreen::resizeEvent(QResizeEvent *e) {
    layoutShares();
    QWidget::resizeEvent(e);
}

void AccountScreen::showEvent(QShowEvent *e) {
    layoutShares();
    applyTheme();
    if (!shownOnce_ && initialFocus_) initialFocus_->setFocus();
    shownOnce_ = true;
    QWidget::showEvent(e);
}

void AccountScreen::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.fillRect(rect(), ThemeController::instance().current().scaffoldBackground);
}

void AccountScreen::applyTheme() {
    const ThemeData &t = ThemeController::instance().current();
    close_->setIcon(QIcon(screens::svgPixmap("assets/icons/close.svg", 24, t.appBarIcon, devicePixelRatioF())));
    screens::styleIconButton(close_);
    scroll_->setStyleSheet(sheets::clearAccountScroll());
    scroll_->viewport()->setAutoFillBackground(false);
    for (QLabel *l : titles_) {
        l->setFont(largeTitleFont());
        l->setStyleSheet(sheets::text(t.primaryTitleLarge));
    }
    // Text buttons ("Send", the links) in the theme's accent.
    const QString link = sheets::accountLink();
    for (auto *b : findChildren<QPushButton *>()) {
        if (qobject_cast<MyButtonAgree *>(b)) continue;
        b->setStyleSheet(link);
    }
}

}  // namespace account
