#pragma once
// One field-table mechanism for every record: each record lists its fields in order, and fromJson,
// toJson and the text form are derived from that list.

#include "generated/json/base/json_convert_content.h"

#include <QList>
#include <QMetaType>

#include <functional>
#include <optional>
#include <vector>

// A field that starts unset and can be read only after a reply set it.
template <class T>
class Required {
public:
    explicit Required(const char *name) : name_(name) {}
    bool isSet() const { return v_.has_value(); }
    const T &value() const {
        if (!v_) throw UnsetFieldError(name_);
        return *v_;
    }
    const T *ifSet() const { return v_ ? &*v_ : nullptr; }
    void set(T v) { v_ = std::move(v); }
    void reset() { v_.reset(); }
    const char *name() const { return name_; }

private:
    const char *name_;
    std::optional<T> v_;
};

using JsonList = std::vector<Json>;

namespace jsonfield {
template <class T>
struct IsQList : std::false_type {};
template <class E>
struct IsQList<QList<E>> : std::true_type {
    using Element = E;
};

// The list rule: null keeps the field, a non-list or an unconvertible element fails the record.
template <class E>
std::optional<QList<E>> readList(const Json &member, const char *key) {
    if (member.is_null()) return std::nullopt;
    if (!member.is_array()) throw JsonConvertError(std::string("\"") + key + "\" is not a list");
    QList<E> out;
    out.reserve(qsizetype(member.size()));
    for (const auto &element : member) {
        auto v = jsonConvert().convert<E>(element);
        if (!v)
            throw JsonConvertError(std::string("\"") + key + "\" holds an element that is not " +
                                   jsonconv::TypeName<E>::get().toStdString());
        out.push_back(std::move(*v));
    }
    return out;
}

template <class T>
Json write(const T &v) {
    if constexpr (std::is_same_v<T, QString>) return jsonString(v);
    else if constexpr (std::is_same_v<T, qint64> || std::is_same_v<T, double> || std::is_same_v<T, bool>)
        return Json(v);
    else if constexpr (std::is_same_v<T, Json>) return v;
    else if constexpr (IsQList<T>::value) {
        Json arr = Json::array();
        for (const auto &e : v) arr.push_back(write(e));
        return arr;
    } else return v.toJson();
}
}  // namespace jsonfield

template <class R>
struct FieldDef {
    const char *key;
    std::function<void(R &, const Json &)> read;
    std::function<Json(const R &)> write;
};

template <class R>
using FieldTable = std::vector<FieldDef<R>>;

// Builds the row of one field from its member; the member's type says which rule applies.
template <class R, class M>
FieldDef<R> field(const char *key, M R::*member) {
    FieldDef<R> def{key, {}, {}};
    if constexpr (std::is_same_v<M, Json>) {  // raw
        def.read = [member](R &r, const Json &v) {
            if (!v.is_null()) r.*member = v;
        };
        def.write = [member](const R &r) { return r.*member; };
    } else if constexpr (std::is_same_v<M, std::optional<JsonList>>) {  // nullable list taken over as it is
        def.read = [member](R &r, const Json &v) {
            if (v.is_array()) r.*member = JsonList(v.begin(), v.end());
        };
        def.write = [member](const R &r) {
            if (!(r.*member)) return Json();
            Json a = Json::array();
            for (const auto &e : *(r.*member)) a.push_back(e);
            return a;
        };
    } else if constexpr (jsonfield::IsQList<M>::value) {  // list with a default
        using E = typename jsonfield::IsQList<M>::Element;
        def.read = [member, key](R &r, const Json &v) {
            if (auto l = jsonfield::readList<E>(v, key)) r.*member = *l;
        };
        def.write = [member](const R &r) { return jsonfield::write(r.*member); };
    } else if constexpr (requires(M m) {
                             m.isSet();
                             m.value();
                         }) {  // required
        using T = std::decay_t<decltype(std::declval<M>().value())>;
        if constexpr (jsonfield::IsQList<T>::value) {
            using E = typename jsonfield::IsQList<T>::Element;
            def.read = [member, key](R &r, const Json &v) {
                if (auto l = jsonfield::readList<E>(v, key)) (r.*member).set(*l);
            };
        } else {
            def.read = [member](R &r, const Json &v) {
                if (auto c = jsonConvert().convert<T>(v)) (r.*member).set(*c);
            };
        }
        def.write = [member](const R &r) { return jsonfield::write((r.*member).value()); };
    } else if constexpr (requires(M m) { m.has_value(); }) {  // optional, none until a value arrives
        using T = typename M::value_type;
        def.read = [member](R &r, const Json &v) {
            if (auto c = jsonConvert().convert<T>(v)) r.*member = *c;
        };
        def.write = [member](const R &r) { return (r.*member) ? jsonfield::write(*(r.*member)) : Json(); };
    } else {  // typed field with a default
        def.read = [member](R &r, const Json &v) {
            if (auto c = jsonConvert().convert<M>(v)) r.*member = *c;
        };
        def.write = [member](const R &r) { return jsonfield::write(r.*member); };
    }
    return def;
}

template <class R>
R readRecord(const Json &json, const FieldTable<R> &table) {
    if (!json.is_object()) {
        throw JsonConvertError(std::string(R::typeName) + ": the reply is " + json.type_name() + ", not a JSON object");
    }
    R record;
    static const Json null;
    for (const auto &f : table) {
        auto it = json.find(f.key);
        f.read(record, it == json.end() ? null : *it);
    }
    return record;
}

template <class R>
Json writeRecord(const R &record, const FieldTable<R> &table) {
    Json out = Json::object();
    for (const auto &f : table) out[f.key] = f.write(record);
    return out;
}

// Declares fromJson, toJson and the text form of a record.
#define PM_RECORD(Name)                            \
    static constexpr const char *typeName = #Name; \
    static Name fromJson(const Json &json);        \
    Json toJson() const;                           \
    QString toString() const;

// Defines them from the record's field list, e.g. PM_RECORD_FIELDS(X, F(X, "id", id), ...).
#define PM_F(Name, key, member) field<Name>(key, &Name::member)
#define PM_RECORD_FIELDS(Name, ...)                                                           \
    static const FieldTable<Name> &Name##_fields() {                                          \
        static const FieldTable<Name> table{__VA_ARGS__};                                     \
        return table;                                                                         \
    }                                                                                         \
    Name Name::fromJson(const Json &json) { return readRecord<Name>(json, Name##_fields()); } \
    Json Name::toJson() const { return writeRecord(*this, Name##_fields()); }                 \
    QString Name::toString() const { return jsonText(toJson()); }

// Enters a record into the converter's registry from the record's own file. `file` and `order`
// place it: the registry lists records by the name of the panel file they model, then in
// declaration order within it.
#define PM_REGISTER_RECORD(Name, file, order)                                                \
    [[maybe_unused]] static const bool Name##_registered =                                   \
        JsonConvertClassCollection::enroll(QString::fromLatin1(Name::typeName), file, order, \
                                           [](const Json &json) { return std::any(Name::fromJson(json)); });
