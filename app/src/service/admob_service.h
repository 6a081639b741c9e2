#pragma once
// Advertising for free users: the home screen's banner and the full-screen interstitial and
// rewarded ads, through an ad provider (house ads unless one is set). Paying users see none, and
// nobody does before the panel has said whether the plan is paid.

#include "service/ad_provider.h"
#include "foundation/service_registry.h"
#include "translation/fixed_texts.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class AdMobService : public Service {
    Q_OBJECT
public:
    explicit AdMobService(QObject *parent = nullptr);
    ~AdMobService() override;
    QCoro::Task<AdMobService *> init();

    // The registered instance, or null before registration.
    static AdMobService *to();
    // The provider the next service is created with, over the installed factory. The caller keeps it.
    static void setProviderForTesting(AdProvider *provider);
    // Makes the ad network of the run (the GUI installs house ads); a service created with
    // neither this nor a test provider cannot start.
    using ProviderFactory = std::function<std::unique_ptr<AdProvider>()>;
    static void setProviderFactory(ProviderFactory factory);

    void loadInterstitialAd();
    void loadRewardedAd();
    // Loads the banner once; later loads come from the refresh timer.
    QCoro::Task<> showBannerAd();

    // Whether ads may be shown: the panel has answered and the plan is free.
    bool showsAds() const;
    bool bannerLoaded() const { return bannerLoaded_; }
    bool interstitialPending() const { return interstitialPending_; }
    bool rewardedPending() const { return rewardedPending_; }
    // The ads, when present and allowed.
    bool canShowInterstitial() const { return showsAds() && interstitialAd; }
    bool canShowRewarded() const { return showsAds() && rewardedAd; }
    void showInterstitial();
    void showRewarded(std::function<void()> onUserEarnedReward);
    QTimer &bannerRefreshTimer() { return bannerRefresh_; }

    static QString dismissedNotice() { return fixedtext::adsOnlyForFreeUsers(); }
    static constexpr int kBannerRefreshMs = 60000;

    QString bannerAdUnitId;
    QString interstitialAdUnitId;
    QString rewardedAdUnitId;
    int interstitialLoadAttempts = 0;
    int rewardedLoadAttempts = 0;
    std::unique_ptr<BannerAd> bannerAd;
    QPointer<FullScreenAd> interstitialAd;
    QPointer<FullScreenAd> rewardedAd;

signals:
    // Whether ads show, or which are loaded, changed.
    void adsChanged();

private:
    void load(FullScreenAd::Kind kind);
    void giveCallbacks(FullScreenAd *ad);
    void loadBanner();

    AdProvider *provider_;
    std::unique_ptr<AdProvider> own_;
    bool bannerLoaded_ = false;
    bool bannerPending_ = false;
    bool bannerRequested_ = false;
    bool interstitialPending_ = false;
    bool rewardedPending_ = false;
    QTimer bannerRefresh_;
};
