#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// One core log line.
struct ClashLogEntity {
    std::optional<QString> type;
    std::optional<QString> payload;

    static ClashLogEntity fromJson(const QJsonObject &json);
    QJsonObject toJson() const;
    bool operator==(const ClashLogEntity &) const = default;
};
