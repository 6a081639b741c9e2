#pragma once
// Reading the panel's loosely typed JSON values (its ordered documents): numbers may arrive as
// numbers or as text.

#include <nlohmann/json.hpp>

#include <QDateTime>
#include <QString>

#include <string>

namespace demo_json {
inline QString qs(const nlohmann::ordered_json &v) {
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString();
}
inline std::string ss(const QString &s) { return s.toStdString(); }
inline qint64 now() { return QDateTime::currentSecsSinceEpoch(); }

inline qint64 num(const nlohmann::ordered_json &v, qint64 fallback = 0) {
    if (v.is_number_integer()) return v.get<qint64>();
    if (v.is_number_float()) return qint64(v.get<double>());
    if (v.is_string()) {
        bool ok = false;
        const qint64 n = QString::fromStdString(v.get<std::string>()).toLongLong(&ok);
        if (ok) return n;
        const double d = QString::fromStdString(v.get<std::string>()).toDouble(&ok);
        if (ok) return qint64(d);
    }
    return fallback;
}
}  // namespace demo_json
