#pragma once
// The tray icon and its context menu as data: what the logic sets and which clicks it hears. The
// GUI mirrors it into the desktop's tray icon (tray/app_tray).

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

struct ClashConfigEntity;

struct TrayMenuItem {
    QString key;                              // empty for status lines and separators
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
    static TrayMenuItem dataLine(const QString &label) { return {{}, QStringLiteral("normal"), label, {}, true, true}; }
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
    void setContextMenu(const QList<TrayMenuItem> &items);
    QString iconPath() const { return iconPath_; }
    QList<TrayMenuItem> menu() const { return menu_; }

    // Listeners get every click, in registration order.
    void addListener(TrayListener *listener);
    void removeListener(TrayListener *listener);
    int listenerCount() const { return int(listeners_.size()); }
    // A click on the menu item with `key` (what the real menu's actions call).
    void click(const QString &key);

signals:
    void menuChanged();
    void iconChanged();

private:
    AppTray();
    QString iconPath_;
    QList<TrayMenuItem> menu_;
    QList<TrayListener *> listeners_;
};

// Sets the plain icon and the menu: `details` first (when given), then "Show", a separator, "Exit".
QCoro::Task<> initAppTray(std::optional<QList<TrayMenuItem>> details = std::nullopt);

// The status part of the menu as ClashService.updateTray composes it.
QList<TrayMenuItem> composeTrayDetails(const QString &currentProfile, const QJsonObject &proxiesData,
                                       const std::optional<ClashConfigEntity> &coreConfig, bool systemProxy);
