#pragma once
// The lenient converter from decoded JSON to the types record fields expect, and the registry of
// record types it builds nested records with.

#include "generated/json/base/json_value.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

// A conversion that cannot go on (its message becomes the "asT<" log line or stops a record).
class JsonConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reading a required record field that no reply has set.
class UnsetFieldError : public std::runtime_error {
public:
    explicit UnsetFieldError(const char *field)
        : std::runtime_error(std::string("Field '") + field + "' has not been initialized.") {}
};

class JsonConvertClassCollection {
public:
    using FromJson = std::function<std::any(const Json &)>;
    JsonConvertClassCollection();
    // Called by each record file at start-up (PM_REGISTER_RECORD); always true.
    static bool enroll(const QString &name, const char *file, int order, FromJson fromJson);
    bool containsKey(const QString &name) const;
    // The registered builder, or an empty function.
    FromJson operator[](const QString &name) const;
    // Type names in registration order.
    QStringList names() const;

private:
    std::vector<std::pair<QString, FromJson>> rows_;
};

namespace jsonconv {
template <class T>
struct TypeName;
template <>
struct TypeName<qint64> {
    static QString get() { return QStringLiteral("int"); }
};
template <>
struct TypeName<double> {
    static QString get() { return QStringLiteral("double"); }
};
template <>
struct TypeName<QString> {
    static QString get() { return QStringLiteral("String"); }
};
template <>
struct TypeName<bool> {
    static QString get() { return QStringLiteral("bool"); }
};
template <>
struct TypeName<QDateTime> {
    static QString get() { return QStringLiteral("DateTime"); }
};
template <>
struct TypeName<Json> {
    static QString get() { return QStringLiteral("Map"); }
};
template <class T>
concept Record = requires {
    T::typeName;
};
template <Record T>
struct TypeName<T> {
    static QString get() { return QString::fromLatin1(T::typeName); }
};

std::optional<qint64> parseInt(const QString &text);     // optional sign, decimal or 0x hex
std::optional<double> parseDouble(const QString &text);  // the floating-point grammar of the panel's clients
std::optional<QDateTime> parseDateTime(const QString &text);
QString stackTrace();
}  // namespace jsonconv

class JsonConvert {
public:
    JsonConvert() = default;
    const JsonConvertClassCollection &collection() const { return collection_; }

    // The value as a T, or nothing; never throws. Failures that raise write one "asT<" log line.
    template <class T>
    std::optional<T> convert(const Json &value) const {
        if (value.is_null()) return std::nullopt;
        if (auto same = exactly<T>(value)) return same;
        try {
            return _asT<T>(value);
        } catch (const std::exception &e) {
            logFailure(jsonconv::TypeName<T>::get(), e.what());
            return std::nullopt;
        }
    }

    // The inner conversion; may throw JsonConvertError (or whatever a record builder throws).
    template <class T>
    std::optional<T> _asT(const Json &value) const {
        const QString text = valueText(value);
        if constexpr (std::is_same_v<T, QString>) {
            return text;
        } else if constexpr (std::is_same_v<T, qint64>) {
            if (auto i = jsonconv::parseInt(text)) return i;
            if (auto d = jsonconv::parseDouble(text)) return truncate(*d, text);
            return std::nullopt;
        } else if constexpr (std::is_same_v<T, double>) {
            if (auto d = jsonconv::parseDouble(text)) return *d;
            throw JsonConvertError(("Invalid double: " + text).toStdString());
        } else if constexpr (std::is_same_v<T, QDateTime>) {
            if (auto t = jsonconv::parseDateTime(text)) return *t;
            throw JsonConvertError(("Invalid date format: " + text).toStdString());
        } else if constexpr (std::is_same_v<T, bool>) {
            if (text == QLatin1String("0") || text == QLatin1String("1")) return text == QLatin1String("1");
            return text == QLatin1String("true");
        } else if constexpr (std::is_same_v<T, Json>) {
            if (!value.is_object()) throw notAnObject(value, "Map");
            return value;
        } else {
            const QString name = jsonconv::TypeName<T>::get();
            if (!collection_.containsKey(name)) {
                throw JsonConvertError((name + " unimplemented,you can try running the app again").toStdString());
            }
            if (!value.is_object()) throw notAnObject(value, name);
            return std::any_cast<T>(collection_[name](value));
        }
    }

private:
    template <class T>
    static std::optional<T> exactly(const Json &v) {
        if constexpr (std::is_same_v<T, qint64>) {
            if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<quint64>() > quint64(INT64_MAX)))
                return v.get<qint64>();
        } else if constexpr (std::is_same_v<T, double>) {
            if (v.is_number_float()) return v.get<double>();
        } else if constexpr (std::is_same_v<T, QString>) {
            if (v.is_string()) return qstr(v.get<std::string>());
        } else if constexpr (std::is_same_v<T, bool>) {
            if (v.is_boolean()) return v.get<bool>();
        } else if constexpr (std::is_same_v<T, Json>) {
            if (v.is_object()) return v;
        }
        return std::nullopt;
    }
    static qint64 truncate(double d, const QString &text);
    static JsonConvertError notAnObject(const Json &v, const QString &name);
    static void logFailure(const QString &typeName, const char *what);

    JsonConvertClassCollection collection_;
};

// The one converter of the run, created with its registry on first use.
const JsonConvert &jsonConvert();
