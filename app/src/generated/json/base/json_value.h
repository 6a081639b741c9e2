#pragma once
// The JSON value of the panel layer. nlohmann's ordered_json keeps member order (record and body
// keys go out in a fixed order) and keeps integers apart from floating-point numbers (a payment
// method id 3.0 must go back to the panel as 3.0, not 3).

#include <nlohmann/json.hpp>

#include <QString>

#include <optional>

using Json = nlohmann::ordered_json;

// Compact JSON text (the text form of records and the wire form of request bodies).
QString jsonText(const Json &value);

// Parses JSON text; nothing when it is not valid JSON.
std::optional<Json> parseJson(const QByteArray &text);

// The value printed as text the way the lenient converter reads it: texts as they are, numbers in
// decimal (a floating-point number always with a fraction or exponent), booleans as true/false,
// null as null, lists as [a, b] and objects as {key: value}.
QString valueText(const Json &value);

// QString <-> std::string helpers for building Json.
inline Json jsonString(const QString &s) { return Json(s.toStdString()); }
inline QString qstr(const std::string &s) { return QString::fromStdString(s); }
