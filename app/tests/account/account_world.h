#pragma once
// The world of the account screens' tests: the stand-in panel, the real services (core included,
// as a sign-in hands the subscription to it), one window with the real main view under the
// navigator and the overlay, and every route of the product registered.

#include "core_world.h"
#include "world_support.h"

#include "generated/json/base/json_value.h"

#include <QStringList>

class MainWindow;
class V2boardService;

namespace accounttest {

struct World {
    pmtest::DemoPanel panel;
    V2boardService *v2 = nullptr;
    MainWindow *window = nullptr;
};

World &world();
using pmtest::run;

// A call on the panel's control endpoint; the reply's "data".
Json control(const QByteArray &verb, const QString &path, const Json &body = Json());
// How many requests to `path` ("passport/auth/login") arrived since the last clearRequests().
int requestsTo(const QString &path);
void clearRequests();
// The last e-mail code the panel sent to `email`.
QString codeFor(const QString &email);

}  // namespace accounttest
