#pragma once
// The world of the shell tests: the real core service, the dialog service and the panel service
// against the stand-in panel, one window, all for the whole test process (the core and its lock
// exist once per process).

#include "core_world.h"
#include "recorders.h"
#include "world_support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QUrl>

class ClashService;
class MainWindow;
class V2boardService;

namespace shelltest {

struct World {
    pmtest::DemoPanel panel;
    ClashService *clash = nullptr;
    V2boardService *v2 = nullptr;
    MainWindow *window = nullptr;
    QString work;  // the core's work directory
};

// Built on first use.
World &world();
// Signs the demo account in (once); true when signed in.
bool signIn();

using pmtest::run;

using pmtest::LogLines;
using pmtest::UrlRecorder;

}  // namespace shelltest
