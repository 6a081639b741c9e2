// AdMobService through a fake ad provider, and the house ads on a window: loads, failures,
// showing, dismissal to the plans, and no ads for paying users or before the plan is known.
#include "gui_support.h"
#include "recorders.h"
#include "world_support.h"

#include "ads/house_ads.h"
#include "foundation/app_settings.h"
#include "foundation/service_registry.h"
#include "http/http_request.h"
#include "screen/widgets/ad_slots.h"
#include "service/admob_service.h"
#include "service/v2board_service.h"
#include "ui/main_window.h"
#include "ui/navigator.h"

#include <QApplication>
#include <QPointer>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace pmtest;

namespace {

struct FakeAd : FullScreenAd {
    using FullScreenAd::FullScreenAd;
    int shows = 0;
    bool earned = false;
    std::function<void()> onEarned;
    void show(std::function<void()> reward) override {
        ++shows;
        onEarned = std::move(reward);
        if (fullScreenContentCallback.onAdShowedFullScreenContent)
            fullScreenContentCallback.onAdShowedFullScreenContent(this);
    }
};

struct FakeBanner : BannerAd {
    using BannerAd::BannerAd;
    int loads = 0;
    bool loaded = false;
    void load() override { ++loads; }
    bool isLoaded() const override { return loaded; }
    QWidget *createView(QWidget *parent) override { return new QLabel("banner", parent); }
};

// Answers each load only when the test says, as a network would later.
struct FakeProvider : AdProvider {
    struct Pending {
        FullScreenAd::Kind kind;
        QString unit;
        std::function<void(FullScreenAd *)> ok;
        std::function<void(const QString &)> fail;
    };
    QList<Pending> pending;
    FakeBanner *banner = nullptr;
    std::unique_ptr<BannerAd> createBanner(const QString &unitId, QSize size, BannerAdListener listener) override {
        auto b = std::make_unique<FakeBanner>(unitId, size, std::move(listener));
        banner = b.get();
        return b;
    }
    void load(FullScreenAd::Kind kind, const QString &unitId, std::function<void(FullScreenAd *)> onLoaded,
              std::function<void(const QString &)> onFailed) override {
        pending.push_back({kind, unitId, std::move(onLoaded), std::move(onFailed)});
    }
    int count(FullScreenAd::Kind kind) const {
        int n = 0;
        for (const auto &p : pending) n += p.kind == kind;
        return n;
    }
    // Answers the oldest load of `kind`; returns the ad on success.
    FakeAd *answer(FullScreenAd::Kind kind, bool ok) {
        for (int i = 0; i < pending.size(); ++i) {
            if (pending[i].kind != kind) continue;
            Pending p = pending.takeAt(i);
            if (!ok) {
                p.fail("no fill");
                return nullptr;
            }
            auto *ad = new FakeAd(kind);
            p.ok(ad);
            return ad;
        }
        ADD_FAILURE() << "no load pending";
        return nullptr;
    }
};

class Ads : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(panel.running());
        world = std::make_unique<ServiceWorld>(panel);
        svc = world->service;
        AdMobService::setProviderForTesting(&provider);
        auto made = std::make_unique<AdMobService>();
        ads = made.get();
        run([](AdMobService *a) -> QCoro::Task<> { co_await a->init(); }(ads));
        ServiceRegistry::instance().put(std::move(made));
        AdMobService::setProviderForTesting(nullptr);
    }
    void TearDown() override { world.reset(); }
    void waitQuiet() { ServiceWorld::waitQuiet(); }
    void signIn() {
        world->signIn(panel, "demo@example.com", "demo12345");
        ASSERT_TRUE(svc->userInfoLoaded());
    }
    void makeFree() {
        panel.setUser("demo@example.com", Json{{"plan_id", nullptr}});
        ASSERT_TRUE(run(svc->getUserInfo()));
        ASSERT_FALSE(svc->isPaidPlan());
    }

    StartedPanel panel;
    std::unique_ptr<ServiceWorld> world;
    V2boardService *svc = nullptr;
    FakeProvider provider;
    AdMobService *ads = nullptr;
};

using Kind = FullScreenAd::Kind;

TEST_F(Ads, PayingUsersAndUsersNotYetKnownSeeNoAd) {
    EXPECT_EQ(ads->bannerAdUnitId, AppSettings::get().bannerAdUnit);
    EXPECT_EQ(provider.banner->size(), QSize(320, 50));
    ASSERT_EQ(provider.count(Kind::Interstitial), 1);  // init starts both loads
    ASSERT_EQ(provider.count(Kind::Rewarded), 1);
    EXPECT_EQ(provider.pending[0].unit, AppSettings::get().interstitialAdUnit);
    FakeAd *interstitial = provider.answer(Kind::Interstitial, true);
    provider.answer(Kind::Rewarded, true);
    provider.banner->listener().onAdLoaded();
    AdSlots &adSlots = AdSlots::current();
    // Start-up: the account is not known yet.
    EXPECT_FALSE(adSlots.hasInterstitial());
    EXPECT_FALSE(adSlots.hasRewarded());
    EXPECT_FALSE(adSlots.hasBanner());
    adSlots.showInterstitial();
    EXPECT_EQ(interstitial->shows, 0);
    signIn();  // the demo account pays
    EXPECT_TRUE(svc->isPaidPlan());
    EXPECT_FALSE(adSlots.hasInterstitial());
    EXPECT_FALSE(adSlots.hasBanner());
    QSignalSpy changed(ads, &AdMobService::adsChanged);
    makeFree();
    EXPECT_GE(changed.count(), 1);
    EXPECT_TRUE(adSlots.hasInterstitial());
    EXPECT_TRUE(adSlots.hasRewarded());
    EXPECT_TRUE(adSlots.hasBanner());
}

TEST_F(Ads, LoadsFailShowAndDismissalLeadsToThePlans) {
    signIn();
    makeFree();
    // A second load while one is pending starts nothing.
    ads->loadInterstitialAd();
    EXPECT_EQ(provider.count(Kind::Interstitial), 1);
    // A failed load counts once and leaves none.
    provider.answer(Kind::Interstitial, false);
    EXPECT_EQ(ads->interstitialLoadAttempts, 1);
    EXPECT_TRUE(ads->interstitialAd.isNull());
    ads->loadInterstitialAd();
    FakeAd *ad = provider.answer(Kind::Interstitial, true);
    ASSERT_EQ(ads->interstitialAd, ad);
    // Loaded: no further load is started, so a later failure cannot take it away.
    ads->loadInterstitialAd();
    EXPECT_EQ(provider.count(Kind::Interstitial), 0);
    EXPECT_EQ(ads->interstitialAd, ad);

    ToastRecorder toasts;
    AdSlots::current().showInterstitial();
    EXPECT_EQ(ad->shows, 1);
    ad->fullScreenContentCallback.onAdImpression(ad);
    ad->fullScreenContentCallback.onAdClicked(ad);
    QPointer<FullScreenAd> alive = ad;
    ad->fullScreenContentCallback.onAdDismissedFullScreenContent(ad);
    EXPECT_EQ(Navigator::instance().topName(), "PlansPage");
    ASSERT_EQ(toasts.shown.size(), 1);
    EXPECT_EQ(toasts.shown[0].text, AdMobService::dismissedNotice());
    EXPECT_EQ(toasts.shown[0].kind, Overlay::Kind::Info);
    EXPECT_TRUE(ads->interstitialAd.isNull());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(alive.isNull());  // disposed

    // Rewarded: plans first, then the toast; the reward reaches the caller.
    FakeAd *rewarded = provider.answer(Kind::Rewarded, true);
    ASSERT_NE(rewarded, nullptr);
    bool earned = false;
    int depth = Navigator::instance().depth();
    AdSlots::current().showRewarded([&] { earned = true; });
    rewarded->onEarned();
    EXPECT_TRUE(earned);
    ToastRecorder second;
    QString topWhenToasted;
    QObject::connect(&Overlay::instance(), &Overlay::shown, &second,
                     [&] { topWhenToasted = Navigator::instance().topName(); });
    rewarded->fullScreenContentCallback.onAdDismissedFullScreenContent(rewarded);
    EXPECT_EQ(Navigator::instance().depth(), depth + 1);
    EXPECT_EQ(topWhenToasted, "PlansPage");
    EXPECT_TRUE(ads->rewardedAd.isNull());

    // Failing to show lets the ad go without the plans.
    ads->loadRewardedAd();
    FakeAd *again = provider.answer(Kind::Rewarded, true);
    depth = Navigator::instance().depth();
    again->fullScreenContentCallback.onAdFailedToShowFullScreenContent(again, "busy");
    EXPECT_TRUE(ads->rewardedAd.isNull());
    EXPECT_EQ(Navigator::instance().depth(), depth);
}

TEST_F(Ads, TheBannerLoadsOnceAndThenOnTheTimer) {
    run(ads->showBannerAd());
    EXPECT_EQ(provider.banner->loads, 0);  // the plan is not known yet
    signIn();
    run(ads->showBannerAd());
    EXPECT_EQ(provider.banner->loads, 0);  // a paying user
    makeFree();
    for (int i = 0; i < 3; ++i) run(ads->showBannerAd());  // three rebuilds of the home screen
    EXPECT_EQ(provider.banner->loads, 1);
    EXPECT_TRUE(ads->bannerRefreshTimer().isActive());
    provider.banner->listener().onAdLoaded();
    EXPECT_TRUE(ads->bannerLoaded());
    ASSERT_TRUE(QMetaObject::invokeMethod(&ads->bannerRefreshTimer(), "timeout"));
    EXPECT_EQ(provider.banner->loads, 2);
    // A failed refresh keeps the banner on show.
    provider.banner->listener().onAdFailedToLoad("no fill");
    EXPECT_TRUE(ads->bannerLoaded());
    ASSERT_TRUE(QMetaObject::invokeMethod(&ads->bannerRefreshTimer(), "timeout"));
    EXPECT_EQ(provider.banner->loads, 3);
}

TEST_F(Ads, HouseAdsPromotePlansAndNoticesAndFireTheirCallbacks) {
    signIn();
    auto *window = new MainWindow;
    window->resize(700, 800);
    window->show();
    Overlay::instance().attach(window);
    HouseAdProvider house;
    QList<QString> events;
    FullScreenAd *loaded = nullptr;
    house.load(
        Kind::Rewarded, "unit", [&](FullScreenAd *ad) { loaded = ad; },
        [&](const QString &e) { events << "failed " + e; });
    ASSERT_TRUE(pmtest::waitFor([&] { return loaded != nullptr; })) << events.join(",").toStdString();
    auto *ad = static_cast<HouseFullScreenAd *>(loaded);
    ASSERT_EQ(ad->creatives().size(), 2);
    EXPECT_TRUE(ad->creatives()[0].subtitle.contains("标准套餐")) << ad->creatives()[0].subtitle.toStdString();
    EXPECT_TRUE(ad->creatives()[0].subtitle.contains("¥15.00")) << svc->plansList().size();
    EXPECT_EQ(ad->creatives()[1].subtitle, "线路维护通知");  // the newest announcement
    auto &cb = ad->fullScreenContentCallback;
    cb.onAdShowedFullScreenContent = [&](FullScreenAd *) { events << "shown"; };
    cb.onAdImpression = [&](FullScreenAd *) { events << "impression"; };
    cb.onAdClicked = [&](FullScreenAd *) { events << "clicked"; };
    cb.onAdDismissedFullScreenContent = [&](FullScreenAd *) { events << "dismissed"; };
    cb.onAdFailedToShowFullScreenContent = [&](FullScreenAd *, const QString &) { events << "failedToShow"; };
    HouseFullScreenAd::setRewardSecondsForTesting(0);
    bool earned = false;
    ad->show([&] { earned = true; });
    ASSERT_TRUE(pmtest::waitFor([&] { return events.contains("impression") && earned; }));
    ASSERT_NE(ad->view(), nullptr);
    EXPECT_EQ(ad->view()->parentWidget(), window);
    auto *action = ad->view()->findChild<QPushButton *>("adPlansAction");
    ASSERT_NE(action, nullptr);
    action->click();
    EXPECT_EQ(events, (QList<QString>{"shown", "impression", "clicked", "dismissed"}));
    EXPECT_EQ(ad->view(), nullptr);
    ad->show();  // only once
    ASSERT_TRUE(pmtest::waitFor([&] { return events.contains("failedToShow"); }));
    HouseFullScreenAd::setRewardSecondsForTesting(5);
    ad->dispose();

    // The banner: loaded, shown once, a tap opens the plans.
    QStringList bannerEvents;
    BannerAdListener listener;
    listener.onAdLoaded = [&] { bannerEvents << "loaded"; };
    listener.onAdImpression = [&] { bannerEvents << "impression"; };
    listener.onAdOpened = [&] { bannerEvents << "opened"; };
    listener.onAdClosed = [&] { bannerEvents << "closed"; };
    auto banner = house.createBanner("unit", QSize(320, 50), listener);
    banner->load();
    ASSERT_TRUE(pmtest::waitFor([&] { return banner->isLoaded(); }));
    QWidget *view = banner->createView(window);
    EXPECT_EQ(view->size(), QSize(320, 50));
    view->show();
    QTest::mouseClick(view, Qt::LeftButton);
    EXPECT_EQ(bannerEvents, (QStringList{"loaded", "impression", "opened", "closed"}));
    EXPECT_EQ(Navigator::instance().topName(), "PlansPage");
    Overlay::instance().attach(nullptr);
    delete window;
}

}  // namespace
