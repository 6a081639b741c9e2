#include "service/admob_service.h"

#include "foundation/announcer.h"
#include "foundation/app_settings.h"
#include "foundation/log.h"
#include "service/v2board_service.h"

#include <stdexcept>

namespace {
AdProvider *g_testProvider = nullptr;
AdMobService::ProviderFactory &providerFactory() {
    static AdMobService::ProviderFactory factory;
    return factory;
}

const char *kindName(FullScreenAd::Kind kind) {
    return kind == FullScreenAd::Kind::Interstitial ? "InterstitialAd" : "RewardedAd";
}
}  // namespace

void AdMobService::setProviderForTesting(AdProvider *provider) { g_testProvider = provider; }

void AdMobService::setProviderFactory(ProviderFactory factory) { providerFactory() = std::move(factory); }

AdMobService::AdMobService(QObject *parent) : Service(parent) {
    if (g_testProvider) {
        provider_ = g_testProvider;
    } else {
        if (providerFactory()) own_ = providerFactory()();
        if (!own_) throw std::logic_error("AdMobService: no ad provider installed");
        provider_ = own_.get();
    }
    bannerRefresh_.setInterval(kBannerRefreshMs);
    connect(&bannerRefresh_, &QTimer::timeout, this, &AdMobService::loadBanner);
}

AdMobService::~AdMobService() {
    if (interstitialAd) interstitialAd->dispose();
    if (rewardedAd) rewardedAd->dispose();
}

AdMobService *AdMobService::to() { return ServiceRegistry::instance().find<AdMobService>(); }

QCoro::Task<AdMobService *> AdMobService::init() {
    const AppSettings &s = AppSettings::get();
    bannerAdUnitId = s.bannerAdUnit;
    interstitialAdUnitId = s.interstitialAdUnit;
    rewardedAdUnitId = s.rewardedAdUnit;
    BannerAdListener listener;
    listener.onAdLoaded = [this] {
        debugLog("Ad loaded.");
        bannerPending_ = false;
        bannerLoaded_ = true;
        emit adsChanged();
    };
    listener.onAdFailedToLoad = [this](const QString &error) {
        // A banner already on show stays; nothing is retried before the next refresh.
        debugLog("Ad failed to load: " + error);
        bannerPending_ = false;
    };
    listener.onAdOpened = [] { debugLog("Ad opened."); };
    listener.onAdClosed = [] { debugLog("Ad closed."); };
    listener.onAdImpression = [] { debugLog("Ad impression."); };
    bannerAd = provider_->createBanner(bannerAdUnitId, QSize(320, 50), std::move(listener));
    if (auto *v2 = ServiceRegistry::instance().find<V2boardService>()) {
        connect(v2, &V2boardService::isPaidPlanChanged, this, &AdMobService::adsChanged);
        connect(v2, &V2boardService::userInfoChanged, this, &AdMobService::adsChanged);
    }
    loadInterstitialAd();
    loadRewardedAd();
    co_return this;
}

bool AdMobService::showsAds() const {
    auto *v2 = ServiceRegistry::instance().find<V2boardService>();
    return v2 && v2->userInfoLoaded() && !v2->isPaidPlan();
}

void AdMobService::loadInterstitialAd() { load(FullScreenAd::Kind::Interstitial); }
void AdMobService::loadRewardedAd() { load(FullScreenAd::Kind::Rewarded); }

void AdMobService::load(FullScreenAd::Kind kind) {
    const bool interstitial = kind == FullScreenAd::Kind::Interstitial;
    debugLog(interstitial ? "loadInterstitialAd---" : "loadRewardedAd---");
    bool &pending = interstitial ? interstitialPending_ : rewardedPending_;
    QPointer<FullScreenAd> &field = interstitial ? interstitialAd : rewardedAd;
    // One at a time: a load under way or an ad waiting to be shown is enough.
    if (pending || field) return;
    pending = true;
    QPointer<AdMobService> self(this);
    provider_->load(
        kind, interstitial ? interstitialAdUnitId : rewardedAdUnitId,
        [self, kind](FullScreenAd *ad) {
            if (!self) {
                ad->dispose();
                return;
            }
            const bool isInterstitial = kind == FullScreenAd::Kind::Interstitial;
            (isInterstitial ? self->interstitialPending_ : self->rewardedPending_) = false;
            (isInterstitial ? self->interstitialAd : self->rewardedAd) = ad;
            self->giveCallbacks(ad);
            debugLog(QString::fromLatin1(kindName(kind)) + " loaded.");
            emit self->adsChanged();
        },
        [self, kind](const QString &error) {
            if (!self) return;
            const bool isInterstitial = kind == FullScreenAd::Kind::Interstitial;
            (isInterstitial ? self->interstitialPending_ : self->rewardedPending_) = false;
            ++(isInterstitial ? self->interstitialLoadAttempts : self->rewardedLoadAttempts);
            // An ad loaded earlier is kept: a failed load does not take it away.
            debugLog(QString::fromLatin1(kindName(kind)) + " failed to load: " + error);
        });
}

void AdMobService::giveCallbacks(FullScreenAd *ad) {
    QPointer<AdMobService> self(this);
    auto release = [self](FullScreenAd *done) {
        if (self) {
            if (self->interstitialAd == done) self->interstitialAd = nullptr;
            if (self->rewardedAd == done) self->rewardedAd = nullptr;
            emit self->adsChanged();
        }
        done->dispose();
    };
    auto &cb = ad->fullScreenContentCallback;
    cb.onAdShowedFullScreenContent = [](FullScreenAd *) {};
    cb.onAdImpression = [](FullScreenAd *) {};
    cb.onAdClicked = [](FullScreenAd *) {};
    cb.onAdFailedToShowFullScreenContent = [release](FullScreenAd *failed, const QString &error) {
        debugLog("ad failed to show: " + error);
        release(failed);
    };
    cb.onAdDismissedFullScreenContent = [release](FullScreenAd *dismissed) {
        Announcer &say = Announcer::instance();
        if (dismissed->kind() == FullScreenAd::Kind::Interstitial) {
            say.info(dismissedNotice(), 2000);
            say.route(RouteKind::Push, QStringLiteral("PlansPage"));
        } else {
            say.route(RouteKind::Push, QStringLiteral("PlansPage"));
            say.info(dismissedNotice(), 2000);
        }
        release(dismissed);
    };
}

void AdMobService::showInterstitial() {
    if (canShowInterstitial()) interstitialAd->show();
}

void AdMobService::showRewarded(std::function<void()> onUserEarnedReward) {
    if (canShowRewarded()) rewardedAd->show(std::move(onUserEarnedReward));
}

QCoro::Task<> AdMobService::showBannerAd() {
    // Every rebuild of the home screen asks; the banner is loaded the first time only and then
    // refreshed by the timer.
    // Nothing is loaded for a paying user, or before the plan is known (the next rebuild asks again).
    if (!showsAds()) co_return;
    if (!bannerRequested_) {
        bannerRequested_ = true;
        loadBanner();
        bannerRefresh_.start();
    }
    co_return;
}

void AdMobService::loadBanner() {
    if (!bannerAd || bannerPending_ || !showsAds()) return;
    bannerPending_ = true;
    bannerAd->load();
}
