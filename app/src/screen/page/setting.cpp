#include "screen/page/setting.h"

#include "foundation/app_settings.h"
#include "foundation/log.h"
#include "foundation/preferences.h"
#include "foundation/service_registry.h"
#include "model/app_style.h"
#include "model/app_theme.h"
#include "platform/credential_store.h"
#include "screen/widgets/message_dialog.h"
#include "screen/widgets/screen_style.h"
#include "screen/widgets/settings_list.h"
#include "service/clash_service.h"
#include "service/dialog_service.h"
#include "tools/customlaunch.h"
#include "translation/clash_translation.h"
#include "translation/fixed_texts.h"
#include "ui/modal_barrier.h"
#include "ui/navigator.h"
#include "ui/overlay.h"

#include <QButtonGroup>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

std::function<void(int)> &exitHook() {
    static std::function<void(int)> hook;
    return hook;
}

struct PortTile {
    const char *title;
    const char *prompt;
    const char *coreKey;
    const char *preference;
    bool translateError;
};

constexpr PortTile kPortTiles[] = {
    {"Socks5 proxy port", "Enter custom port for Socks5 proxy port", "socks-port", "socks-port", false},
    {"HTTP proxy port", "Enter custom port for HTTP proxy port", "port", "http-port", false},
    {"Redir proxy port", "Enter custom port for redir proxy port", "redir-port", "redir-port", true},
    {"Mixed proxy port", "Enter custom port for mixed proxy port", "mixed-port", "mixed-port", true},
};

// A choice of the language dialog: the whole row takes the tap, not only the mark and its text.
class ChoiceRow : public QRadioButton {
public:
    ChoiceRow(const QString &text, QWidget *parent) : QRadioButton(text, parent) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setCursor(Qt::PointingHandCursor);
        setStyleSheet(sheets::choiceRow());
    }

protected:
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
};

QString portText(const std::optional<qint64> &v) { return v ? QString::number(*v) : QString(); }

}  // namespace

void Setting::setExitForTesting(std::function<void(int)> exit) { exitHook() = std::move(exit); }

Setting::Setting(QWidget *parent) : QWidget(parent) {
    clash_ = ServiceRegistry::instance().find<ClashService>();
    setObjectName("settingScreen");
    setAutoFillBackground(true);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    const auto top = screens::backTitleBar(this, QStringLiteral("settingTopBar"), QStringLiteral("settingBackButton"),
                                           QStringLiteral("settingTitle"));
    topBar_ = top.bar;
    back_ = top.back;
    title_ = top.title;
    outer->addWidget(topBar_);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("settingBody");
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll_, 1);
    if (clash_) connect(clash_, &ClashService::coreConfigChanged, this, &Setting::rebuild);
    connect(&ThemeController::instance(), &ThemeController::themeChanged, this, &Setting::rebuild);
    connect(&Localization::instance(), &Localization::localeChanged, this, &Setting::rebuild);
    rebuild();
}

void Setting::applyTopBar() {
    const ThemeData &t = ThemeController::instance().current();
    QPalette pal = palette();
    pal.setColor(QPalette::Window, t.scaffoldBackground);
    setPalette(pal);
    title_->setText(tr_("Setting"));
    title_->setFont(t.appBarTitle.font(t.fontFamily));
    title_->setStyleSheet(sheets::text(t.appBarTitle));
    back_->setIcon(QIcon(screens::svgPixmap("assets/icons/arrow_forward.svg", 24, t.appBarIcon, devicePixelRatioF())
                             .transformed(QTransform().scale(-1, 1))));
    back_->setToolTip(QStringLiteral("Back"));
    screens::styleIconButton(back_);
    // Shown only where there is a screen to go back to.
    back_->setVisible(Navigator::instance().depth() > 1 || Navigator::instance().top() == this);
}

// Built before it is pushed: whether there is a way back is known only once it shows.
void Setting::showEvent(QShowEvent *e) {
    QWidget::showEvent(e);
    back_->setVisible(Navigator::instance().depth() > 1 || Navigator::instance().top() == this);
}

void Setting::rebuild() {
    applyTopBar();
    // Keep keyboard focus on the same tile across a rebuild.
    const QString focused = focusWidget() ? focusWidget()->objectName() : QString();
    // The old list may be in the middle of delivering the tap that caused this rebuild.
    if (QWidget *old = scroll_->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    const int scrollPos = scroll_->verticalScrollBar()->value();
    auto *body = new QWidget;
    body->setObjectName("settingList");
    auto *list = new QVBoxLayout(body);
    list->setContentsMargins(0, 0, 0, 24);
    list->setSpacing(0);

    const std::optional<ClashConfigEntity> config = clash_ ? clash_->coreConfig() : std::nullopt;
    if (!config) {
        const ThemeData &t = ThemeController::instance().current();
        auto *loading = new QLabel(tr_("Loading"), body);
        loading->setObjectName("settingLoading");
        loading->setAlignment(Qt::AlignCenter);
        loading->setFont(screens::nsscFont(16));
        loading->setStyleSheet(sheets::text(t.primaryBodyMedium));
        list->addStretch(1);
        list->addWidget(loading);
        list->addStretch(1);
        scroll_->setWidget(body);
        return;
    }

    list->addWidget(settingsSection(tr_("Proxy"), body));
    const std::optional<qint64> ports[] = {config->socksPort, config->port, config->redirPort, config->mixedPort};
    for (int i = 0; i < 4; ++i) {
        const PortTile &p = kPortTiles[i];
        auto *tile = new SettingsTile(tr_(p.title), portText(ports[i]), body);
        tile->setObjectName(QStringLiteral("tile:") + p.coreKey);
        connect(tile, &SettingsTile::tapped, this,
                [this, p] { portDialog(p.prompt, p.coreKey, p.preference, p.translateError); });
        list->addWidget(tile);
    }
    auto *lan = new SettingsTile(tr_("allow_lan"), config->allowLan.value_or(false), body);
    lan->setObjectName("tile:allow-lan");
    connect(lan, &SettingsTile::toggled, this, [this](bool v) {
        if (clash_) clash_->changeConfigField("allow-lan", v);
    });
    list->addWidget(lan);
    auto *ipv6 = new SettingsTile(tr_("Enable IPv6"), config->ipv6.value_or(false), body);
    ipv6->setObjectName("tile:ipv6");
    connect(ipv6, &SettingsTile::toggled, this, [this](bool v) {
        if (clash_) clash_->changeConfigField("ipv6", v);
    });
    list->addWidget(ipv6);

    const Preferences &prefs = Preferences::instance();
    list->addWidget(settingsSection(tr_("System"), body));
    auto *language = new SettingsTile(tr_("Language"), prefs.getString("lan", QStringLiteral("zh_CN")), body);
    language->setObjectName("tile:language");
    connect(language, &SettingsTile::tapped, this, [this] { languageDialog(); });
    list->addWidget(language);
    auto *dark = new SettingsTile(tr_("Dark Theme"), prefs.getBool("is_dark"), body);
    dark->setObjectName("tile:dark");
    connect(dark, &SettingsTile::toggled, this, [this](bool v) { setDarkTheme(v); });
    list->addWidget(dark);
    auto *sys = new SettingsTile(tr_("Set as system proxy"), prefs.getBool("system_proxy"), body);
    sys->setObjectName("tile:system-proxy");
    connect(sys, &SettingsTile::toggled, this, [this](bool v) { setSystemProxySwitch(v); });
    list->addWidget(sys);
    auto *controller = new SettingsTile(tr_("Core controller"), QString(), body);
    controller->setObjectName("settingControllerTile");
    connect(controller, &SettingsTile::tapped, this,
            [] { Navigator::instance().pushNamed(QStringLiteral("ControllerAccess")); });
    list->addWidget(controller);
    auto *rate = new SettingsTile(tr_("Rate App"), QString(), body);
    rate->setObjectName("tile:rate");
    connect(rate, &SettingsTile::tapped, this, [this] { rateApp(); });
    list->addWidget(rate);
    auto *logoutTile = new SettingsTile(tr_("Logout"), QString(), body);
    logoutTile->setObjectName("tile:logout");
    connect(logoutTile, &SettingsTile::tapped, this, [this] { logout(); });
    list->addWidget(logoutTile);
    list->addStretch(1);

    scroll_->setWidget(body);
    scroll_->verticalScrollBar()->setValue(scrollPos);
    if (focused.startsWith("tile:"))
        if (auto *w = body->findChild<QWidget *>(focused)) w->setFocus();
}

bool Setting::applyPortText(const QString &text, const QString &coreKey, const QString &preferenceKey,
                            bool translateError) {
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    bool ok = decimal.match(text).hasMatch();
    const qlonglong n = ok ? text.toLongLong(&ok, 10) : 0;
    // A listener port is 0..65535; anything else would be stored and break the next start.
    if (!ok || n < 0 || n > 65535) {
        const QString error = QStringLiteral("no a valid port");
        Overlay::instance().showError(translateError ? tr_(error) : error);
        return false;
    }
    if (clash_) clash_->changeConfigField(coreKey, int(n));
    Preferences::instance().setInt(preferenceKey, int(n));
    return true;
}

QCoro::Task<> Setting::portDialog(QString promptKey, QString coreKey, QString preferenceKey, bool translateError) {
    auto *dialogs = ServiceRegistry::instance().find<DialogService>();
    if (!dialogs) co_return;
    QPointer<Setting> self(this);
    // Named values, not temporaries, around the co_await: GCC 12 destroys temporaries of a
    // co_await full-expression twice.
    std::function<void(const QString &)> onText = [self, coreKey, preferenceKey, translateError](const QString &t) {
        if (self) self->applyPortText(t, coreKey, preferenceKey, translateError);
    };
    const QString title = tr_(promptKey);
    auto dialog = dialogs->inputDialog(std::move(onText), title);
    co_await std::move(dialog);
}

ModalBarrier *Setting::languageDialog() {
    QWidget *bodyHost = nullptr;
    QWidget *card = screens::dialogCard(tr_("Language"), &bodyHost);
    auto *barrier = new ModalBarrier(modalHost(), card, /*dismissible=*/true);
    barrier->setObjectName("languageDialog");
    // The close button sits in the heading's corner.
    auto *close = new QToolButton(card);
    close->setObjectName("languageClose");
    close->setAutoRaise(true);
    close->setCursor(Qt::PointingHandCursor);
    close->setIcon(QIcon(screens::svgPixmap("assets/icons/close.svg", 20,
                                            ThemeController::instance().current().onSurface, devicePixelRatioF())));
    close->setToolTip(QStringLiteral("Close"));
    close->setFixedSize(32, 32);
    screens::styleIconButton(close);
    auto *choices = new QVBoxLayout(bodyHost);
    choices->setContentsMargins(0, 0, 0, 0);
    auto *group = new QButtonGroup(card);
    const QList<QPair<QString, QString>> languages{{fixedtext::chineseLanguageName(), QStringLiteral("zh_CN")},
                                                   {QStringLiteral("English"), QStringLiteral("en_US")}};
    const QString inUse = Localization::instance().languageCode() == QLatin1String("en") ? QStringLiteral("en_US")
                                                                                         : QStringLiteral("zh_CN");
    for (const auto &[n, locale] : languages) {
        auto *r = new ChoiceRow(n, bodyHost);
        r->setObjectName("language:" + n);
        r->setProperty("localeName", locale);
        r->setChecked(locale == inUse);
        QFont f = r->font();
        f.setPixelSize(16);
        r->setFont(f);
        r->setMinimumHeight(qMax(40, r->sizeHint().height()));
        group->addButton(r);
        choices->addWidget(r);
    }
    auto *submit = new QPushButton(tr_("Submit"), card);
    submit->setObjectName("languageSubmit");
    submit->setAutoDefault(false);
    submit->setCursor(Qt::PointingHandCursor);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(submit);
    static_cast<QVBoxLayout *>(card->layout())->addLayout(row);
    QPointer<ClashService> clash = clash_;
    connect(close, &QToolButton::clicked, barrier, &ModalBarrier::finish);
    connect(submit, &QPushButton::clicked, barrier, [barrier, group, clash] {
        if (QAbstractButton *chosen = group->checkedButton()) {
            const QString locale = chosen->property("localeName").toString();
            // Stored first, so the screens redrawn for the new locale already show it.
            Preferences::instance().setString("lan", locale);
            Localization::instance().setLocale(QLocale(locale));
        }
        if (clash) clash->updateTray();
        barrier->finish();
    });
    // The card is measured with its rows and button in place, not from a size asked before.
    choices->activate();
    card->layout()->invalidate();
    card->layout()->activate();
    barrier->open();
    close->move(card->width() - close->width() - 10, 12);
    close->raise();
    submit->setFocus();
    return barrier;
}

QCoro::Task<> Setting::setDarkTheme(bool dark) {
    Preferences::instance().setBool("is_dark", dark);
    ThemeController::instance().setDark(dark);
    rebuild();
    co_return;
}

QCoro::Task<> Setting::setSystemProxySwitch(bool on) {
    QPointer<Setting> self(this);
    QPointer<ClashService> clash = clash_;
    if (clash) {
        if (on) co_await clash->setSystemProxy();
        else co_await clash->clearSystemProxy();
    }
    Preferences::instance().setBool("system_proxy", on);
    if (self) self->rebuild();
    Overlay::instance().showSuccess(tr_("Success"), 2000);
}

QCoro::Task<> Setting::rateApp() { co_await customLaunch(AppSettings::get().storeUrl); }

QCoro::Task<> Setting::logout() {
    QPointer<ClashService> clash = clash_;
    co_await CredentialStore::instance().remove(QStringLiteral("Authorization"));
    if (clash) co_await clash->clearSystemProxy();
    debugLog("logout: exit");
    if (exitHook()) exitHook()(0);
    else QCoreApplication::exit(0);
}

void Setting::keyPressEvent(QKeyEvent *e) {
    if (e->key() == Qt::Key_Escape && isTopScreen(this) && Navigator::instance().depth() > 1) {
        Navigator::instance().pop();
        return;
    }
    QWidget::keyPressEvent(e);
}
