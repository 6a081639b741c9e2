#include "screen/page/home_page.h"
#include "screen/widgets/home_views.h"

#include "foundation/log.h"
#include "foundation/preferences.h"
#include "foundation/service_registry.h"
#include "model/app_style.h"
#include "model/app_theme.h"
#include "screen/community/community_support.h"
#include "screen/page/proxy.h"
#include "screen/screen_frame.h"
#include "service/admob_service.h"
#include "screen/widgets/ad_slots.h"
#include "screen/widgets/lottie_widget.h"
#include "screen/component/speed.h"
#include "screen/widgets/screen_style.h"
#include "service/clash_service.h"
#include "service/v2board_service.h"
#include "tools/helper.h"
#include "translation/clash_translation.h"
#include "ui/navigator.h"
#include "ui/overlay.h"

#include <QDateTime>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

using screens::Card;

namespace {

using namespace screens::colors;

QLabel *iconLabel(QWidget *parent, const QString &name) {
    auto *l = new QLabel(parent);
    l->setObjectName(name);
    l->setAlignment(Qt::AlignCenter);
    return l;
}

QPushButton *textButton(QWidget *parent, const QString &name) {
    auto *b = new QPushButton(parent);
    b->setObjectName(name);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setAutoDefault(false);
    return b;
}

}  // namespace

QString HomePage::currentMode(const ClashService *clash) {
    if (clash && clash->coreConfig() && clash->coreConfig()->mode) return *clash->coreConfig()->mode;
    return QStringLiteral("Global");
}

HomePage::HomePage(QWidget *parent) : QWidget(parent) {
    clash_ = ServiceRegistry::instance().find<ClashService>();
    panel_ = ServiceRegistry::instance().find<V2boardService>();
    build();
    if (clash_) {
        connect(clash_, &ClashService::isSystemProxyChanged, this, &HomePage::refresh);
        connect(clash_, &ClashService::coreConfigChanged, this, &HomePage::refresh);
        connect(clash_, &ClashService::currentProfileChanged, this, &HomePage::refresh);
        connect(clash_, &ClashService::proxiesDataChanged, this, &HomePage::refresh);
    }
    if (panel_) {
        connect(panel_, &V2boardService::isSubscribeValidChanged, this, &HomePage::refresh);
        connect(panel_, &V2boardService::isPaidPlanChanged, this, &HomePage::refresh);
        connect(panel_, &V2boardService::userInfoChanged, this, &HomePage::refreshAccount);
    }
    // The banner appears once it has loaded and once the user is known to be on the free plan.
    if (auto *ads = AdMobService::to()) connect(ads, &AdMobService::adsChanged, this, &HomePage::refresh);
    connect(&ThemeController::instance(), &ThemeController::themeChanged, this, &HomePage::refresh);
    connect(&Localization::instance(), &Localization::localeChanged, this, &HomePage::refresh);
    refresh();
}

void HomePage::build() {
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName("homeScroll");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto *content = new QWidget;
    content->setObjectName("homeContent");
    scroll->setWidget(content);
    scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 12, 0, 12);
    column->setSpacing(10);

    // 1. Profile card.
    auto *profileWrap = new QWidget(content);
    auto *profileWrapLayout = new QHBoxLayout(profileWrap);
    profileWrapLayout->setContentsMargins(12, 4, 12, 4);
    profileCard_ = new Card(profileWrap, 16);
    profileCard_->setObjectName("profileCard");
    profileCard_->setFixedHeight(67);
    profileCard_->setClickable(true);
    screens::applyElevation(profileCard_, 6);
    profileWrapLayout->addWidget(profileCard_);
    auto *row = new QHBoxLayout(profileCard_);
    row->setContentsMargins(16, 0, 8, 0);
    row->setSpacing(16);
    profileIcon_ = iconLabel(profileCard_, "profileIcon");
    profileIcon_->setFixedWidth(30);
    row->addWidget(profileIcon_);
    profileTitle_ = new QLabel(profileCard_);
    profileTitle_->setObjectName("profileTitle");
    profileTitle_->setMinimumWidth(40);
    profileTitle_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(profileTitle_, 1);
    profileArrow_ = new QToolButton(profileCard_);
    profileArrow_->setObjectName("profileArrow");
    profileArrow_->setAutoRaise(true);
    profileArrow_->setCursor(Qt::PointingHandCursor);
    profileArrow_->setIconSize(QSize(24, 24));
    profileArrow_->setFixedSize(40, 40);
    row->addWidget(profileArrow_);
    connect(profileCard_, &Card::clicked, this, &HomePage::openProxyScreen);
    connect(profileArrow_, &QToolButton::clicked, this, &HomePage::openProxyScreen);
    column->addWidget(profileWrap);

    // 2. Free-plan notice.
    freePlanNotice_ = new QWidget(content);
    freePlanNotice_->setObjectName("freePlanNotice");
    auto *notice = new QHBoxLayout(freePlanNotice_);
    notice->setContentsMargins(24, 0, 16, 0);
    notice->setSpacing(16);
    freePlanIcon_ = iconLabel(freePlanNotice_, "freePlanIcon");
    notice->addWidget(freePlanIcon_);
    auto *noticeText = new QVBoxLayout;
    noticeText->setSpacing(2);
    freePlanTitle_ = new QLabel(freePlanNotice_);
    freePlanTitle_->setObjectName("freePlanTitle");
    freePlanSubtitle_ = new QLabel(freePlanNotice_);
    freePlanSubtitle_->setObjectName("freePlanSubtitle");
    freePlanSubtitle_->setWordWrap(true);
    noticeText->addWidget(freePlanTitle_);
    noticeText->addWidget(freePlanSubtitle_);
    notice->addLayout(noticeText, 1);
    earnButton_ = textButton(freePlanNotice_, "earnTrafficButton");
    connect(earnButton_, &QPushButton::clicked, this, [] { Navigator::instance().pushNamed("EventsPage"); });
    notice->addWidget(earnButton_);
    column->addWidget(freePlanNotice_);

    // 3. Connection area: the animation behind a centred column.
    connectionArea_ = new QWidget(content);
    connectionArea_->setObjectName("connectionArea");
    auto *stack = new QGridLayout(connectionArea_);
    stack->setContentsMargins(0, 0, 0, 0);
    animation_ = new LottieWidget(screens::asset("assets/images/animation_map.json"), connectionArea_);
    animation_->setObjectName("connectionAnimation");
    stack->addWidget(animation_, 0, 0);
    connectionColumn_ = new QWidget(connectionArea_);
    auto *cc = new QVBoxLayout(connectionColumn_);
    cc->setContentsMargins(0, 0, 0, 0);
    cc->setSpacing(0);
    cc->addStretch(1);
    QWidget *speed = new SpeedWidget(connectionColumn_);
    speed->setObjectName("homeSpeed");
    auto *speedWrap = new QHBoxLayout;
    speedWrap->setContentsMargins(32, 16, 32, 16);
    speedWrap->addWidget(speed);
    cc->addLayout(speedWrap);
    auto *modes = new QHBoxLayout;
    modes->setSpacing(0);
    modes->addStretch(1);
    ruleButton_ = new QPushButton(connectionColumn_);
    ruleButton_->setObjectName("ruleModeButton");
    globalButton_ = new QPushButton(connectionColumn_);
    globalButton_->setObjectName("globalModeButton");
    for (QPushButton *b : {ruleButton_, globalButton_}) {
        b->setCursor(Qt::PointingHandCursor);
        b->setAutoDefault(false);
        b->setMinimumWidth(96);
        modes->addWidget(b);
    }
    modes->addStretch(1);
    connect(ruleButton_, &QPushButton::clicked, this, [this] {
        if (clash_) clash_->changeConfigField("mode", QStringLiteral("Rule"));
    });
    connect(globalButton_, &QPushButton::clicked, this, [this] {
        if (clash_) clash_->changeConfigField("mode", QStringLiteral("Global"));
    });
    cc->addLayout(modes);
    cc->addSpacing(18);
    auto *connectRow = new QHBoxLayout;
    connectRow->addStretch(1);
    connectCard_ = new Card(connectionColumn_, 100);
    connectCard_->setObjectName("connectButton");
    connectCard_->setFixedSize(150, 150);
    connectCard_->setClickable(true);
    screens::applyElevation(connectCard_, 6);
    auto *cl = new QVBoxLayout(connectCard_);
    cl->setContentsMargins(8, 8, 8, 8);
    cl->setSpacing(8);
    cl->addStretch(1);
    connectIcon_ = iconLabel(connectCard_, "connectIcon");
    cl->addWidget(connectIcon_);
    connectLabel_ = new QLabel(connectCard_);
    connectLabel_->setObjectName("connectLabel");
    connectLabel_->setAlignment(Qt::AlignCenter);
    cl->addWidget(connectLabel_);
    cl->addStretch(1);
    connect(connectCard_, &Card::clicked, this, &HomePage::onConnectTapped);
    connectRow->addWidget(connectCard_);
    connectRow->addStretch(1);
    cc->addLayout(connectRow);
    cc->addStretch(1);
    stack->addWidget(connectionColumn_, 0, 0);
    column->addWidget(connectionArea_);
    column->addWidget(new HomeViews(content));

    // 4. Account section.
    auto *accountWrap = new QWidget(content);
    auto *aw = new QHBoxLayout(accountWrap);
    aw->setContentsMargins(10, 2, 10, 2);
    accountPanel_ = new Card(accountWrap, 10);
    accountPanel_->setObjectName("accountPanel");
    aw->addWidget(accountPanel_);
    auto *ar = new QHBoxLayout(accountPanel_);
    ar->setContentsMargins(5 + 12, 5 + 6, 5 + 4, 5 + 6);
    ar->setSpacing(16);
    accountIcon_ = iconLabel(accountPanel_, "accountIcon");
    ar->addWidget(accountIcon_);
    auto *at = new QVBoxLayout;
    at->setSpacing(2);
    accountTitle_ = new QLabel(accountPanel_);
    accountTitle_->setObjectName("accountTitle");
    accountSubtitle_ = new QLabel(accountPanel_);
    accountSubtitle_->setObjectName("accountSubtitle");
    accountUsage_ = new QLabel(accountPanel_);
    accountUsage_->setObjectName("accountUsage");
    at->addWidget(accountTitle_);
    at->addWidget(accountSubtitle_);
    at->addWidget(accountUsage_);
    ar->addLayout(at, 1);
    accountAction_ = textButton(accountPanel_, "accountAction");
    connect(accountAction_, &QPushButton::clicked, this, [this] {
        Navigator::instance().pushNamed(panel_ && panel_->isSubscribeValid() ? "InvitationPage" : "PlansPage");
    });
    ar->addWidget(accountAction_);
    column->addWidget(accountWrap);

    // The Events screen, reachable whatever the plan and the connection.
    auto *eventsWrap = new QWidget(content);
    auto *ew = new QHBoxLayout(eventsWrap);
    ew->setContentsMargins(10, 2, 10, 2);
    eventsEntry_ = new Card(eventsWrap, 10);
    eventsEntry_->setObjectName("eventsEntry");
    eventsEntry_->setClickable(true);
    eventsEntry_->setCursor(Qt::PointingHandCursor);
    ew->addWidget(eventsEntry_);
    auto *er = new QHBoxLayout(eventsEntry_);
    er->setContentsMargins(5 + 12, 5 + 6, 5 + 12, 5 + 6);
    er->setSpacing(16);
    eventsIcon_ = iconLabel(eventsEntry_, "eventsIcon");
    er->addWidget(eventsIcon_);
    auto *et = new QVBoxLayout;
    et->setSpacing(2);
    eventsTitle_ = new QLabel(eventsEntry_);
    eventsTitle_->setObjectName("eventsTitle");
    eventsSubtitle_ = new QLabel(eventsEntry_);
    eventsSubtitle_->setObjectName("eventsSubtitle");
    eventsSubtitle_->setWordWrap(true);
    et->addWidget(eventsTitle_);
    et->addWidget(eventsSubtitle_);
    er->addLayout(et, 1);
    eventsArrow_ = iconLabel(eventsEntry_, "eventsArrow");
    er->addWidget(eventsArrow_);
    connect(eventsEntry_, &Card::clicked, this, [] { Navigator::instance().pushNamed("EventsPage"); });
    column->addWidget(eventsWrap);

    // 5. Banner.
    bannerArea_ = new QWidget(content);
    bannerArea_->setObjectName("bannerArea");
    bannerArea_->setFixedSize(320, 50);
    auto *bl = new QHBoxLayout(bannerArea_);
    bl->setContentsMargins(0, 0, 0, 0);
    column->addWidget(bannerArea_, 0, Qt::AlignHCenter);
    column->addStretch(1);
}

void HomePage::applyTheme() {
    const ThemeData &t = ThemeController::instance().current();
    const QColor card = cardColorFromPreferences();
    const QColor ink = t.primaryTitleLarge.color;
    const QColor muted = t.primaryBodySmall.color;
    profileCard_->setColor(card);
    connectCard_->setColor(card);
    accountPanel_->setColor(card);
    const qreal dpr = devicePixelRatioF();
    profileIcon_->setPixmap(screens::svgPixmap("assets/active.svg", 30, QColor(), dpr));
    profileArrow_->setIcon(QIcon(screens::svgPixmap("assets/icons/arrow_forward.svg", 24, t.icon, dpr)));
    screens::styleIconButton(profileArrow_);
    QFont title = t.primaryTitleMedium.font(t.fontFamily);
    title.setPixelSize(16);
    profileTitle_->setFont(title);
    profileTitle_->setStyleSheet(sheets::text(ink));
    freePlanIcon_->setPixmap(screens::svgPixmap("assets/icons/warning.svg", 24, QColor::fromRgba(kWarn), dpr));
    freePlanTitle_->setFont(title);
    freePlanTitle_->setStyleSheet(sheets::text(ink));
    freePlanSubtitle_->setFont(t.primaryBodySmall.font(t.fontFamily));
    freePlanSubtitle_->setStyleSheet(sheets::text(muted));
    accountTitle_->setFont(title);
    accountTitle_->setStyleSheet(sheets::text(ink));
    accountSubtitle_->setFont(t.primaryBodySmall.font(t.fontFamily));
    accountSubtitle_->setStyleSheet(sheets::text(muted));
    accountUsage_->setFont(t.primaryBodySmall.font(t.fontFamily));
    accountUsage_->setStyleSheet(sheets::text(muted));
    earnButton_->setStyleSheet(sheets::homeTextButton());
    accountAction_->setStyleSheet(sheets::homeTextButton());
    eventsEntry_->setColor(card);
    eventsIcon_->setPixmap(community::icon(QStringLiteral("pattern"), 24, QColor::fromRgba(kGood), dpr));
    eventsArrow_->setPixmap(screens::svgPixmap("assets/icons/arrow_forward.svg", 24, t.icon, dpr));
    eventsTitle_->setFont(title);
    eventsSubtitle_->setFont(t.primaryBodySmall.font(t.fontFamily));
    for (auto [label, colour] : {std::pair{eventsTitle_, ink}, std::pair{eventsSubtitle_, muted}}) {
        QPalette pal = label->palette();
        pal.setColor(QPalette::WindowText, colour);
        label->setPalette(pal);
    }
    eventsTitle_->setText(tr_("Earn Traffic and Time"));
    eventsSubtitle_->setText(tr_("Invite friends, bind the Telegram bot or become a member"));
    QFont large = t.primaryTitleLarge.font(t.fontFamily);
    connectLabel_->setFont(large);
    connectLabel_->setStyleSheet(sheets::text(ink));
}

void HomePage::refresh() {
    applyTheme();
    const bool connected = clash_ && clash_->isSystemProxy();
    const bool paid = panel_ && panel_->isPaidPlan();

    const QString profile = clash_ ? clash_->currentProfile() : QString();
    const QString title = trParams("Current using", {{"name", profile}});
    profileTitle_->setToolTip(title);
    profileTitle_->setText(profileTitle_->fontMetrics().elidedText(title, Qt::ElideRight, titleWidth()));
    profileArrow_->setToolTip(tr_("Choose Localhost"));

    freePlanNotice_->setVisible(!paid && connected);
    freePlanTitle_->setText(tr_("You are on the free plan"));
    freePlanSubtitle_->setText(tr_("Complete tasks or buy a plan to get more traffic"));
    earnButton_->setText(tr_("Earn traffic"));

    const QString mode = currentMode(clash_);
    ruleButton_->setStyleSheet(sheets::modeSegment(mode == QLatin1String("rule"), true));
    globalButton_->setStyleSheet(sheets::modeSegment(mode == QLatin1String("global"), false));
    ruleButton_->setText(tr_("rule"));
    globalButton_->setText(tr_("global"));
    ruleButton_->setProperty("highlighted", mode == QLatin1String("rule"));
    globalButton_->setProperty("highlighted", mode == QLatin1String("global"));

    refreshConnect();
    refreshAccount();

    AdSlots &ads = AdSlots::current();
    const bool banner = ads.hasBanner() && !paid;
    if (banner && !bannerView_) {
        bannerView_ = ads.bannerView(bannerArea_);
        if (bannerView_) bannerArea_->layout()->addWidget(bannerView_);
    } else if (!banner && bannerView_) {
        delete bannerView_;
        bannerView_ = nullptr;
    }
    bannerArea_->setVisible(banner);
    ads.showBannerAd();
}

void HomePage::refreshConnect() {
    const bool connected = clash_ && clash_->isSystemProxy();
    const ThemeData &t = ThemeController::instance().current();
    connectIcon_->setPixmap(screens::svgPixmap(connected ? "assets/stop.svg" : "assets/powOn.svg", 50,
                                               connected ? QColor::fromRgba(kStop) : t.secondary, devicePixelRatioF()));
    connectLabel_->setText(tr_(connected ? "Tap to Stop" : "Tap to Start"));
    connectCard_->setAccessibleName(connectLabel_->text());
    connectCard_->setProperty("connected", connected);
}

QString HomePage::usageLine(const std::optional<SubScribeEntity> &sub) {
    if (!sub || !sub->transferEnable.isSet()) return {};
    const qint64 used = (sub->u.isSet() ? sub->u.value() : 0) + (sub->d.isSet() ? sub->d.value() : 0);
    const qint64 total = sub->transferEnable.value();
    const QLocale c(QLocale::C);
    const auto size = [&](qint64 bytes) { return c.formattedDataSize(bytes, 2, QLocale::DataSizeTraditionalFormat); };
    const QString plan =
        sub->plan.isSet() && sub->plan.value().name.isSet() ? sub->plan.value().name.value() : QString();
    return trParams("@plan · @used used, @left left",
                    {{"plan", plan}, {"used", size(used)}, {"left", size(qMax<qint64>(0, total - used))}});
}

void HomePage::refreshAccount() {
    const bool valid = panel_ && panel_->isSubscribeValid();
    const qreal dpr = devicePixelRatioF();
    if (valid) {
        accountIcon_->setPixmap(screens::svgPixmap("assets/icons/bell.svg", 24, QColor::fromRgba(kGood), dpr));
        accountTitle_->setText(tr_("Account Valid"));
        const UserInfoEntity info = panel_->userInfo();
        const qint64 expiredAt = info.expiredAt.isSet() ? info.expiredAt.value() : 0;
        const QString until =
            expiredAt == 0 ? tr_("Never expires") : formatDate(QDateTime::fromSecsSinceEpoch(expiredAt).toLocalTime());
        accountSubtitle_->setText(tr_("Valid Until") + until);
        accountSubtitle_->setVisible(true);
        accountAction_->setText(tr_("Referral Rewards"));
        accountUsage_->setText(usageLine(panel_->subScribe()));
        accountUsage_->setVisible(!accountUsage_->text().isEmpty());
    } else {
        accountIcon_->setPixmap(screens::svgPixmap("assets/icons/warning.svg", 24, QColor::fromRgba(kWarn), dpr));
        accountTitle_->setText(tr_("Account has expired"));
        accountSubtitle_->clear();
        accountSubtitle_->setVisible(false);
        accountUsage_->clear();
        accountUsage_->setVisible(false);
        accountAction_->setText(tr_("Renewal"));
    }
}

void HomePage::openProxyScreen() {
    if (panel_ && panel_->isSubscribeValid()) {
        // Framed, so the title bar stays: the window can still be dragged and hidden.
        ScreenFrame *frame = ScreenFrame::push(new Proxy);
        frame->setProperty("screenName", QStringLiteral("Proxy"));
        return;
    }
    Overlay::instance().showInfo(tr_("Your account has expired"), 2000);
}

void HomePage::onConnectTapped() {
    if (!clash_) return;
    if (clash_->isSystemProxy()) {
        clash_->clearSystemProxy();
        AdSlots &ads = AdSlots::current();
        if (!ads.hasInterstitial()) ads.loadInterstitialAd();
        if (!ads.hasRewarded()) ads.loadRewardedAd();
        return;
    }
    if (panel_ && panel_->isSubscribeValid()) {
        clash_->setSystemProxy();
        return;
    }
    Overlay::instance().showBusy(tr_("No valid plan, please renew"));
}

int HomePage::titleWidth() const {
    // Card width less the icon, the arrow and the row's margins and gaps.
    const int card = profileCard_->width() > 100 ? profileCard_->width() : width() - 24;
    return qMax(40, card - (16 + 30 + 16 + 16 + 40 + 8));
}

void HomePage::sizeConnectionArea() {
    const int h = qMax(qRound(window()->height() * 0.4), connectionColumn_->sizeHint().height());
    connectionArea_->setFixedHeight(h);
}

void HomePage::resizeEvent(QResizeEvent *e) {
    QWidget::resizeEvent(e);
    sizeConnectionArea();
    const QString title = profileTitle_->toolTip();
    profileTitle_->setText(profileTitle_->fontMetrics().elidedText(title, Qt::ElideRight, titleWidth()));
}

void HomePage::changeEvent(QEvent *e) {
    QWidget::changeEvent(e);
    if (e->type() == QEvent::PaletteChange || e->type() == QEvent::StyleChange) sizeConnectionArea();
}
