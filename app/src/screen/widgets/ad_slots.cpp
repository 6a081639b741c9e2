#include "screen/widgets/ad_slots.h"

#include "foundation/log.h"
#include "foundation/service_registry.h"
#include "service/admob_service.h"

namespace {
AdSlots *g_override = nullptr;

bool haveService() { return ServiceRegistry::instance().find<AdMobService>() != nullptr; }
}  // namespace

void AdSlots::showBannerAd() {
    if (haveService()) debugLog("showBannerAd: no ad network on this platform");
}
void AdSlots::loadInterstitialAd() {
    if (haveService()) debugLog("loadInterstitialAd---");
}
void AdSlots::loadRewardedAd() {
    if (haveService()) debugLog("loadRewardedAd---");
}
void AdSlots::showInterstitial() {}
void AdSlots::showRewarded(std::function<void()>) {}
QWidget *AdSlots::bannerView(QWidget *) { return nullptr; }

AdSlots &AdSlots::current() {
    static AdSlots fallback;
    return g_override ? *g_override : fallback;
}

void AdSlots::setForTesting(AdSlots *replacement) { g_override = replacement; }
