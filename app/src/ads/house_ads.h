#pragma once
// House ads: our own creatives in place of an ad network's, as the ad objects the advertising
// service loads and shows (model in house_ad_model, painting in house_ad_views).

#include "ads/house_ad_model.h"
#include "ads/house_ad_views.h"
#include "service/ad_provider.h"

#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QWidget>

class HouseBannerAd : public BannerAd {
    Q_OBJECT
public:
    using BannerAd::BannerAd;
    void load() override;
    bool isLoaded() const override { return loaded_; }
    QWidget *createView(QWidget *parent) override;
    const HouseCreative &creative() const { return creative_; }
    QString picture() const { return picture_; }
    QString label() const { return label_; }
    // A tap on a view: opens, leads to the creative's screen, closes.
    void open();
    void viewShown();

signals:
    void creativeChanged();

private:
    void followPanel();
    bool loaded_ = false;
    bool impressed_ = false;
    bool following_ = false;
    houseads::Assets assets_;
    int next_ = 0;
    HouseCreative creative_;
    QString picture_;
    QString label_;
};

class HouseFullScreenAd : public FullScreenAd {
    Q_OBJECT
public:
    HouseFullScreenAd(Kind kind, houseads::Assets assets, QList<HouseCreative> creatives);
    ~HouseFullScreenAd() override;
    void show(std::function<void()> onUserEarnedReward = {}) override;
    HouseFullScreenView *view() const { return view_; }
    const QList<HouseCreative> &creatives() const { return creatives_; }
    const houseads::Assets &assets() const { return assets_; }
    // How long a rewarded ad runs before its reward is earned.
    static int rewardSeconds();
    static void setRewardSecondsForTesting(int seconds);

    // The view's events.
    void clicked(const QString &target);
    void closed();
    void rewardEarned();

private:
    houseads::Assets assets_;
    QList<HouseCreative> creatives_;
    QPointer<HouseFullScreenView> view_;
    std::function<void()> onEarned_;
    bool shown_ = false;
    bool earned_ = false;
    QString target_;
};

class HouseAdProvider : public AdProvider {
public:
    std::unique_ptr<BannerAd> createBanner(const QString &unitId, QSize size, BannerAdListener listener) override;
    void load(FullScreenAd::Kind kind, const QString &unitId, std::function<void(FullScreenAd *)> onLoaded,
              std::function<void(const QString &error)> onFailed) override;
};
