#pragma once
// What the connection screens need from advertising, in one place. AdMobService does not yet
// hold ad objects or load anything on the desktop, so every ad reads as absent and the load and
// show requests only reach the debug log; tests put a recording implementation in its place.

#include <QString>
#include <QWidget>

#include <functional>

class AdSlots {
public:
    virtual ~AdSlots() = default;
    virtual bool hasBanner() const { return false; }
    virtual bool hasInterstitial() const { return false; }
    virtual bool hasRewarded() const { return false; }
    virtual void showBannerAd();
    virtual void loadInterstitialAd();
    virtual void loadRewardedAd();
    virtual void showInterstitial();
    virtual void showRewarded(std::function<void()> onEarned);
    // The 320 x 50 banner view, or null when there is none to show.
    virtual QWidget *bannerView(QWidget *parent);

    static AdSlots &current();
    // Null puts the default back. The caller keeps ownership.
    static void setForTesting(AdSlots *replacement);
};
