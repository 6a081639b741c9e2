#include "screen/my_home_page.h"

#include "foundation/detach.h"
#include "foundation/log.h"
#include "foundation/preferences.h"
#include "foundation/service_registry.h"
#include "model/app_theme.h"
#include "screen/component/desk_options.h"
#include "screen/introduction_animation/introduction_animation_screen.h"
#include "screen/page/home_page.h"
#include "screen/page/user_center.h"
#include "screen/plans/plans.h"
#include "screen/shell_support.h"
#include "screen/widgets/screen_style.h"
#include "service/clash_service.h"
#include "service/subscription_status.h"
#include "service/v2board_service.h"
#include "translation/clash_translation.h"
#include "translation/fixed_texts.h"
#include "ui/main_window.h"
#include "screen/update/update_check.h"

#include <QCoreApplication>
#include <QCursor>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace {
std::function<void(int)> &exitHandler() {
    static std::function<void(int)> h;
    return h;
}
bool g_updateCheckEnabled = true;
// Login pushes a fresh main view over the old one: one update check and one exit per process.
bool g_updateChecked = false;
bool g_exiting = false;
constexpr int kWindowRadius = 12;
}  // namespace

// ---------------------------------------------------------------------------------------------
// Bottom bar

NavItem::NavItem(const TabEntry &entry, QWidget *parent) : QAbstractButton(parent), entry_(entry) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMinimumHeight(58);
    setAccessibleName(tr_(entry.name));
}

void NavItem::setSelected(bool on) {
    selected_ = on;
    update();
}

void NavItem::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ThemeData &t = ThemeController::instance().current();
    const QRectF r = QRectF(rect()).adjusted(6, 5, -6, -5);
    if (underMouse() || isDown()) {
        QColor hover = t.dark ? screens::ink(true) : QColor::fromRgba(screens::colors::kSideBar);
        hover.setAlphaF(isDown() ? 0.12 : 0.06);
        p.setPen(Qt::NoPen);
        p.setBrush(hover);
        p.drawRoundedRect(r, 14, 14);
    }
    if (hasFocus() && keyboardFocus_) {
        p.setPen(QPen(t.primary, 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(r.adjusted(0.75, 0.75, -0.75, -0.75), 14, 14);
    }
    const QColor color = selected_ ? t.primary : QColor::fromRgba(screens::colors::kInactiveIcon);
    const int iconHeight = selected_ ? 24 : 20;
    const QPixmap icon = shell::tintedSvg(entry_.iconPath, iconHeight, color, devicePixelRatioF());
    const QSizeF iconSize = icon.deviceIndependentSize();
    QFont f = t.primaryBodySmall.font(t.fontFamily);
    f.setPixelSize(12);
    f.setWeight(selected_ ? QFont::DemiBold : QFont::Normal);
    const QFontMetricsF fm(f);
    const qreal total = 24 + 4 + fm.height();
    const qreal top = (height() - total) / 2;
    // The icon's box stays 24 high so labels line up whether selected or not.
    p.drawPixmap(QPointF((width() - iconSize.width()) / 2, top + (24 - iconSize.height()) / 2), icon);
    p.setFont(f);
    p.setPen(color);
    p.drawText(QRectF(0, top + 28, width(), fm.height()), Qt::AlignHCenter | Qt::AlignTop, tr_(entry_.name));
}

BottomNavBar::BottomNavBar(const QList<TabEntry> &entries, QWidget *parent) : QWidget(parent) {
    setObjectName("bottomNavBar");
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(10, 4, 10, 4);
    row->setSpacing(4);
    for (int i = 0; i < entries.size(); ++i) {
        auto *item = new NavItem(entries[i], this);
        item->setObjectName(QStringLiteral("tab%1").arg(i));
        connect(item, &QAbstractButton::clicked, this, [this, i] { emit tapped(i); });
        items_ << item;
        row->addWidget(item);
    }
    connect(&ThemeController::instance(), &ThemeController::themeChanged, this, [this] {
        update();
        for (auto *i : items_) i->update();
    });
    connect(&Localization::instance(), &Localization::localeChanged, this, [this] {
        for (auto *i : items_) i->update();
    });
}

// Goes over all items, so the previous selection is cleared in the same pass; an index outside the
// list leaves none selected.
void BottomNavBar::setCurrentIndex(int index) {
    for (int i = 0; i < items_.size(); ++i) items_[i]->setSelected(i == index);
}

void BottomNavBar::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor panel = QColor::fromRgba(screens::colors::kSideBar);
    panel.setAlphaF(ThemeController::instance().isDark() ? 0.3 : 0.05);
    p.setPen(Qt::NoPen);
    p.setBrush(panel);
    p.drawRoundedRect(QRectF(rect()), 20, 20);
}

void BottomNavBar::keyPressEvent(QKeyEvent *e) {
    // Arrow keys walk the tabs, as in a native tab bar.
    int focused = -1;
    for (int i = 0; i < items_.size(); ++i)
        if (items_[i]->hasFocus()) focused = i;
    if (focused >= 0 && (e->key() == Qt::Key_Left || e->key() == Qt::Key_Right)) {
        // Adding the size before the modulo keeps the result from going negative: with three tabs,
        // Left on tab 0 gives (0 - 1 + 3) % 3 = 2, and Right on tab 2 gives 6 % 3 = 0.
        const int next = (focused + (e->key() == Qt::Key_Right ? 1 : -1) + items_.size()) % items_.size();
        // The Tab reason makes NavItem draw its focus ring; click() then takes the same route as a
        // mouse tap, including the tab's side effect.
        items_[next]->setFocus(Qt::TabFocusReason);
        items_[next]->click();
        return;
    }
    QWidget::keyPressEvent(e);
}

// ---------------------------------------------------------------------------------------------
// The window's content

QList<TabEntry> MyHomePage::defaultPages() {
    return {{"Home", "assets/home.svg", "HomePage"},
            {fixedtext::plan(), "assets/logo.svg", "Plans"},
            {"Setting", "assets/settings.svg", "UserCenter"}};
}

// Also rearms exitProgram(), which otherwise ignores further calls after the first in the process.
void MyHomePage::setExitHandler(std::function<void(int)> handler) {
    exitHandler() = std::move(handler);
    g_exiting = false;
}
void MyHomePage::setUpdateCheckEnabled(bool on) {
    g_updateCheckEnabled = on;
    g_updateChecked = false;
}

MyHomePage::MyHomePage(QWidget *parent) : QWidget(parent), pages_(defaultPages()) {
    setObjectName("MyHomePage");
    shell::initShellResources();
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);

    if (MainWindow *w = MainWindow::current())
        connect(w, &MainWindow::closeRequested, this, &MyHomePage::onWindowClose);
    AppTray &tray = AppTray::instance();
    tray.addListener(this);
    if (QSystemTrayIcon *icon = TrayIconView::instance().trayIcon())
        connect(icon, &QSystemTrayIcon::activated, this, &MyHomePage::onTrayActivated);
    startDetached(initAppTray(), "initAppTray");

    if (auto *v2 = ServiceRegistry::instance().find<V2boardService>())
        connect(v2, &V2boardService::isLoginChanged, this, [this, v2] {
            if (v2->isLogin() != signedIn_) build();
        });
    connect(&ThemeController::instance(), &ThemeController::themeChanged, this, [this] { update(); });
    build();
}

MyHomePage::~MyHomePage() {
    // The tray outlives this page; a click must not reach a destroyed listener.
    AppTray::instance().removeListener(this);
}

// Replaces everything under the page's own layout. currentIndex_ is left alone, so the tab chosen
// before a logout is selected again after the next login in the same page. Without a login service
// the page counts as signed out.
void MyHomePage::build() {
    auto *v2 = ServiceRegistry::instance().find<V2boardService>();
    signedIn_ = v2 && v2->isLogin();
    Preferences::instance().getBool("is_dark");  // read once per build, as cards are
    if (content_) {
        layout_->removeWidget(content_);
        content_->hide();
        // Deleted later because the signal that led here may come from a widget inside the old
        // content, which must survive until its handler returns.
        content_->deleteLater();
    }
    pageWidgets_.clear();
    stack_ = nullptr;
    nav_ = nullptr;

    content_ = new QWidget(this);
    auto *col = new QVBoxLayout(content_);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addWidget(new DeskOptions(content_));
    if (!signedIn_) {
        body_ = new IntroductionAnimationScreen(content_);
        col->addWidget(body_, 1);
    } else {
        stack_ = new QStackedWidget(content_);
        stack_->setObjectName("tabPages");
        body_ = stack_;
        // One empty slot per tab: selectPage() rejects indexes beyond this list, so the slots must
        // exist before it is called below. The pages themselves are made on first selection.
        for (int i = 0; i < pages_.size(); ++i) pageWidgets_ << QPointer<QWidget>();
        col->addWidget(stack_, 1);
        auto *navHolder = new QWidget(content_);
        auto *navRow = new QHBoxLayout(navHolder);
        navRow->setContentsMargins(16, 6, 16, 14);
        nav_ = new BottomNavBar(pages_, navHolder);
        navRow->addWidget(nav_);
        col->addWidget(navHolder);
        connect(nav_, &BottomNavBar::tapped, this, &MyHomePage::onTabTapped);
        selectPage(currentIndex_);
        if (g_updateCheckEnabled && !g_updateChecked) {
            // Set before the check starts, so a rebuild while it is still running does not start a
            // second one.
            g_updateChecked = true;
            update_ = new UpdateCheck(this, this);
            startDetached(update_->check(), "update check");
        }
    }
    layout_->addWidget(content_);
}

// A route other than the two tested, including the empty one of an index out of range, gives the
// UserCenter page.
QWidget *MyHomePage::makePage(int index) {
    const QString route = pages_.value(index).route;
    if (route == QLatin1String("HomePage")) return new HomePage;
    if (route == QLatin1String("Plans")) return new Plans;
    return new UserCenter;
}

// Creates the page the first time its tab is shown and reuses it afterwards, which keeps its state
// between taps. The slot is a QPointer, so a page that has been destroyed is made again. Does
// nothing while signed out, as there is no stack.
void MyHomePage::selectPage(int index) {
    if (!stack_ || index < 0 || index >= pageWidgets_.size()) return;
    if (!pageWidgets_[index]) {
        pageWidgets_[index] = makePage(index);
        stack_->addWidget(pageWidgets_[index]);
    }
    stack_->setCurrentWidget(pageWidgets_[index]);
    if (nav_) nav_->setCurrentIndex(index);
}

QWidget *MyHomePage::currentPage() const { return stack_ ? stack_->currentWidget() : nullptr; }

void MyHomePage::onTabTapped(int i) {
    if (i < 0 || i >= pages_.size()) return;
    currentIndex_ = i;
    selectPage(i);
    if (i == 0) {
        // A failed refresh is told there; the profile in use stays.
        if (auto *clash = ServiceRegistry::instance().find<ClashService>())
            startDetached(clash->subscriptionUpdater()->refresh(clash->subscriptionProfile(tr_("Tessamund"))),
                          "updateSubscription");
    } else if (i == 1) {
        if (auto *v2 = ServiceRegistry::instance().find<V2boardService>())
            startDetached(v2->getPlansList(), "getPlansList");
    }
}

void MyHomePage::onWindowClose() {
    if (g_exiting) return;
    // MainWindow has hidden itself already; without a tray nothing could bring it back.
    if (!shell::trayAvailable()) {
        if (QWidget *w = MainWindow::current()) w->showMinimized();
    }
}

void MyHomePage::onTrayIconMouseDown() {
    QWidget *w = MainWindow::current() ? MainWindow::current() : window();
    // show() alone would leave a minimised window minimised.
    if (w->isMinimized()) w->showNormal();
    else w->show();
    w->raise();
    w->activateWindow();
}

void MyHomePage::onTrayIconRightMouseDown() {
    QSystemTrayIcon *icon = TrayIconView::instance().trayIcon();
    QMenu *menu = icon ? icon->contextMenu() : nullptr;
    // Some tray hosts pop the menu themselves; never show it twice.
    if (menu && !menu->isVisible()) menu->popup(QCursor::pos());
}

void MyHomePage::onTrayActivated(QSystemTrayIcon::ActivationReason reason) {
    // Context is put off to a later event loop turn, so a tray host that opens the menu itself can
    // do so first and the visibility check then sees it.
    if (reason == QSystemTrayIcon::Trigger) onTrayIconMouseDown();
    else if (reason == QSystemTrayIcon::Context) QTimer::singleShot(0, this, &MyHomePage::onTrayIconRightMouseDown);
}

void MyHomePage::onTrayMenuItemClick(const TrayMenuItem &item) {
    if (item.key == QLatin1String("exit")) {
        exitProgram();
    } else if (item.key == QLatin1String("show")) {
        // The service shows the window; a minimised one must come back to its size as well.
        if (QWidget *w = MainWindow::current(); w && w->isMinimized()) w->showNormal();
    }
}

void MyHomePage::exitProgram() {
    if (g_exiting) return;
    g_exiting = exiting_ = true;
    // The flag is already set, so onWindowClose() ignores the close request this may trigger.
    if (QWidget *w = MainWindow::current()) w->close();
    // The lambda captures nothing: a coroutine reads captures from the closure, which is gone once
    // exitProgram() returns, while parameters are copied into the coroutine frame.
    auto run = [](QPointer<MyHomePage> self) -> QCoro::Task<> {
        if (auto *clash = ServiceRegistry::instance().find<ClashService>()) {
            try {
                // A failing daemon shutdown is logged and does not keep the program from ending.
                co_await clash->closeClashDaemon();
            } catch (const std::exception &e) {
                debugLog(QStringLiteral("closeClashDaemon failed: ") + QString::fromUtf8(e.what()));
            }
        }
        Q_UNUSED(self);
        if (exitHandler()) exitHandler()(0);
        else QCoreApplication::exit(0);
    };
    run(QPointer<MyHomePage>(this));
}

void MyHomePage::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ThemeData &t = ThemeController::instance().current();
    QWidget *w = window();
    const bool square = w->isMaximized() || w->isFullScreen() || w != MainWindow::current();
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    if (square) path.addRect(QRectF(rect()));
    else path.addRoundedRect(r, kWindowRadius, kWindowRadius);
    p.fillPath(path, t.scaffoldBackground);
    if (!square) {
        p.setPen(QPen(screens::hairline(t.dark), 1));
        p.drawPath(path);
    }
}

void MyHomePage::changeEvent(QEvent *e) {
    if (e->type() == QEvent::LanguageChange) update();
    QWidget::changeEvent(e);
}
