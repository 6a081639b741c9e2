#pragma once
// The desktop's tray icon and its menu, mirroring the tray model (service/tray_menu) when the
// desktop has a tray; its menu's actions are clicks on the model.

#include "service/tray_menu.h"

#include <QObject>

class QIcon;
class QMenu;
class QSystemTrayIcon;

class TrayIconView : public QObject {
    Q_OBJECT
public:
    // Created on first use; follows the model from then on.
    static TrayIconView &instance();

    // The bundled icon at `assetPath` ("assets/images/rocket.ico"), with every size it holds.
    static QIcon iconFor(const QString &assetPath);

    // The platform tray icon, or null when the desktop has no tray.
    QSystemTrayIcon *trayIcon() const { return tray_; }

private:
    TrayIconView();
    void showIcon();
    void rebuildMenu();
    QSystemTrayIcon *tray_ = nullptr;
    QMenu *menu_ = nullptr;
};
