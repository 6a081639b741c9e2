#include "ui/presenter.h"

#include "foundation/announcer.h"
#include "platform/launcher.h"
#include "platform/system_proxy_guard.h"
#include "ui/confirm_dialog.h"
#include "ui/input_dialog.h"
#include "ui/loading_dialog.h"
#include "ui/navigator.h"
#include "ui/overlay.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QMessageBox>
#include <QSessionManager>
#include <QStackedWidget>

namespace {
bool g_installed = false;

NoticeKind noticeKind(Overlay::Kind kind) {
    switch (kind) {
    case Overlay::Kind::Info: return NoticeKind::Info;
    case Overlay::Kind::Success: return NoticeKind::Success;
    case Overlay::Kind::Error: return NoticeKind::Error;
    case Overlay::Kind::Busy: return NoticeKind::Busy;
    case Overlay::Kind::None: break;
    }
    return NoticeKind::None;
}

void present(const Notice &n) {
    Overlay &overlay = Overlay::instance();
    switch (n.kind) {
    case NoticeKind::Info: overlay.showInfo(n.text, n.durationMs); break;
    case NoticeKind::Success: overlay.showSuccess(n.text, n.durationMs); break;
    case NoticeKind::Error: overlay.showError(n.text, n.durationMs); break;
    case NoticeKind::Busy: overlay.showBusy(n.text); break;
    case NoticeKind::None: overlay.dismiss(); break;
    }
}

void follow(const RouteRequest &r) {
    Navigator &nav = Navigator::instance();
    switch (r.kind) {
    case RouteKind::Push: nav.pushNamed(r.name); break;
    case RouteKind::ReplaceAll: nav.replaceAllNamed(r.name); break;
    case RouteKind::PopToOrPush:
        if (!nav.popToNamed(r.name)) nav.pushNamed(r.name);
        break;
    case RouteKind::PopToOrReplaceAll:
        if (!nav.popToNamed(r.name)) nav.replaceAllNamed(r.name);
        break;
    }
}

void windowAction(WindowRequest r) {
    QWidget *w = Navigator::instance().host()->window();
    if (r == WindowRequest::Close) {
        w->close();
        return;
    }
    w->show();
    w->raise();
    w->activateWindow();
}

void showFatal(const QString &text) {
    if (qobject_cast<QApplication *>(QCoreApplication::instance()) &&
        QGuiApplication::platformName() != QLatin1String("offscreen")) {
        QMessageBox::critical(nullptr, QStringLiteral("Pellowmere"), text);
    }
}
}  // namespace

bool Presenter::installed() { return g_installed; }

void Presenter::install() {
    if (g_installed) return;
    g_installed = true;
    Announcer &say = Announcer::instance();
    Overlay &overlay = Overlay::instance();
    QObject::connect(&say, &Announcer::noticeRequested, &overlay, &present);
    QObject::connect(&say, &Announcer::dismissRequested, &overlay, &Overlay::dismiss);
    // What the overlay shows and takes down on its own (expiry, taps, the screens' toasts) is
    // told back, so the logic's idea of the current notice stays true.
    QObject::connect(&overlay, &Overlay::shown, &say, [](Overlay::Kind kind, const QString &text) {
        Announcer::instance().noteShown(noticeKind(kind), text);
    });
    QObject::connect(&overlay, &Overlay::dismissed, &say, [] { Announcer::instance().noteDismissed(); });
    QObject::connect(&say, &Announcer::routeRequested, &overlay, &follow);
    QObject::connect(&say, &Announcer::inputDialogRequested, &overlay, &showInputDialog);
    QObject::connect(&say, &Announcer::confirmDialogRequested, &overlay, &showConfirmDialog);
    QObject::connect(&say, &Announcer::loadingOpenRequested, &overlay,
                     [](const QString &text) { LoadingDialogStack::instance().open(text); });
    QObject::connect(&say, &Announcer::loadingCloseRequested, &overlay, [] { LoadingDialogStack::instance().close(); });
    QObject::connect(&say, &Announcer::copyRequested, &overlay, [](const QString &text) {
        if (auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) gui->clipboard()->setText(text);
    });
    QObject::connect(&say, &Announcer::windowRequested, &overlay, &windowAction);
    QObject::connect(&say, &Announcer::fatalRequested, &overlay, &showFatal);
    Launcher::setDesktopOpener([](const QUrl &url) { return QDesktopServices::openUrl(url); });
    if (auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        // The session manager asks before a logout or shutdown ends the program.
        QObject::connect(
            gui, &QGuiApplication::commitDataRequest, gui, [](QSessionManager &) { SystemProxyGuard::sessionEnding(); },
            Qt::DirectConnection);
    }
}
