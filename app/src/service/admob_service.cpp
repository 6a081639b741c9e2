#include "service/admob_service.h"

#include "foundation/app_settings.h"

QCoro::Task<> AdMobService::init() {
    const AppSettings &s = AppSettings::get();
    bannerAdUnitId = s.bannerAdUnit;
    interstitialAdUnitId = s.interstitialAdUnit;
    rewardedAdUnitId = s.rewardedAdUnit;
    co_return;
}
