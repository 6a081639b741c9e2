#include "generated/json/base/json_value.h"

#include <QByteArray>
#include <QStringList>

#include <cmath>

QString jsonText(const Json &value) {
    // Invalid UTF-8 in a text must not throw out of a log line or a request body.
    return qstr(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::optional<Json> parseJson(const QByteArray &text) {
    Json out = Json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
    if (out.is_discarded()) return std::nullopt;
    return out;
}

QString valueText(const Json &value) {
    switch (value.type()) {
    case Json::value_t::null: return QStringLiteral("null");
    case Json::value_t::boolean: return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    case Json::value_t::string: return qstr(value.get<std::string>());
    case Json::value_t::number_integer: return QString::number(value.get<qint64>());
    case Json::value_t::number_unsigned: return QString::number(value.get<quint64>());
    case Json::value_t::number_float: {
        const double d = value.get<double>();
        if (std::isnan(d)) return QStringLiteral("NaN");
        if (std::isinf(d)) return d > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
        return qstr(Json(d).dump());  // shortest round trip, "3.0" for an integral value
    }
    case Json::value_t::array: {
        QStringList parts;
        for (const auto &e : value) parts << valueText(e);
        return '[' + parts.join(QStringLiteral(", ")) + ']';
    }
    case Json::value_t::object: {
        QStringList parts;
        for (auto it = value.begin(); it != value.end(); ++it) parts << qstr(it.key()) + ": " + valueText(it.value());
        return '{' + parts.join(QStringLiteral(", ")) + '}';
    }
    default: return QString();
    }
}
