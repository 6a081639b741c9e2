#include "tray/app_tray.h"

#include "translation/clash_translation.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QImageReader>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

static void initTrayResources() { Q_INIT_RESOURCE(tray); }

TrayIconView &TrayIconView::instance() {
    static TrayIconView *view = new TrayIconView();
    return *view;
}

QIcon TrayIconView::iconFor(const QString &assetPath) {
    initTrayResources();
    // Every size the .ico holds, so the tray host picks the one it draws at rather than a scaled one.
    QImageReader reader(QStringLiteral(":/") + assetPath);
    QIcon icon;
    for (int i = 0; i < reader.imageCount(); ++i) {
        if (!reader.jumpToImage(i)) break;
        const QImage img = reader.read();
        if (!img.isNull()) icon.addPixmap(QPixmap::fromImage(img));
    }
    if (icon.isNull())
        qCritical("tray icon %s is missing or unreadable: %s", qPrintable(assetPath), qPrintable(reader.errorString()));
    return icon;
}

TrayIconView::TrayIconView() : QObject(QCoreApplication::instance()) {
    if (qobject_cast<QApplication *>(QCoreApplication::instance()) && QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = new QSystemTrayIcon(this);
        menu_ = new QMenu();
        tray_->setContextMenu(menu_);
        // The icon's embedding window must go while the application still stands: deleted as a
        // child of the application object, it crashed the exit on X11 tray hosts.
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] {
            delete tray_;
            tray_ = nullptr;
            delete menu_;
            menu_ = nullptr;
        });
    }
    AppTray &model = AppTray::instance();
    connect(&model, &AppTray::iconChanged, this, &TrayIconView::showIcon);
    connect(&model, &AppTray::menuChanged, this, &TrayIconView::rebuildMenu);
    if (!model.iconPath().isEmpty()) showIcon();
    rebuildMenu();
}

void TrayIconView::showIcon() {
    if (!tray_) return;
    tray_->setIcon(iconFor(AppTray::instance().iconPath()));
    tray_->show();
}

void TrayIconView::rebuildMenu() {
    if (!menu_) return;
    menu_->clear();
    menu_->setToolTipsVisible(true);
    for (const TrayMenuItem &item : AppTray::instance().menu()) {
        if (item.isSeparator()) {
            menu_->addSeparator();
            continue;
        }
        QAction *a = menu_->addAction(item.verbatim ? item.label : tr_(item.label));
        if (!item.tooltip.isEmpty()) a->setToolTip(tr_(item.tooltip));
        a->setEnabled(!item.disabled);
        const QString key = item.key;
        if (!key.isEmpty()) connect(a, &QAction::triggered, this, [key] { AppTray::instance().click(key); });
    }
}
