#include "service/storage_notices.h"

#include "foundation/announcer.h"
#include "foundation/preferences.h"
#include "platform/private_files.h"
#include "translation/clash_translation.h"

#include <QFileInfo>

namespace storagenotices {

void install() {
    static bool connected = false;
    Preferences &prefs = Preferences::instance();
    if (!connected) {
        connected = true;
        QObject::connect(&prefs, &Preferences::writeFailed, &prefs, [] {
            // The store does not say why; a small write beside it does.
            const privatefiles::WriteOutcome probe =
                privatefiles::probeWrite(QFileInfo(Preferences::instance().path()).absolutePath());
            const QString what = tr_(QStringLiteral("Your settings"));
            const QString why = probe.error.isEmpty() ? QStringLiteral("I/O error") : probe.error;
            Announcer::instance().error(
                probe.diskFull
                    ? trParams(QStringLiteral("The disk is full: @what could not be saved."), {{"what", what}})
                    : trParams(QStringLiteral("@what could not be saved (@why)."), {{"what", what}, {"why", why}}));
        });
    }
    if (!prefs.setAsidePath().isEmpty())
        Announcer::instance().error(
            tr_(QStringLiteral("The settings file was damaged; it was set aside and defaults are in use.")));
}

}  // namespace storagenotices
