#pragma once
// House ads: our own creatives in place of an ad network's. They promote the paid plans and the
// panel's latest announcement, with texts and pictures from the bundled ":/ads" assets and
// figures from the panel service. A missing asset fails the load, with the asset's name.

#include "service/ad_provider.h"

#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QWidget>

class HouseBannerView;
class HouseFullScreenView;

// One thing to promote.
struct HouseCreative {
    enum class Kind { Plans, Notice };
    Kind kind = Kind::Plans;
    QString title;
    QString subtitle;
    QString action;
    QString target;  // the screen the ad leads to
};

namespace houseads {
// The bundled texts, or an error naming what is missing.
struct Assets {
    QJsonObject texts;
    QString picture;  // resource path of the picture
    QString error;
};
Assets loadAssets();
// What can be promoted now: the plans always, the newest announcement when there is one.
QList<HouseCreative> creatives(const Assets &assets);
// Cheapest price in hundredths over every period of the plans on offer, or -1.
qint64 cheapestPrice();
}  // namespace houseads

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

// The 320 x 50 banner.
class HouseBannerView : public QWidget {
    Q_OBJECT
public:
    HouseBannerView(HouseBannerAd *ad, QWidget *parent);

protected:
    void paintEvent(QPaintEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void showEvent(QShowEvent *) override;

private:
    QPointer<HouseBannerAd> ad_;
};

// The full-window interstitial or rewarded ad over the main window.
class HouseFullScreenView : public QWidget {
    Q_OBJECT
public:
    HouseFullScreenView(HouseFullScreenAd *ad, QWidget *host);
    QString countdownText() const;
    int secondsLeft() const { return secondsLeft_; }

protected:
    void paintEvent(QPaintEvent *) override;
    void keyPressEvent(QKeyEvent *) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void tick();
    QPointer<HouseFullScreenAd> ad_;
    class QLabel *countdown_ = nullptr;
    int secondsLeft_ = 0;
};
