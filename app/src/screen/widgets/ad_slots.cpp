#include "screen/widgets/ad_slots.h"

#include "foundation/detach.h"
#include "service/admob_service.h"

namespace {
AdSlots *g_override = nullptr;
}  // namespace

// Each answer goes through AdMobService, which holds the ads and knows whether the user may see
// them; without the service there is nothing to show.
bool AdSlots::hasBanner() const {
    auto *ads = AdMobService::to();
    return ads && ads->showsAds() && ads->bannerLoaded();
}
bool AdSlots::hasInterstitial() const {
    auto *ads = AdMobService::to();
    return ads && ads->canShowInterstitial();
}
bool AdSlots::hasRewarded() const {
    auto *ads = AdMobService::to();
    return ads && ads->canShowRewarded();
}
void AdSlots::showBannerAd() {
    if (auto *ads = AdMobService::to()) startDetached(ads->showBannerAd(), QStringLiteral("showBannerAd"));
}
void AdSlots::loadInterstitialAd() {
    if (auto *ads = AdMobService::to()) ads->loadInterstitialAd();
}
void AdSlots::loadRewardedAd() {
    if (auto *ads = AdMobService::to()) ads->loadRewardedAd();
}
void AdSlots::showInterstitial() {
    if (auto *ads = AdMobService::to()) ads->showInterstitial();
}
void AdSlots::showRewarded(std::function<void()> onEarned) {
    if (auto *ads = AdMobService::to()) ads->showRewarded(std::move(onEarned));
}
QWidget *AdSlots::bannerView(QWidget *parent) {
    auto *ads = AdMobService::to();
    if (!ads || !ads->bannerAd || !hasBanner()) return nullptr;
    return ads->bannerAd->createView(parent);
}

AdSlots &AdSlots::current() {
    static AdSlots fallback;
    return g_override ? *g_override : fallback;
}

void AdSlots::setForTesting(AdSlots *replacement) { g_override = replacement; }
