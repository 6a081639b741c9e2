#pragma once

#include "foundation/service_registry.h"

#include <QCoroTask>
#include <QString>

// Advertising for free users. There is no ad network on the desktop yet: the service holds its
// unit ids and is registered in start-up order so screens can find it.
class AdMobService : public Service {
    Q_OBJECT
public:
    using Service::Service;
    QCoro::Task<> init();

    QString bannerAdUnitId;
    QString interstitialAdUnitId;
    QString rewardedAdUnitId;
    int interstitialLoadAttempts = 0;
    int rewardedLoadAttempts = 0;
};
