#pragma once
// The tray icon and its context menu, kept as data (the model) so it can be checked without a
// tray host; the real QSystemTrayIcon mirrors the model when the desktop has a tray.

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

class QIcon;
class QMenu;
class QSystemTrayIcon;
struct ClashConfigEntity;

struct TrayMenuItem {
    QString key;  // empty for status lines and separators
    QString type = QStringLiteral("normal");  // "normal" or "separator"
    QString label;
    QString tooltip;
    bool disabled = false;
    // Status lines built from data are shown as they are; every other label is a translation key.
    bool verbatim = false;

    static TrayMenuItem separator() { return {{}, QStringLiteral("separator"), {}, {}, true}; }
    // A fixed status line (translated).
    static TrayMenuItem status(const QString &label) { return {{}, QStringLiteral("normal"), label, {}, true}; }
    // A status line made from data (shown as it is).
    static TrayMenuItem dataLine(const QString &label) {
        return {{}, QStringLiteral("normal"), label, {}, true, true};
    }
    static TrayMenuItem action(const QString &key, const QString &label, const QString &tooltip = {}) {
        return {key, QStringLiteral("normal"), label, tooltip, false};
    }
    bool isSeparator() const { return type == QLatin1String("separator"); }
    bool operator==(const TrayMenuItem &) const = default;
};

class TrayListener {
public:
    virtual ~TrayListener() = default;
    virtual void onTrayMenuItemClick(const TrayMenuItem &item) = 0;
};

inline const QString kTrayIcon = QStringLiteral("assets/images/rocket.ico");
inline const QString kTrayIconConnected = QStringLiteral("assets/images/rocket_connected.ico");

class AppTray : public QObject {
    Q_OBJECT
public:
    static AppTray &instance();

    void setIcon(const QString &assetPath);
    // The bundled icon at `assetPath` ("assets/images/rocket.ico"), with every size it holds.
    static QIcon iconFor(const QString &assetPath);
    void setContextMenu(const QList<TrayMenuItem> &items);
    QString iconPath() const { return iconPath_; }
    QList<TrayMenuItem> menu() const { return menu_; }

    // Listeners get every click, in registration order.
    void addListener(TrayListener *listener);
    void removeListener(TrayListener *listener);
    int listenerCount() const { return int(listeners_.size()); }
    // A click on the menu item with `key` (what the real menu's actions call).
    void click(const QString &key);

    // The platform tray icon, or null when the desktop has no tray.
    QSystemTrayIcon *trayIcon() const { return tray_; }

signals:
    void menuChanged();
    void iconChanged();

private:
    AppTray();
    void rebuildRealMenu();
    QString iconPath_;
    QList<TrayMenuItem> menu_;
    QList<TrayListener *> listeners_;
    QSystemTrayIcon *tray_ = nullptr;
    QMenu *realMenu_ = nullptr;
};

// Sets the plain icon and the menu: `details` first (when given), then "Show", a separator, "Exit".
QCoro::Task<> initAppTray(std::optional<QList<TrayMenuItem>> details = std::nullopt);

// The status part of the menu as ClashService.updateTray composes it.
QList<TrayMenuItem> composeTrayDetails(const QString &currentProfile, const QJsonObject &proxiesData,
                                       const std::optional<ClashConfigEntity> &coreConfig, bool systemProxy);
