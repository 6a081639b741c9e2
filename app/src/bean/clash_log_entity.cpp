#include "bean/clash_log_entity.h"

namespace {
std::optional<QString> str(const QJsonObject &o, const char *key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isString()) return v.toString();
    return std::nullopt;
}
QJsonValue orNull(const std::optional<QString> &v) { return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null); }
}  // namespace

ClashLogEntity ClashLogEntity::fromJson(const QJsonObject &json) {
    return {str(json, "type"), str(json, "payload")};
}

QJsonObject ClashLogEntity::toJson() const {
    QJsonObject o;
    o.insert("type", orNull(type));
    o.insert("payload", orNull(payload));
    return o;
}
