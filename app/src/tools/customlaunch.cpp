#include "tools/customlaunch.h"

#include "foundation/announcer.h"
#include "foundation/log.h"
#include "translation/clash_translation.h"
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
    if (tryLaunch(uri) || !isLaunchableScheme(uri.scheme())) co_return;
    // Nothing here opens it (a tg: link without Telegram): say so and hand the link over.
    const QString link = uri.toString();
    Announcer::instance().copyText(link);
    Announcer::instance().error(
        tr_(QStringLiteral("No program on this computer opens this link. It is on the clipboard:")) + '\n' + link,
        6000);
    co_return;
}
