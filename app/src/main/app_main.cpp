#include "main/app_main.h"

#include "foundation/preferences.h"
#include "ui/navigator.h"
#include "ui/overlay.h"

#include <QApplication>
#include <QStackedWidget>

int runPellowmere(int argc, char **argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Pellowmere");
    QApplication::setOrganizationName("Pellowmere");
    Preferences::instance().open();
    QWidget *window = Navigator::instance().host();
    window->setWindowFlag(Qt::FramelessWindowHint);
    window->resize(700, 800);
    window->setMinimumSize(700, 800);
    Overlay::instance().attach(window);
    window->show();
    return app.exec();
}
