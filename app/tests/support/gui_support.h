#pragma once
// What the GUI tests add to the shared test world: toasts as the overlay shows them and a clean
// navigator.

#include "ui/overlay.h"

#include <QList>
#include <QObject>
#include <QString>

namespace pmtest {

// Every toast and busy message the overlay shows while it lives (the services' and the screens').
class ToastRecorder : public QObject {
public:
    struct Shown {
        Overlay::Kind kind;
        QString text;
    };
    ToastRecorder();
    QList<Shown> shown;
    bool sawText(const QString &text) const { return indexOf(text) >= 0; }
    int indexOf(const QString &text) const;
};

// Makes every request for a screen nothing registered fail the running test (the default).
void failOnMissingScreen();

// Takes every screen off the navigator and dismisses the overlay; the screens services push by
// name are registered as empty pages when nothing else registered them.
void resetScreens();

}  // namespace pmtest
