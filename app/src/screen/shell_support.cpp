#include "screen/shell_support.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>
#include <QSystemTrayIcon>
#include <QWidget>

static void initShellQrc() { Q_INIT_RESOURCE(shell); }

namespace shell {
namespace {
std::optional<bool> g_trayOverride;
}

bool trayAvailable() {
    if (g_trayOverride) return *g_trayOverride;
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void setTrayAvailableForTesting(std::optional<bool> available) { g_trayOverride = available; }

void hideWindow(QWidget *window) {
    if (!window) return;
    if (trayAvailable()) {
        window->hide();
    } else {
        window->showMinimized();
    }
}

void initShellResources() {
    static bool done = false;
    if (done) return;
    done = true;
    initShellQrc();
}

QPixmap tintedSvg(const QString &assetPath, int height, const QColor &color, qreal dpr) {
    initShellResources();
    QSvgRenderer svg(QStringLiteral(":/") + assetPath);
    const QSizeF natural = svg.isValid() ? QSizeF(svg.defaultSize()) : QSizeF(1, 1);
    const int width = qMax(1, qRound(height * natural.width() / qMax<qreal>(1, natural.height())));
    QPixmap pm(QSize(width, height) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    svg.render(&p, QRectF(0, 0, width, height));
    if (color.isValid()) {
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(QRectF(0, 0, width, height), color);
    }
    return pm;
}

}  // namespace shell
