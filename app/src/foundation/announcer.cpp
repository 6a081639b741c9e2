#include "foundation/announcer.h"

#include "foundation/log.h"

#include <QCoreApplication>
#include <QMetaMethod>

Announcer &Announcer::instance() {
    static Announcer *announcer = new Announcer();
    return *announcer;
}

void Announcer::notice(NoticeKind kind, const QString &text, int durationMs) {
    noteShown(kind, text);
    emit noticeRequested(Notice{kind, text, durationMs});
}

void Announcer::dismissNotice() {
    noteDismissed();
    emit dismissRequested();
}

void Announcer::noteShown(NoticeKind kind, const QString &text) {
    kind_ = kind;
    text_ = text;
    ++serial_;
}

void Announcer::noteDismissed() {
    kind_ = NoticeKind::None;
    text_.clear();
}

void Announcer::route(RouteKind kind, const QString &name) { emit routeRequested(RouteRequest{kind, name}); }

bool Announcer::inputDialog(InputDialogRequest request) {
    if (!isSignalConnected(QMetaMethod::fromSignal(&Announcer::inputDialogRequested))) {
        qCritical("input dialog \"%s\" asked for with no presenter to show it", qPrintable(request.title));
        return false;
    }
    emit inputDialogRequested(request);
    return true;
}

bool Announcer::confirmDialog(ConfirmDialogRequest request) {
    if (!isSignalConnected(QMetaMethod::fromSignal(&Announcer::confirmDialogRequested))) {
        qCritical("dialog \"%s\" asked for with no presenter to show it", qPrintable(request.title));
        return false;
    }
    emit confirmDialogRequested(request);
    return true;
}

void Announcer::openLoading(const QString &text) { emit loadingOpenRequested(text); }
void Announcer::closeLoading() { emit loadingCloseRequested(); }
void Announcer::copyText(const QString &text) { emit copyRequested(text); }
void Announcer::window(WindowRequest request) { emit windowRequested(request); }
void Announcer::fatal(const QString &text) { emit fatalRequested(text); }
