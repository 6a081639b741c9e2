#include "bean/clash_config_entity.h"

#include <cmath>

namespace {
// Lenient like the panel records: an integral number or a numeric text reads as int.
std::optional<int> toInt(const QJsonValue &v) {
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (std::isfinite(d) && d == std::floor(d) && std::abs(d) <= 2147483647.0) return static_cast<int>(d);
        return std::nullopt;
    }
    if (v.isString()) {
        bool ok = false;
        const int i = v.toString().trimmed().toInt(&ok);
        if (ok) return i;
    }
    return std::nullopt;
}
std::optional<bool> toBool(const QJsonValue &v) {
    if (v.isBool()) return v.toBool();
    if (v.isString()) {
        const QString s = v.toString().trimmed().toLower();
        if (s == "true") return true;
        if (s == "false") return false;
    }
    return std::nullopt;
}
std::optional<QString> toStr(const QJsonValue &v) {
    if (v.isString()) return v.toString();
    if (v.isDouble()) return QString::number(v.toDouble());
    if (v.isBool()) return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return std::nullopt;
}
template <class T>
QJsonValue orNull(const std::optional<T> &v) {
    return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null);
}
}  // namespace

const QStringList &ClashConfigEntity::keys() {
    static const QStringList k{"port",       "socks-port", "redir-port", "tproxy-port",
                               "mixed-port", "authentication", "allow-lan", "bind-address",
                               "mode",       "log-level",  "ipv6"};
    return k;
}

ClashConfigEntity ClashConfigEntity::fromJson(const QJsonObject &j) {
    ClashConfigEntity e;
    e.port = toInt(j.value("port"));
    e.socksPort = toInt(j.value("socks-port"));
    e.redirPort = toInt(j.value("redir-port"));
    e.tproxyPort = toInt(j.value("tproxy-port"));
    e.mixedPort = toInt(j.value("mixed-port"));
    if (j.value("authentication").isArray()) e.authentication = j.value("authentication").toArray();
    e.allowLan = toBool(j.value("allow-lan"));
    e.bindAddress = toStr(j.value("bind-address"));
    e.mode = toStr(j.value("mode"));
    e.logLevel = toStr(j.value("log-level"));
    e.ipv6 = toBool(j.value("ipv6"));
    return e;
}

QJsonObject ClashConfigEntity::toJson() const {
    QJsonObject o;
    o.insert("port", orNull(port));
    o.insert("socks-port", orNull(socksPort));
    o.insert("redir-port", orNull(redirPort));
    o.insert("tproxy-port", orNull(tproxyPort));
    o.insert("mixed-port", orNull(mixedPort));
    o.insert("authentication", authentication ? QJsonValue(*authentication) : QJsonValue(QJsonValue::Null));
    o.insert("allow-lan", orNull(allowLan));
    o.insert("bind-address", orNull(bindAddress));
    o.insert("mode", orNull(mode));
    o.insert("log-level", orNull(logLevel));
    o.insert("ipv6", orNull(ipv6));
    return o;
}
