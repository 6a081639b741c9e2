#include "tools/customlaunch.h"

#include "foundation/announcer.h"
#include "foundation/log.h"
#include "translation/clash_translation.h"
#include "platform/launcher.h"

bool isLaunchableScheme(const QString &scheme) {
    const QString s = scheme.toLower();
    return s == "http" || s == "https" || s == "tg" || s == "mailto";
}

QCoro::Task<> customLaunch(QUrl uri) {
    Launcher &launcher = Launcher::current();
    const bool launched = isLaunchableScheme(uri.scheme()) && launcher.canLaunch(uri) && launcher.launch(uri);
    if (launched) co_return;
    debugLog("cant launch " + uri.scheme());
    // Nothing here opens it (a tg: link without Telegram): say so and hand the link over.
    if (!isLaunchableScheme(uri.scheme())) co_return;
    const QString link = uri.toString();
    Announcer::instance().copyText(link);
    Announcer::instance().error(tr_(QStringLiteral("No program here opens this link.")) + '\n' + link, 6000);
    co_return;
}
