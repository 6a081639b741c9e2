// The core settings and the system-proxy control.
#include "service/clash_service.h"

#include "foundation/announcer.h"
#include "foundation/detach.h"
#include "foundation/log.h"
#include "foundation/preferences.h"
#include "generated_bindings/native_library.h"
#include "platform/system_proxy.h"
#include "service/clash_service_parts.h"
#include "translation/clash_translation.h"

#include <QJsonDocument>

using namespace clashsvc;

// ---------------------------------------------------------------------------------------------
// Settings and the system proxy

void ClashService::getCurrentClashConfig() {
    const QByteArray text = clashFFI().get_configs();
    const Json doc = Json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
    if (!doc.is_object()) throw std::runtime_error("get_configs: not a JSON object: " + text.left(200).toStdString());
    coreConfig_ = ClashConfigEntity::fromJson(doc);
    emit coreConfigChanged();
}

QCoro::Task<> ClashService::setSystemProxy() {
    if (coreConfig_) {
        const auto port = coreConfig_->port;
        bool set = true;
        if (port && *port != 0) {
            auto backend = SystemProxy::forCurrentDesktop();
            set = backend && backend->setProxy(SystemProxy::Type::Http, "127.0.0.1", *port) &&
                  backend->setProxy(SystemProxy::Type::Https, "127.0.0.1", *port);
            if (!set) {
                debugLog("system proxy: not set (XDG_CURRENT_DESKTOP=\"" + qEnvironmentVariable("XDG_CURRENT_DESKTOP") +
                         "\", backend " + (backend ? backend->name() : QStringLiteral("none")) + ")");
                if (backend) backend->clean();
            }
        }
        if (set) {
            co_await setIsSystemProxy(true);
        } else {
            // Nothing was set: stay off, and offer what works everywhere instead.
#if defined(Q_OS_WIN)
            const QString commands = systemProxyCommands(coreConfig_, true);
#else
            const QString commands = systemProxyCommands(coreConfig_, false);
#endif
            Announcer::instance().copyText(commands);
            Announcer::instance().error(tr_(QStringLiteral("The system proxy cannot be set on this desktop. The "
                                                           "terminal proxy command is on the clipboard:")) +
                                            '\n' + commands,
                                        8000);
            co_await setIsSystemProxy(false);
        }
    }
    startDetached(reload(), "reload");
}

QCoro::Task<> ClashService::clearSystemProxy(bool permanent) {
    if (auto backend = SystemProxy::forCurrentDesktop()) {
        backend->clean();
    } else {
        debugLog("system proxy: no GNOME or KDE desktop found (XDG_CURRENT_DESKTOP=\"" +
                 qEnvironmentVariable("XDG_CURRENT_DESKTOP") + "\"); nothing to remove");
    }
    if (permanent) co_await setIsSystemProxy(false);
    startDetached(reload(), "reload");
}

QCoro::Task<> ClashService::setIsSystemProxy(bool value) {
    if (isSystemProxy_ != value) {
        isSystemProxy_ = value;
        emit isSystemProxyChanged();
    } else {
        isSystemProxy_ = value;
    }
    Preferences::instance().setBool("system_proxy", value);
    co_return;
}

void ClashService::checkPort() {
    if (!coreConfig_) return;
    if (coreConfig_->port && *coreConfig_->port == 0) changeConfigField("port", httpPort);
    if (coreConfig_ && coreConfig_->mixedPort && *coreConfig_->mixedPort == 0)
        changeConfigField("mixed-port", mixedPort);
    if (coreConfig_ && coreConfig_->socksPort && *coreConfig_->socksPort == 0)
        changeConfigField("socks-port", socksPort);
}

bool ClashService::changeConfigField(const QString &name, const QVariant &value) {
    bool applied = false;
    // Kept, so every profile loaded later listens where the user said.
    if (name == QLatin1String("allow-lan")) Preferences::instance().setBool("allow-lan", value.toBool());
    {
        QJsonObject o;
        o.insert(name, QJsonValue::fromVariant(value));
        applied = clashFFI().change_config_field(QJsonDocument(o).toJson(QJsonDocument::Compact)) == 0;
    }
    if (applied && name == QLatin1String("mode")) {
        Preferences::instance().setString("mode", value.toString());
        if (followInGlobal()) getProxies();
    }
    getCurrentClashConfig();
    if (applied && name.endsWith(QLatin1String("port"))) startDetached(updateTray(), "updateTray");
    if (name.endsWith(QLatin1String("port")) && Preferences::instance().getBool("system_proxy")) {
        startDetached(setSystemProxy(), "setSystemProxy");
    }
    return applied;
}

QString ClashService::systemProxyCommands(const std::optional<ClashConfigEntity> &config, bool windows) {
    if (!config) return {};
    QStringList parts;
    const QString verb = windows ? QStringLiteral("set ") : QStringLiteral("export ");
    if (config->port && *config->port != 0) {
        const QString http = QStringLiteral("http://127.0.0.1:%1").arg(*config->port);
        parts << verb + "http_proxy=" + http << verb + "https_proxy=" + http;
    }
    if (config->socksPort && *config->socksPort != 0) {
        parts << verb + QStringLiteral("all_proxy=socks5://127.0.0.1:%1").arg(*config->socksPort);
    }
    return parts.join(windows ? QStringLiteral("&") : QStringLiteral("\n"));
}

QCoro::Task<> ClashService::copySystemProxy() {
    if (coreConfig_) {
#if defined(Q_OS_WIN)
        const bool windows = true;
#else
        const bool windows = false;
#endif
        Announcer::instance().copyText(systemProxyCommands(coreConfig_, windows));
    }
    startDetached(updateTray(), "updateTray");
    co_return;
}
