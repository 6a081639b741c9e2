#include "tools/customlaunch.h"

#include "foundation/log.h"
#include "platform/launcher.h"

bool isLaunchableScheme(const QString &scheme) {
    const QString s = scheme.toLower();
    return s == "http" || s == "https" || s == "tg" || s == "mailto";
}

bool tryLaunch(const QUrl &uri) {
    Launcher &launcher = Launcher::current();
    if (!isLaunchableScheme(uri.scheme()) || !launcher.canLaunch(uri) || !launcher.launch(uri)) {
        debugLog("cant launch");
        return false;
    }
    return true;
}

QCoro::Task<> customLaunch(QUrl uri) {
    tryLaunch(uri);
    co_return;
}
