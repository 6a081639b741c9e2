#pragma once
// The core's general settings. Every field is nullable: a missing key or a value of the wrong
// type leaves it empty.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>

struct ClashConfigEntity {
    std::optional<int> port;
    std::optional<int> socksPort;
    std::optional<int> redirPort;
    std::optional<int> tproxyPort;
    std::optional<int> mixedPort;
    std::optional<QJsonArray> authentication;
    std::optional<bool> allowLan;
    std::optional<QString> bindAddress;
    std::optional<QString> mode;
    std::optional<QString> logLevel;
    std::optional<bool> ipv6;

    static ClashConfigEntity fromJson(const QJsonObject &json);
    // All eleven keys in table order, nulls included.
    QJsonObject toJson() const;
    // The same keys in their order, for callers that need the order (QJsonObject sorts keys).
    static const QStringList &keys();
    bool operator==(const ClashConfigEntity &) const = default;
};
