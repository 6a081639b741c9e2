// The user's choices kept across restarts and profile loads: each group's member (per profile),
// the mode, the listener ports; and GLOBAL following the user's node in global mode.
#include "service/clash_service.h"

#include "foundation/log.h"
#include "foundation/preferences.h"
#include "generated_bindings/native_library.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QString kGlobal = QStringLiteral("GLOBAL");

bool isBuiltIn(const QString &name) { return name == QLatin1String("DIRECT") || name == QLatin1String("REJECT"); }

QJsonObject liveProxies() {
    return QJsonDocument::fromJson(clashFFI().get_proxies()).object().value("proxies").toObject();
}

QString liveMode() {
    return QJsonDocument::fromJson(clashFFI().get_configs()).object().value("mode").toString().toLower();
}

bool setField(const QString &name, const QJsonValue &value) {
    QJsonObject o;
    o.insert(name, value);
    return clashFFI().change_config_field(QJsonDocument(o).toJson(QJsonDocument::Compact)) == 0;
}

}  // namespace

QString ClashService::selectionsKey(const QString &profile) { return QStringLiteral("selections_") + profile; }

QMap<QString, QString> ClashService::storedSelections(const QString &profile) {
    QMap<QString, QString> out;
    const QJsonObject o =
        QJsonDocument::fromJson(Preferences::instance().getString(selectionsKey(profile)).toUtf8()).object();
    for (auto it = o.begin(); it != o.end(); ++it) out.insert(it.key(), it.value().toString());
    return out;
}

void ClashService::rememberSelection(const QString &group, const QString &member) {
    const QString key = selectionsKey(currentProfile_);
    QJsonObject o = QJsonDocument::fromJson(Preferences::instance().getString(key).toUtf8()).object();
    o.insert(group, member);
    Preferences::instance().setString(key, QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
}

QString ClashService::globalTarget(const QJsonObject &proxies) {
    // GLOBAL lists DIRECT, REJECT, then the profile's groups and nodes in profile order.
    const QJsonArray all = proxies.value(kGlobal).toObject().value("all").toArray();
    QString firstNode;
    for (const QJsonValue &v : all) {
        const QString name = v.toString();
        if (isBuiltIn(name) || name == kGlobal) continue;
        if (proxies.value(name).toObject().contains("all")) return name;
        if (firstNode.isEmpty()) firstNode = name;
    }
    return firstNode;
}

bool ClashService::followInGlobal() {
    if (liveMode() != QLatin1String("global")) return false;
    const QJsonObject proxies = liveProxies();
    const QString now = proxies.value(kGlobal).toObject().value("now").toString();
    if (!now.isEmpty() && !isBuiltIn(now)) return false;
    // A DIRECT or REJECT the user picked in GLOBAL themselves stays.
    if (storedSelections(currentProfile_).contains(kGlobal)) return false;
    const QString target = globalTarget(proxies);
    if (target.isEmpty()) return false;
    const bool ok = clashFFI().change_proxy(kGlobal, target) == 0;
    debugLog("global mode follows " + target + (ok ? QString() : QStringLiteral(" (refused)")));
    return ok;
}

void ClashService::restoreChoices() {
    Preferences &prefs = Preferences::instance();
    const QJsonObject config = QJsonDocument::fromJson(clashFFI().get_configs()).object();
    // The mixed port is the client's own; the others once the user has set them.
    if (config.value("mixed-port").toInt() != mixedPort) setField("mixed-port", mixedPort);
    if (prefs.contains("http-port") && config.value("port").toInt() != httpPort) setField("port", httpPort);
    if (prefs.contains("socks-port") && config.value("socks-port").toInt() != socksPort)
        setField("socks-port", socksPort);
    const QString mode = prefs.getString("mode");
    if (!mode.isEmpty() && config.value("mode").toString().toLower() != mode.toLower()) setField("mode", mode);

    const QJsonObject proxies = liveProxies();
    const QMap<QString, QString> chosen = storedSelections(currentProfile_);
    for (auto it = chosen.begin(); it != chosen.end(); ++it) {
        const QJsonObject group = proxies.value(it.key()).toObject();
        if (!group.value("all").toArray().contains(QJsonValue(it.value()))) continue;
        if (group.value("now").toString() == it.value()) continue;
        if (clashFFI().change_proxy(it.key(), it.value()) != 0)
            debugLog("cannot restore " + it.key() + " -> " + it.value());
    }
    followInGlobal();
}
