#include "screen/page/proxy.h"
#include "screen/widgets/node_tools.h"
#include "service/node_order.h"

#include <QLineEdit>

#include "foundation/log.h"
#include "foundation/preferences.h"
#include "foundation/service_registry.h"
#include "model/app_style.h"
#include "model/app_theme.h"
#include "screen/widgets/ad_slots.h"
#include "screen/widgets/message_dialog.h"
#include "screen/widgets/node_list.h"
#include "screen/widgets/screen_style.h"
#include "service/clash_service.h"
#include "service/v2board_service.h"
#include "translation/clash_translation.h"
#include "translation/fixed_texts.h"
#include "ui/navigator.h"
#include "ui/overlay.h"

#include <QCoroTimer>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QStackedWidget>
#include <QTabBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Paints the network picture at the bottom-right corner, 300 wide, at 40 % opacity.
class BackgroundBody : public QWidget {
public:
    explicit BackgroundBody(QWidget *parent) : QWidget(parent), picture_(screens::asset("assets/images/network.png")) {}

protected:
    void paintEvent(QPaintEvent *) override {
        if (picture_.isNull()) return;
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.setOpacity(0.4);
        const int w = 300;
        const int h = qRound(w * qreal(picture_.height()) / picture_.width());
        p.drawPixmap(QRect(width() - w, height() - h, w, h), picture_);
    }

private:
    QPixmap picture_;
};

QCoro::Task<> nextTurn() {
    QTimer t;
    t.setSingleShot(true);
    t.start(0);
    co_await t;
}

}  // namespace

Proxy::Proxy(QWidget *parent) : QWidget(parent) {
    clash_ = ServiceRegistry::instance().find<ClashService>();
    panel_ = ServiceRegistry::instance().find<V2boardService>();
    setObjectName("proxyScreen");
    setAutoFillBackground(true);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    topBar_ = new QWidget(this);
    topBar_->setObjectName("proxyTopBar");
    auto *bar = new QHBoxLayout(topBar_);
    bar->setContentsMargins(16, 8, 8, 8);
    title_ = new QLabel(topBar_);
    title_->setObjectName("proxyTitle");
    bar->addWidget(title_, 1);
    close_ = new QToolButton(topBar_);
    close_->setObjectName("proxyCloseButton");
    close_->setAutoRaise(true);
    close_->setCursor(Qt::PointingHandCursor);
    close_->setIconSize(QSize(24, 24));
    close_->setFixedSize(40, 40);
    connect(close_, &QToolButton::clicked, this, &Proxy::closeScreen);
    bar->addWidget(close_);
    outer->addWidget(topBar_);

    body_ = new BackgroundBody(this);
    body_->setObjectName("proxyBody");
    body_->installEventFilter(this);
    auto *bodyLayout = new QVBoxLayout(body_);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(body_, 1);

    fab_ = new QToolButton(body_);
    fab_->setObjectName("testDelayButton");
    fab_->setCursor(Qt::PointingHandCursor);
    fab_->setFixedSize(56, 56);
    fab_->setIconSize(QSize(26, 26));
    screens::applyElevation(fab_, 6);
    connect(fab_, &QToolButton::clicked, this, [this] { testDelay(); });

    delayCoalesce_ = new QTimer(this);
    delayCoalesce_->setSingleShot(true);
    delayCoalesce_->setInterval(30);
    connect(delayCoalesce_, &QTimer::timeout, this, [this] {
        if (!pages_ || !clash_) return;
        const QMap<QString, int> delays = clash_->delayMap();
        for (int i = 0; i < pages_->count(); ++i) {
            if (auto *v = qobject_cast<NodeListView *>(pages_->widget(i))) v->nodes()->setDelays(delays);
        }
        if (nodeTools_ && nodeTools_->followsDelays()) arrangePages();
    });
    if (clash_) {
        connect(clash_, &ClashService::delayMapChanged, delayCoalesce_, qOverload<>(&QTimer::start));
        // The tab structure is read when the screen is built; the selected marks follow the core.
        connect(clash_, &ClashService::proxiesDataChanged, this, [this] {
            if (!pages_) return;
            const QJsonObject table = clash_->proxiesData().value("proxies").toObject();
            for (int i = 0; i < pages_->count(); ++i) {
                auto *v = qobject_cast<NodeListView *>(pages_->widget(i));
                if (v) v->nodes()->setNow(table.value(v->nodes()->group()).toObject().value("now").toString());
            }
        });
    }
    connect(&ThemeController::instance(), &ThemeController::themeChanged, this, &Proxy::applyTheme);
    connect(&Localization::instance(), &Localization::localeChanged, this, &Proxy::build);
    build();
}

ClashService *Proxy::service() const { return ServiceRegistry::instance().find<ClashService>(); }

QStringList Proxy::tabGroups(const QJsonObject &proxies) {
    QStringList selectors;
    for (auto it = proxies.begin(); it != proxies.end(); ++it) {
        const QJsonObject o = it.value().toObject();
        if (o.value("type").toString() != QLatin1String("Selector")) continue;
        if (o.value("name").toString().toLower() == QLatin1String("global")) continue;
        selectors << it.key();
    }
    // The table arrives as a JSON object whose key order is lost on the way; the core's "GLOBAL"
    // group lists every group in profile order, so that order is restored from it.
    QStringList out;
    for (const QJsonValue &v : proxies.value("GLOBAL").toObject().value("all").toArray()) {
        if (selectors.contains(v.toString()) && !out.contains(v.toString())) out << v.toString();
    }
    for (const QString &s : selectors)
        if (!out.contains(s)) out << s;
    return out;
}

QString Proxy::modeOf(const ClashService *clash) {
    if (clash && clash->coreConfig() && clash->coreConfig()->mode) return *clash->coreConfig()->mode;
    return QStringLiteral("direct");
}

NodeListView *Proxy::pageFor(const QString &group) const {
    if (!pages_) return nullptr;
    for (int i = 0; i < pages_->count(); ++i) {
        auto *v = qobject_cast<NodeListView *>(pages_->widget(i));
        if (v && v->nodes()->group() == group) return v;
    }
    return nullptr;
}

void Proxy::clearBody() {
    if (content_) {
        content_->hide();
        content_->deleteLater();
    }
    content_ = nullptr;
    tabs_ = nullptr;
    pages_ = nullptr;
}

void Proxy::build() {
    clearBody();
    proxies_ = clash_ ? clash_->proxiesData().value("proxies").toObject() : QJsonObject();
    const QString mode = modeOf(clash_);
    content_ = new QWidget(body_);
    content_->setObjectName(mode == QLatin1String("direct") ? "directPage" : "tabPages");
    body_->layout()->addWidget(content_);
    auto *layout = new QVBoxLayout(content_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    if (mode == QLatin1String("direct")) {
        fab_->hide();
        layout->addStretch(1);
        auto *rocket = new QLabel(content_);
        rocket->setObjectName("directRocket");
        QPixmap pm(screens::asset("assets/images/rocket.png"));
        rocket->setPixmap(pm.scaledToWidth(100, Qt::SmoothTransformation));
        rocket->setAlignment(Qt::AlignCenter);
        layout->addWidget(rocket);
        auto *text = new QLabel(tr_("direct"), content_);
        text->setObjectName("directText");
        text->setAlignment(Qt::AlignCenter);
        QFont f = text->font();
        f.setPixelSize(18);
        f.setWeight(QFont::Bold);
        text->setFont(f);
        layout->addSpacing(12);
        layout->addWidget(text);
        layout->addStretch(1);
        currentGroup_.reset();
        applyTheme();
        return;
    }

    nodeTools_ = new NodeTools(content_);
    nodeTools_->search()->setText(nodeQuery_);
    connect(nodeTools_, &NodeTools::changed, this, [this] {
        nodeQuery_ = nodeTools_->search()->text();
        arrangePages();
    });
    layout->addWidget(nodeTools_);
    tabs_ = new QTabBar(content_);
    tabs_->setObjectName("proxyTabs");
    tabs_->setExpanding(false);
    tabs_->setUsesScrollButtons(true);
    tabs_->setDrawBase(false);
    tabs_->setElideMode(Qt::ElideNone);
    tabs_->setFocusPolicy(Qt::TabFocus);
    layout->addWidget(tabs_);
    pages_ = new QStackedWidget(content_);
    pages_->setObjectName("proxyPages");
    layout->addWidget(pages_, 1);

    QStringList groups = tabGroups(proxies_);
    // In global mode GLOBAL carries everything: its choice comes first.
    if (mode == QLatin1String("global") && proxies_.contains("GLOBAL")) groups.prepend(QStringLiteral("GLOBAL"));
    const QMap<QString, int> delays = clash_ ? clash_->delayMap() : QMap<QString, int>();
    for (const QString &g : groups) {
        const QJsonObject o = proxies_.value(g).toObject();
        QStringList members;
        for (const QJsonValue &m : o.value("all").toArray()) members << m.toString();
        auto *view = new NodeListView(pages_);
        view->setObjectName("nodeList:" + g);
        auto *model = new NodeListModel(view);
        view->setProperty("allMembers", members);
        model->setGroup(o.value("name").toString(g), nodeTools_->arrange(members, delays), o.value("now").toString());
        model->setDelays(delays);
        view->setModel(model);
        connect(view, &NodeListView::memberActivated, this, [this, view](int row) {
            const NodeListModel *m = view->nodes();
            if (row >= 0 && row < m->members().size()) switchNode(m->group(), m->members()[row]);
        });
        pages_->addWidget(view);
        tabs_->addTab(g);
    }
    // Rebuilds keep the tab the user was on.
    if (tabIndex_ >= 0 && tabIndex_ < tabs_->count()) {
        tabs_->setCurrentIndex(tabIndex_);
        pages_->setCurrentIndex(tabIndex_);
    }
    connect(tabs_, &QTabBar::tabBarClicked, this, &Proxy::selectTab);
    connect(tabs_, &QTabBar::currentChanged, this, [this](int i) {
        if (i < 0) return;
        tabIndex_ = i;
        pages_->setCurrentIndex(i);
        currentGroup_ = proxies_.value(tabs_->tabText(i)).toObject();
    });

    if (proxies_.contains("GLOBAL")) currentGroup_ = proxies_.value("GLOBAL").toObject();
    else currentGroup_.reset();
    fab_->show();
    fab_->raise();
    placeFab();
    applyTheme();
}

void Proxy::arrangePages() {
    if (!pages_ || !nodeTools_) return;
    const QMap<QString, int> delays = clash_ ? clash_->delayMap() : QMap<QString, int>();
    for (int i = 0; i < pages_->count(); ++i) {
        auto *v = qobject_cast<NodeListView *>(pages_->widget(i));
        if (!v) continue;
        const QStringList shown = nodeTools_->arrange(v->property("allMembers").toStringList(), delays);
        if (shown != v->nodes()->members()) v->nodes()->setGroup(v->nodes()->group(), shown, v->nodes()->now());
    }
}

void Proxy::selectTab(int index) {
    if (!tabs_ || index < 0 || index >= tabs_->count()) return;
    tabIndex_ = index;
    pages_->setCurrentIndex(index);
    currentGroup_ = proxies_.value(tabs_->tabText(index)).toObject();
}

void Proxy::applyTheme() {
    const ThemeData &t = ThemeController::instance().current();
    QPalette pal = palette();
    pal.setColor(QPalette::Window, t.scaffoldBackground);
    setPalette(pal);
    title_->setText(tr_("Choose Localhost"));
    title_->setFont(t.appBarTitle.font(t.fontFamily));
    title_->setStyleSheet(sheets::text(t.appBarTitle));
    topBar_->setStyleSheet(sheets::clearBar(topBar_->objectName()));
    close_->setIcon(QIcon(screens::svgPixmap("assets/icons/close.svg", 24, t.appBarIcon, devicePixelRatioF())));
    close_->setToolTip(QStringLiteral("Close"));
    screens::styleIconButton(close_);
    fab_->setToolTip(tr_("Test Delay"));
    fab_->setAccessibleName(tr_("Test Delay"));
    fab_->setIcon(QIcon(screens::svgPixmap("assets/icons/speed.svg", 26, t.onPrimary, devicePixelRatioF())));
    fab_->setStyleSheet(sheets::floatingButton());
    if (tabs_) tabs_->setStyleSheet(sheets::nodeTabs());
    if (content_) {
        if (auto *text = content_->findChild<QLabel *>("directText"))
            text->setStyleSheet(sheets::text(t.primaryTitleLarge));
    }
    if (pages_) {
        const QColor card = cardColorFromPreferences();
        for (int i = 0; i < pages_->count(); ++i) {
            pages_->widget(i)->setProperty("cardColor", card);
            pages_->widget(i)->update();
        }
    }
    update();
}

QCoro::Task<> Proxy::switchNode(QString group, QString member) {
    QPointer<Proxy> self(this);
    ClashService *clash = service();
    if (!clash) co_return;
    const bool ok = clash->changeProxy(group, member);
    if (clash->isSystemProxy()) {
        // Re-set the system proxy so the operating system picks the new route up afresh.
        co_await clash->clearSystemProxy();
        co_await clash->setSystemProxy();
    }
    if (ok) Overlay::instance().showSuccess(trParams("switch to name success.", {{"name", member}}));
    else Overlay::instance().showError(trParams("switch to name failed.", {{"name", member}}));
    co_await nextTurn();
    if (self) self->build();
}

QCoro::Task<> Proxy::testDelay() {
    QPointer<Proxy> self(this);
    ClashService *clash = service();
    if (!clash) co_return;
    if (!panel_ || !panel_->isSubscribeValid()) {
        Overlay::instance().showInfo(fixedtext::noValidPlan(), 2000);
        co_return;
    }
    // Without a "GLOBAL" group nothing says what to measure: take the group on screen.
    std::optional<QJsonObject> group = currentGroup_;
    if (!group && tabs_ && tabs_->currentIndex() >= 0)
        group = proxies_.value(tabs_->tabText(tabs_->currentIndex())).toObject();
    QStringList names;
    if (group)
        for (const QJsonValue &m : group->value("all").toArray()) names << m.toString();
    co_await nextTurn();
    Overlay::instance().showBusy(tr_("Start test, please wait."));
    const quint64 busy = Overlay::instance().serial();
    // Results land one by one; the row over the lists counts them.
    DelayTester tester(clash);
    connect(&tester, &DelayTester::progress, this, [this](int done, int total) {
        if (nodeTools_) nodeTools_->setProgress(done, total);
    });
    co_await tester.run(names);
    // Take the busy message down first, so the outcome toast stays readable.
    if (Overlay::instance().serial() == busy) Overlay::instance().dismiss();
    const QMap<QString, int> delays = clash->delayMap();
    if (delays.isEmpty() || !self) co_return;
    bool allFailed = true;
    for (int v : delays) allFailed = allFailed && v < 0;
    if (allFailed) {
        self->showTestFailDialog();
        co_return;
    }
    Overlay::instance().showSuccess(tr_("Test complete."));
    const bool paid = panel_ && panel_->isPaidPlan();
    AdSlots &ads = AdSlots::current();
    if (ads.hasRewarded() && !paid) self->showRewardDialog();
    else if (ads.hasInterstitial() && !paid) ads.showInterstitial();
}

void Proxy::showTestFailDialog() {
    screens::openMessageDialog("testFailDialog", fixedtext::allNodesDown(), fixedtext::checkNetworkFirst(),
                               {{fixedtext::close(), {}}});
}

void Proxy::showRewardDialog() {
    screens::openMessageDialog(
        "rewardDialog", fixedtext::boostChance(), fixedtext::watchAdForBoost(),
        {{fixedtext::cancel(), {}}, {fixedtext::watchNow(), [] {
                                         AdSlots &ads = AdSlots::current();
                                         if (ads.hasRewarded())
                                             ads.showRewarded([] { debugLog("onUserEarnedReward"); });
                                     }}});
}

void Proxy::closeScreen() {
    Navigator &nav = Navigator::instance();
    if (isTopScreen(this)) nav.pop();
    else close();
}

void Proxy::keyPressEvent(QKeyEvent *e) {
    if (e->key() == Qt::Key_Escape) {
        closeScreen();
        return;
    }
    QWidget::keyPressEvent(e);
}

void Proxy::placeFab() {
    if (!fab_ || !body_) return;
    fab_->move(body_->width() - fab_->width() - 16, body_->height() - fab_->height() - 16);
    fab_->raise();
}

void Proxy::resizeEvent(QResizeEvent *e) {
    QWidget::resizeEvent(e);
    placeFab();
}

bool Proxy::eventFilter(QObject *watched, QEvent *event) {
    if (watched == body_ && event->type() == QEvent::Resize) placeFab();
    return QWidget::eventFilter(watched, event);
}
