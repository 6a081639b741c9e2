#include "service/tray_menu.h"

#include "bean/clash_config_entity.h"
#include "translation/fixed_texts.h"

#include <QCoreApplication>
#include <QJsonArray>

namespace {
QString portText(const std::optional<qint64> &p) { return p ? QString::number(*p) : QStringLiteral("null"); }
}  // namespace

AppTray &AppTray::instance() {
    static AppTray *tray = new AppTray();
    return *tray;
}

AppTray::AppTray() : QObject(QCoreApplication::instance()) {}

void AppTray::setIcon(const QString &assetPath) {
    iconPath_ = assetPath;
    emit iconChanged();
}

void AppTray::setContextMenu(const QList<TrayMenuItem> &items) {
    menu_ = items;
    emit menuChanged();
}

void AppTray::addListener(TrayListener *listener) {
    if (!listeners_.contains(listener)) listeners_ << listener;
}

void AppTray::removeListener(TrayListener *listener) { listeners_.removeAll(listener); }

void AppTray::click(const QString &key) {
    TrayMenuItem clicked;
    bool found = false;
    for (const TrayMenuItem &item : menu_) {
        if (item.key == key && !item.disabled) {
            clicked = item;
            found = true;
            break;
        }
    }
    if (!found) return;
    const auto listeners = listeners_;
    for (TrayListener *l : listeners) {
        if (listeners_.contains(l)) l->onTrayMenuItemClick(clicked);
    }
}

QCoro::Task<> initAppTray(std::optional<QList<TrayMenuItem>> details) {
    AppTray &tray = AppTray::instance();
    tray.setIcon(kTrayIcon);
    QList<TrayMenuItem> items;
    if (details) items = *details;
    items << TrayMenuItem::action("show", "Show") << TrayMenuItem::separator() << TrayMenuItem::action("exit", "Exit");
    tray.setContextMenu(items);
    co_return;
}

QList<TrayMenuItem> composeTrayDetails(const QString &currentProfile, const QJsonObject &proxiesData,
                                       const std::optional<ClashConfigEntity> &coreConfig, bool systemProxy) {
    QList<TrayMenuItem> d;
    d << TrayMenuItem::dataLine("profile: " + currentProfile);
    if (proxiesData.contains("proxies")) {
        // The core writes its proxies map with sorted keys, the same order QJsonObject keeps.
        const QJsonObject proxies = proxiesData.value("proxies").toObject();
        int shown = 0;
        for (auto it = proxies.begin(); it != proxies.end(); ++it) {
            const QJsonObject p = it.value().toObject();
            if (p.value("type").toString() != QLatin1String("Selector")) continue;
            if (shown == 5) {
                d << TrayMenuItem::dataLine("...");
                break;
            }
            d << TrayMenuItem::dataLine(p.value("name").toString() + ": " + p.value("now").toString());
            ++shown;
        }
    }
    if (coreConfig) {
        d << TrayMenuItem::dataLine("http: " + portText(coreConfig->port));
        d << TrayMenuItem::dataLine("socks: " + portText(coreConfig->socksPort));
    }
    d << TrayMenuItem::separator();
    if (systemProxy) {
        d << TrayMenuItem::status("System proxy now.");
        d << TrayMenuItem::action("ausr", "Unset system proxy", "click to reset system proxy");
        d << TrayMenuItem::action("cpoy", "Copy terminal proxy command",
                                  "Copy the proxy command and run it in the terminal");
        d << TrayMenuItem::separator();
    } else {
        d << TrayMenuItem::status("Not system proxy yet.");
        d << TrayMenuItem{{}, "normal", fixedtext::copyProxyCommand(), fixedtext::copyProxyCommandTip(), true};
        d << TrayMenuItem::action("assr", "Set as system proxy", "click to set as system proxy");
    }
    return d;
}
