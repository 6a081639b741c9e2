#pragma once
// Our own small ad-network interface: what AdMobService needs from an ad network (a banner
// object with a listener, loading full-screen ads by unit id, their content callbacks, showing
// and disposing). The house provider implements it; tests put a fake in its place.

#include <QObject>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>

class QWidget;

struct BannerAdListener {
    std::function<void()> onAdLoaded;
    std::function<void(const QString &error)> onAdFailedToLoad;
    std::function<void()> onAdOpened;
    std::function<void()> onAdClosed;
    std::function<void()> onAdImpression;
};

class BannerAd : public QObject {
    Q_OBJECT
public:
    BannerAd(QString unitId, QSize size, BannerAdListener listener)
        : unitId_(std::move(unitId)), size_(size), listener_(std::move(listener)) {}
    QString unitId() const { return unitId_; }
    QSize size() const { return size_; }
    const BannerAdListener &listener() const { return listener_; }
    // Starts one load; the listener hears how it ended.
    virtual void load() = 0;
    virtual bool isLoaded() const = 0;
    // A view of the loaded banner, size() large; it follows later loads.
    virtual QWidget *createView(QWidget *parent) = 0;

private:
    QString unitId_;
    QSize size_;
    BannerAdListener listener_;
};

class FullScreenAd;

struct FullScreenContentCallback {
    std::function<void(FullScreenAd *)> onAdShowedFullScreenContent;
    std::function<void(FullScreenAd *)> onAdImpression;
    std::function<void(FullScreenAd *)> onAdClicked;
    std::function<void(FullScreenAd *, const QString &error)> onAdFailedToShowFullScreenContent;
    std::function<void(FullScreenAd *)> onAdDismissedFullScreenContent;
};

class FullScreenAd : public QObject {
    Q_OBJECT
public:
    enum class Kind { Interstitial, Rewarded };
    explicit FullScreenAd(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    FullScreenContentCallback fullScreenContentCallback;
    // A rewarded ad calls onUserEarnedReward when the reward is earned; an interstitial ignores it.
    virtual void show(std::function<void()> onUserEarnedReward = {}) = 0;
    // Ends the ad object (later, so a callback may dispose the ad that is calling it).
    void dispose() { deleteLater(); }

private:
    Kind kind_;
};

class AdProvider {
public:
    virtual ~AdProvider() = default;
    virtual std::unique_ptr<BannerAd> createBanner(const QString &unitId, QSize size, BannerAdListener listener) = 0;
    // Exactly one of the callbacks runs, later, on the UI thread. The loaded ad belongs to the
    // receiver, which disposes it.
    virtual void load(FullScreenAd::Kind kind, const QString &unitId, std::function<void(FullScreenAd *)> onLoaded,
                      std::function<void(const QString &error)> onFailed) = 0;
};
