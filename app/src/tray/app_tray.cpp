#include "tray/app_tray.h"

#include "bean/clash_config_entity.h"
#include "translation/clash_translation.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QImageReader>
#include <QIcon>
#include <QJsonArray>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

static void initTrayResources() { Q_INIT_RESOURCE(tray); }

namespace {
QString portText(const std::optional<qint64> &p) { return p ? QString::number(*p) : QStringLiteral("null"); }
}  // namespace

AppTray &AppTray::instance() {
    static AppTray *tray = new AppTray();
    return *tray;
}

QIcon AppTray::iconFor(const QString &assetPath) {
    initTrayResources();
    // Every size the .ico holds, so the tray host picks the one it draws at rather than a scaled one.
    QImageReader reader(QStringLiteral(":/") + assetPath);
    QIcon icon;
    for (int i = 0; i < reader.imageCount(); ++i) {
        if (!reader.jumpToImage(i)) break;
        const QImage img = reader.read();
        if (!img.isNull()) icon.addPixmap(QPixmap::fromImage(img));
    }
    if (icon.isNull()) qCritical("tray icon %s is missing or unreadable: %s", qPrintable(assetPath), qPrintable(reader.errorString()));
    return icon;
}

AppTray::AppTray() : QObject(QCoreApplication::instance()) {
    if (qobject_cast<QApplication *>(QCoreApplication::instance()) && QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = new QSystemTrayIcon(this);
        realMenu_ = new QMenu();
        tray_->setContextMenu(realMenu_);
        // The icon's embedding window must go while the application still stands: deleted as a
        // child of the application object, it crashed the exit on X11 tray hosts.
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] {
            delete tray_;
            tray_ = nullptr;
            delete realMenu_;
            realMenu_ = nullptr;
        });
    }
}

void AppTray::setIcon(const QString &assetPath) {
    iconPath_ = assetPath;
    if (tray_) {
        tray_->setIcon(iconFor(assetPath));
        tray_->show();
    }
    emit iconChanged();
}

void AppTray::setContextMenu(const QList<TrayMenuItem> &items) {
    menu_ = items;
    rebuildRealMenu();
    emit menuChanged();
}

void AppTray::rebuildRealMenu() {
    if (!realMenu_) return;
    realMenu_->clear();
    realMenu_->setToolTipsVisible(true);
    for (const TrayMenuItem &item : menu_) {
        if (item.isSeparator()) {
            realMenu_->addSeparator();
            continue;
        }
        QAction *a = realMenu_->addAction(item.verbatim ? item.label : tr_(item.label));
        if (!item.tooltip.isEmpty()) a->setToolTip(tr_(item.tooltip));
        a->setEnabled(!item.disabled);
        const QString key = item.key;
        if (!key.isEmpty()) connect(a, &QAction::triggered, this, [this, key] { click(key); });
    }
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
        d << TrayMenuItem{{}, "normal", "复制终端代理命令", "复制代理命令到终端运行", true};
        d << TrayMenuItem::action("assr", "Set as system proxy", "click to set as system proxy");
    }
    return d;
}
