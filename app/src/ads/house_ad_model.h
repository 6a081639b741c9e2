#pragma once
// What house ads promote: the paid plans and the panel's latest announcement, with texts and
// pictures from the bundled ":/ads" assets and figures from the panel service. A missing asset
// fails the load, with the asset's name.

#include <QJsonObject>
#include <QList>
#include <QString>

// One thing to promote.
struct HouseCreative {
    enum class Kind { Plans, Notice };
    Kind kind = Kind::Plans;
    QString title;
    QString subtitle;
    QString action;
    QString target;  // the screen the ad leads to
};

namespace houseads {
// The bundled texts, or an error naming what is missing.
struct Assets {
    QJsonObject texts;
    QString picture;  // resource path of the picture
    QString error;
};
Assets loadAssets();
// The text `key` of `group` in the bundled texts ("" when absent).
QString assetText(const QJsonObject &texts, const char *group, const char *key);
// What can be promoted now: the plans always, the newest announcement when there is one.
QList<HouseCreative> creatives(const Assets &assets);
// Cheapest price in hundredths over every period of the plans on offer, or -1.
qint64 cheapestPrice();
}  // namespace houseads
