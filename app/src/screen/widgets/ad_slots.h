#pragma once
// What the connection screens need from advertising, in one place: by default AdMobService's
// ads, present only for a user known to be on the free plan; tests put a recording
// implementation in its place.

#include <QString>
#include <QWidget>

#include <functional>

class AdSlots {
public:
    virtual ~AdSlots() = default;
    virtual bool hasBanner() const;
    virtual bool hasInterstitial() const;
    virtual bool hasRewarded() const;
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
