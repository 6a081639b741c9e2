#include "generated/json/base/json_convert_content.h"

#include "foundation/log.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <limits>

#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define PM_HAVE_BACKTRACE 1
#endif

namespace {
struct Enrolled {
    QString name;
    QString file;
    int order;
    JsonConvertClassCollection::FromJson fromJson;
};
std::vector<Enrolled> &enrolled() {
    static std::vector<Enrolled> rows;
    return rows;
}

QString dartTypeName(const Json &v) {
    switch (v.type()) {
    case Json::value_t::array: return QStringLiteral("List<dynamic>");
    case Json::value_t::string: return QStringLiteral("String");
    case Json::value_t::boolean: return QStringLiteral("bool");
    case Json::value_t::number_float: return QStringLiteral("double");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return QStringLiteral("int");
    case Json::value_t::object: return QStringLiteral("Map<String, dynamic>");
    default: return QStringLiteral("Null");
    }
}
}  // namespace

bool JsonConvertClassCollection::enroll(const QString &name, const char *file, int order, FromJson fromJson) {
    enrolled().push_back({name, QString::fromLatin1(file), order, std::move(fromJson)});
    return true;
}

JsonConvertClassCollection::JsonConvertClassCollection() {
    std::vector<Enrolled> rows = enrolled();
    std::stable_sort(rows.begin(), rows.end(), [](const Enrolled &a, const Enrolled &b) {
        return a.file != b.file ? a.file < b.file : a.order < b.order;
    });
    for (auto &r : rows) rows_.emplace_back(r.name, std::move(r.fromJson));
}

bool JsonConvertClassCollection::containsKey(const QString &name) const {
    for (const auto &r : rows_) {
        if (r.first == name) return true;
    }
    return false;
}

JsonConvertClassCollection::FromJson JsonConvertClassCollection::operator[](const QString &name) const {
    for (const auto &r : rows_) {
        if (r.first == name) return r.second;
    }
    return {};
}

QStringList JsonConvertClassCollection::names() const {
    QStringList out;
    for (const auto &r : rows_) out << r.first;
    return out;
}

const JsonConvert &jsonConvert() {
    static const JsonConvert instance;
    return instance;
}

qint64 JsonConvert::truncate(double d, const QString &text) {
    if (std::isnan(d) || std::isinf(d))
        throw JsonConvertError(("Unsupported operation: " + text + ".toInt()").toStdString());
    const double t = std::trunc(d);
    if (t >= 9223372036854775807.0) return std::numeric_limits<qint64>::max();
    if (t <= -9223372036854775808.0) return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(t);
}

JsonConvertError JsonConvert::notAnObject(const Json &v, const QString &name) {
    return JsonConvertError(
        ("type '" + dartTypeName(v) + "' is not a subtype of type 'Map<String, dynamic>' for " + name).toStdString());
}

void JsonConvert::logFailure(const QString &typeName, const char *what) {
    debugLog("asT<" + typeName + "> " + QString::fromUtf8(what) + " " + jsonconv::stackTrace());
}

namespace jsonconv {

std::optional<qint64> parseInt(const QString &text) {
    static const QRegularExpression dec(QStringLiteral("^[+-]?[0-9]+$"));
    static const QRegularExpression hex(QStringLiteral("^([+-]?)0[xX]([0-9a-fA-F]+)$"));
    bool ok = false;
    if (dec.match(text).hasMatch()) {
        const qint64 v = text.toLongLong(&ok, 10);
        if (ok) return v;
        return std::nullopt;
    }
    if (auto m = hex.match(text); m.hasMatch()) {
        const quint64 u = m.captured(2).toULongLong(&ok, 16);
        if (!ok) return std::nullopt;
        if (m.captured(1) == QLatin1String("-")) {
            if (u > quint64(std::numeric_limits<qint64>::max()) + 1) return std::nullopt;
            return qint64(0 - u);
        }
        if (u > quint64(std::numeric_limits<qint64>::max())) return std::nullopt;
        return qint64(u);
    }
    return std::nullopt;
}

std::optional<double> parseDouble(const QString &raw) {
    const QString text = raw.trimmed();
    if (text == QLatin1String("NaN")) return std::numeric_limits<double>::quiet_NaN();
    if (text == QLatin1String("Infinity") || text == QLatin1String("+Infinity"))
        return std::numeric_limits<double>::infinity();
    if (text == QLatin1String("-Infinity")) return -std::numeric_limits<double>::infinity();
    static const QRegularExpression grammar(QStringLiteral("^[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?$"));
    if (!grammar.match(text).hasMatch()) return std::nullopt;
    bool ok = false;
    const double d = text.toDouble(&ok);
    if (ok) return d;
    // Out of range still parses: to infinity or to zero.
    return text.contains(QRegularExpression(QStringLiteral("[eE]-"))) ? 0.0
           : text.startsWith('-')                                     ? -std::numeric_limits<double>::infinity()
                                                                      : std::numeric_limits<double>::infinity();
}

std::optional<QDateTime> parseDateTime(const QString &raw) {
    QString text = raw.trimmed();
    if (text.size() > 10 && text.at(10) == ' ') text[10] = 'T';
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid()) t = QDateTime::fromString(text, Qt::ISODate);
    if (!t.isValid()) {
        const QDate d = QDate::fromString(text, Qt::ISODate);
        if (d.isValid()) t = d.startOfDay();
    }
    if (!t.isValid()) return std::nullopt;
    return t;
}

QString stackTrace() {
#ifdef PM_HAVE_BACKTRACE
    void *frames[12];
    const int n = backtrace(frames, 12);
    char **symbols = backtrace_symbols(frames, n);
    QStringList parts;
    for (int i = 1; symbols && i < n; ++i) parts << QString::fromLocal8Bit(symbols[i]);
    free(symbols);
    return parts.join(QStringLiteral(" <- "));
#else
    return QString();
#endif
}

}  // namespace jsonconv
