#include "ads/house_ads.h"

#include "foundation/log.h"
#include "service/v2board_service.h"
#include "ui/modal_barrier.h"
#include "ui/navigator.h"

#include <QTimer>

namespace {
int g_rewardSeconds = 5;
}  // namespace

// ---- banner ----

void HouseBannerAd::load() {
    // Delivered later, as a network's answer would be.
    QTimer::singleShot(0, this, [this] {
        const houseads::Assets assets = houseads::loadAssets();
        if (!assets.error.isEmpty()) {
            if (listener().onAdFailedToLoad) listener().onAdFailedToLoad(assets.error);
            return;
        }
        const QList<HouseCreative> all = houseads::creatives(assets);
        creative_ = all[next_ % all.size()];
        ++next_;
        assets_ = assets;
        picture_ = assets.picture;
        label_ = assets.texts.value("label").toString();
        loaded_ = true;
        impressed_ = false;
        followPanel();
        emit creativeChanged();
        if (listener().onAdLoaded) listener().onAdLoaded();
    });
}

QWidget *HouseBannerAd::createView(QWidget *parent) { return new HouseBannerView(this, parent); }

void HouseBannerAd::followPanel() {
    auto *v2 = ServiceRegistry::instance().find<V2boardService>();
    if (!v2 || following_) return;
    following_ = true;
    // Prices and announcements that arrive after the load show in the same creative.
    const auto refresh = [this] {
        if (!loaded_) return;
        const QList<HouseCreative> all = houseads::creatives(assets_);
        for (const HouseCreative &c : all) {
            if (c.kind != creative_.kind) continue;
            creative_ = c;
            emit creativeChanged();
            return;
        }
    };
    connect(v2, &V2boardService::plansListChanged, this, refresh);
    connect(v2, &V2boardService::userCommConfigChanged, this, refresh);
    connect(v2, &V2boardService::noticesChanged, this, refresh);
}

void HouseBannerAd::open() {
    if (!loaded_) return;
    if (listener().onAdOpened) listener().onAdOpened();
    Navigator::instance().pushNamed(creative_.target);
    if (listener().onAdClosed) listener().onAdClosed();
}

void HouseBannerAd::viewShown() {
    if (!loaded_ || impressed_) return;
    impressed_ = true;
    if (listener().onAdImpression) listener().onAdImpression();
}

// ---- full-screen ads ----

int HouseFullScreenAd::rewardSeconds() { return g_rewardSeconds; }
void HouseFullScreenAd::setRewardSecondsForTesting(int seconds) { g_rewardSeconds = seconds; }

HouseFullScreenAd::HouseFullScreenAd(Kind kind, houseads::Assets assets, QList<HouseCreative> creatives)
    : FullScreenAd(kind), assets_(std::move(assets)), creatives_(std::move(creatives)) {}

HouseFullScreenAd::~HouseFullScreenAd() {
    if (view_) view_->deleteLater();
}

void HouseFullScreenAd::show(std::function<void()> onUserEarnedReward) {
    auto &cb = fullScreenContentCallback;
    QWidget *host = modalHost();
    if (shown_ || !host) {
        const QString error =
            shown_ ? QStringLiteral("the ad was already shown") : QStringLiteral("no window to show the ad in");
        QTimer::singleShot(0, this, [this, error] {
            if (fullScreenContentCallback.onAdFailedToShowFullScreenContent)
                fullScreenContentCallback.onAdFailedToShowFullScreenContent(this, error);
        });
        return;
    }
    shown_ = true;
    // What is promoted follows the panel's data at the moment of showing, not of loading.
    creatives_ = houseads::creatives(assets_);
    onEarned_ = std::move(onUserEarnedReward);
    view_ = new HouseFullScreenView(this, host);
    view_->show();
    view_->raise();
    view_->setFocus();
    if (cb.onAdShowedFullScreenContent) cb.onAdShowedFullScreenContent(this);
    QTimer::singleShot(0, this, [this] {
        if (view_ && fullScreenContentCallback.onAdImpression) fullScreenContentCallback.onAdImpression(this);
    });
}

void HouseFullScreenAd::clicked(const QString &target) {
    if (fullScreenContentCallback.onAdClicked) fullScreenContentCallback.onAdClicked(this);
    target_ = target;
    closed();
}

void HouseFullScreenAd::closed() {
    if (!view_) return;
    view_->hide();
    view_->deleteLater();
    view_ = nullptr;
    // The dismissal leads to the plans; a tap on the notice creative leads to the notices as well.
    const QString target = target_;
    if (fullScreenContentCallback.onAdDismissedFullScreenContent)
        fullScreenContentCallback.onAdDismissedFullScreenContent(this);
    if (!target.isEmpty() && target != QLatin1String("PlansPage")) Navigator::instance().pushNamed(target);
}

void HouseFullScreenAd::rewardEarned() {
    if (earned_ || kind() != Kind::Rewarded) return;
    earned_ = true;
    if (onEarned_) onEarned_();
}

// ---- provider ----

std::unique_ptr<BannerAd> HouseAdProvider::createBanner(const QString &unitId, QSize size, BannerAdListener listener) {
    return std::make_unique<HouseBannerAd>(unitId, size, std::move(listener));
}

void HouseAdProvider::load(FullScreenAd::Kind kind, const QString &, std::function<void(FullScreenAd *)> onLoaded,
                           std::function<void(const QString &)> onFailed) {
    QTimer::singleShot(0, [kind, onLoaded = std::move(onLoaded), onFailed = std::move(onFailed)] {
        houseads::Assets assets = houseads::loadAssets();
        if (!assets.error.isEmpty()) {
            onFailed(assets.error);
            return;
        }
        QList<HouseCreative> all = houseads::creatives(assets);
        onLoaded(new HouseFullScreenAd(kind, std::move(assets), std::move(all)));
    });
}
