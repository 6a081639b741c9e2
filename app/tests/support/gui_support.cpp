#include "gui_support.h"

#include "ui/navigator.h"

#include <QStackedWidget>
#include <QWidget>
#include <gtest/gtest.h>

namespace pmtest {

ToastRecorder::ToastRecorder() {
    connect(&Overlay::instance(), &Overlay::shown, this, [this](Overlay::Kind kind, const QString &text) {
        shown.push_back({kind, text});
    });
}

int ToastRecorder::indexOf(const QString &text) const {
    for (int i = 0; i < shown.size(); ++i)
        if (shown[i].text == text) return i;
    return -1;
}

void failOnMissingScreen() {
    Navigator::setMissingScreenHook(
        [](const QString &name) { ADD_FAILURE() << "screen not registered: " << name.toStdString(); });
}

void resetScreens() {
    Overlay::instance().dismiss();
    Navigator &nav = Navigator::instance();
    while (nav.depth() > 0) {
        QWidget *w = nav.top();
        nav.host()->removeWidget(w);
        w->deleteLater();
    }
    // The service pushes these by name; what they show is the screens' tests' matter.
    for (const char *name : {"LoginPage", "MyHomePage", "Plans", "PlansPage", "Orders", "Servers", "InvitationPage",
                             "EventsPage", "KnowledgePage", "NoticesPage"})
        if (!nav.hasScreen(name)) nav.registerScreen(name, [] { return new QWidget; });
}

}  // namespace pmtest
