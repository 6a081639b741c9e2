#pragma once
// The world of the shop tests: the stand-in panel, the real core, dialog and panel services, one
// window with the navigator and the overlay, and a launcher that records payment pages instead
// of opening a browser. Built once per test process.

#include "world_support.h"

#include "generated/json/base/json_value.h"
#include "ui/overlay.h"

#include <QList>
#include <QPair>
#include <QUrl>

class ClashService;
class MainWindow;
class ModalBarrier;
class V2boardService;

namespace shoptest {

struct World {
    pmtest::DemoPanel panel;
    ClashService *clash = nullptr;
    V2boardService *v2 = nullptr;
    MainWindow *window = nullptr;
    QList<QUrl> launched;
};

World &world();
// A control or API call to the stand-in panel (synchronous, bounded); the reply's JSON.
Json call(const QByteArray &verb, const QString &path, const std::optional<Json> &body = std::nullopt);
// A fresh account (no plan, no balance unless `set` says so), signed in.
bool signInNewUser(const QString &email, const Json &set = Json::object());
// Cancels every pending order of the signed-in user.
void cancelPending();
// The visible modal layer of that name, waiting a little for it.
ModalBarrier *openBarrier(const QString &name, int timeoutMs = 3000);
// Clicks a widget's centre.
void click(QWidget *w);

// Every toast and busy message shown while it lives.
struct Toasts : QObject {
    Toasts();
    QList<QPair<Overlay::Kind, QString>> seen;
    bool saw(Overlay::Kind kind, const QString &text) const { return seen.contains({kind, text}); }
    bool sawKind(Overlay::Kind kind) const {
        for (const auto &s : seen)
            if (s.first == kind) return true;
        return false;
    }
};

}  // namespace shoptest
