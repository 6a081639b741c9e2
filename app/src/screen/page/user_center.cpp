#include "screen/page/user_center.h"

#include "foundation/detach.h"
#include "foundation/service_registry.h"
#include "model/app_style.h"
#include "model/app_theme.h"
#include "screen/page/proxy.h"
#include "screen/page/setting.h"
#include "screen/screen_frame.h"
#include "screen/widgets/settings_list.h"
#include "service/clash_service.h"
#include "service/v2board_service.h"
#include "tools/customlaunch.h"
#include "translation/clash_translation.h"
#include "ui/navigator.h"
#include "ui/overlay.h"

#include <QScrollArea>
#include <QVBoxLayout>

UserCenter::UserCenter(QWidget *parent) : QWidget(parent) {
    setObjectName("UserCenter");
    state_.v2 = ServiceRegistry::instance().find<V2boardService>();
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("userCenterList");
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setStyleSheet(sheets::clearScroll());
    col->addWidget(scroll_);
    connect(&Localization::instance(), &Localization::localeChanged, this, &UserCenter::rebuild);
    connect(&ThemeController::instance(), &ThemeController::themeChanged, this, &UserCenter::rebuild);
    rebuild();
}

void UserCenter::rebuild() {
    if (QWidget *old = scroll_->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    auto *body = new QWidget;
    auto *list = new QVBoxLayout(body);
    list->setContentsMargins(0, 0, 0, 24);
    list->setSpacing(0);
    const auto push = [](const char *name) {
        return [name] { Navigator::instance().pushNamed(QString::fromLatin1(name)); };
    };
    struct Entry {
        const char *key;
        std::function<void()> run;
    };
    const struct {
        const char *section;
        QList<Entry> tiles;
    } sections[] = {
        {"SUBSCRIPTION",
         {{"Purchase Subscription", push("PlansPage")},
          {"Access Point Status", push("Servers")},
          {"Knowledge", push("KnowledgePage")},
          {"Earn Traffic and Time", push("EventsPage")},
          {"Proxy", [this] { openProxy(); }},
          {"Connections", push("Connections")},
          {"Logs", push("Logs")}}},
        {"BILLING", {{"My Orders", push("Orders")}, {"My Invitation", push("InvitationPage")}}},
        {"ACCOUNT",
         {{"announcements", push("NoticesPage")},
          {"My Tickets", [this] { startDetached(openTickets(), QStringLiteral("openTickets")); }},
          {"Set Mtproto", [this] { openTelegramProxy(); }},
          {"Setting", [this] { openSetting(); }}}},
    };
    for (const auto &s : sections) {
        list->addWidget(settingsSection(tr_(s.section), body));
        for (const Entry &e : s.tiles) {
            auto *tile = new SettingsTile(tr_(e.key), QString(), body);
            tile->setObjectName(QStringLiteral("tile:") + e.key);
            connect(tile, &SettingsTile::tapped, this, e.run);
            list->addWidget(tile);
            if (QLatin1String(e.key) == QLatin1String("Setting")) setting_ = tile;
            if (QLatin1String(e.key) == QLatin1String("Proxy")) proxy_ = tile;
        }
    }
    list->addStretch(1);
    scroll_->setWidget(body);
}

SettingsTile *UserCenter::tile(const QString &key) const {
    return scroll_->widget() ? scroll_->widget()->findChild<SettingsTile *>(QStringLiteral("tile:") + key) : nullptr;
}

void UserCenter::openSetting() { ScreenFrame::push(new Setting); }
void UserCenter::openProxy() { ScreenFrame::push(new Proxy); }

QCoro::Task<> UserCenter::openTickets() {
    QPointer<V2boardService> v2 = state_.v2;
    if (!v2) co_return;
    const std::optional<QString> url = co_await v2->quickUrl(QStringLiteral("ticket"));
    // Without a link the panel client has already shown why.
    if (url) co_await customLaunch(QUrl(*url));
}

std::optional<QUrl> UserCenter::telegramProxyLink(const std::optional<ClashConfigEntity> &coreConfig, QString *why) {
    const auto say = [why](const QString &text) {
        if (why) *why = text;
        return std::nullopt;
    };
    if (!coreConfig) return say(tr_("The proxy core is not ready yet, so it cannot be the Telegram proxy"));
    const ClashConfigEntity &config = *coreConfig;
    // A closed SOCKS listener has port 0; the mixed listener speaks SOCKS as well.
    qint64 port = config.socksPort.value_or(0);
    if (port <= 0) port = config.mixedPort.value_or(0);
    if (port <= 0 || port > 65535)
        return say(tr_("Neither the SOCKS port nor the mixed port is open, so there is no Telegram proxy"));
    return QUrl(QStringLiteral("tg://socks?server=127.0.0.1&port=") + QString::number(port));
}

void UserCenter::openTelegramProxy() {
    QString why;
    auto *clash = ServiceRegistry::instance().find<ClashService>();
    const std::optional<QUrl> link = telegramProxyLink(clash ? clash->coreConfig() : std::nullopt, &why);
    if (!link) {
        Overlay::instance().showError(why);
        return;
    }
    startDetached(customLaunch(*link), QStringLiteral("customLaunch"));
}
