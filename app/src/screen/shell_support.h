#pragma once
// Small pieces the window shell shares: the tray-or-not decision, hiding the window the way the
// desktop allows, and tinted SVG icons from the bundled assets.

#include <QColor>
#include <QPixmap>
#include <QString>

#include <optional>

class QWidget;

namespace shell {

// Whether the desktop shows a system tray (tests may decide instead).
bool trayAvailable();
void setTrayAvailableForTesting(std::optional<bool> available);

// Hides `window` when the tray can bring it back; otherwise minimises it, so it stays reachable.
void hideWindow(QWidget *window);

// An asset ("assets/home.svg") rendered `height` px high (device-pixel aware), in `color`.
QPixmap tintedSvg(const QString &assetPath, int height, const QColor &color, qreal dpr = 1.0);

// Makes the bundled shell assets available (the library is static).
void initShellResources();

}  // namespace shell
