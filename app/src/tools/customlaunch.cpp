#include "tools/customlaunch.h"

#include "foundation/log.h"
#include "platform/launcher.h"

bool isLaunchableScheme(const QString &scheme) {
    const QString s = scheme.toLower();
    return s == "http" || s == "https" || s == "tg" || s == "mailto";
}

QCoro::Task<> customLaunch(QUrl uri) {
    Launcher &launcher = Launcher::current();
    if (!isLaunchableScheme(uri.scheme()) || !launcher.canLaunch(uri)) {
        debugLog("cant launch");
        co_return;
    }
    if (!launcher.launch(uri)) debugLog("cant launch");
    co_return;
}
