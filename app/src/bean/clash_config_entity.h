#pragma once
// Records of the core: its general settings and one log line.

#include "generated/json/base/json_field.h"

#include <QList>
#include <QMetaType>
#include <QString>

#include <optional>

// The core's general settings; every field is nullable.
struct ClashConfigEntity {
    PM_RECORD(ClashConfigEntity)
    std::optional<qint64> port;
    std::optional<qint64> socksPort;
    std::optional<qint64> redirPort;
    std::optional<qint64> tproxyPort;
    std::optional<qint64> mixedPort;
    std::optional<JsonList> authentication;
    std::optional<bool> allowLan;
    std::optional<QString> bindAddress;
    std::optional<QString> mode;
    std::optional<QString> logLevel;
    std::optional<bool> ipv6;
    bool operator==(const ClashConfigEntity &) const = default;
};
Q_DECLARE_METATYPE(ClashConfigEntity)

// One core log line.
struct ClashLogEntity {
    PM_RECORD(ClashLogEntity)
    std::optional<QString> type;
    std::optional<QString> payload;
};
Q_DECLARE_METATYPE(ClashLogEntity)
