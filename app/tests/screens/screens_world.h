#pragma once
// The world of the screen tests: the real core service (this tree's libclash) with a profile of
// selector groups served by the stand-in panel, the real panel and dialog services, one window
// holding the navigator and the overlay. Built once per test process (the core exists once).

#include "core_world.h"
#include "world_support.h"

#include "screen/widgets/ad_slots.h"
#include "ui/overlay.h"

#include <QStringList>
#include <QUrl>

class ClashService;
class MainWindow;
class V2boardService;

namespace screenstest {

struct World {
    pmtest::DemoPanel panel;
    clashtest::HttpServer origin;  // the latency-test target
    ClashService *clash = nullptr;
    V2boardService *v2 = nullptr;
    MainWindow *window = nullptr;
    QString work;
    QString proxyFile;  // the desktop proxy settings the system-proxy switch writes (KDE form)
};

World &world();
bool signIn();
using pmtest::run;

// Every toast and busy message shown while it lives.
struct Toasts : QObject {
    Toasts();
    QList<QPair<Overlay::Kind, QString>> seen;
    bool saw(Overlay::Kind kind, const QString &text) const { return seen.contains({kind, text}); }
};

// Records what the screens ask of advertising; ads present as told.
struct RecordingAds : AdSlots {
    RecordingAds() { AdSlots::setForTesting(this); }
    ~RecordingAds() override { AdSlots::setForTesting(nullptr); }
    bool banner = false, interstitial = false, rewarded = false;
    QStringList calls;
    bool hasBanner() const override { return banner; }
    bool hasInterstitial() const override { return interstitial; }
    bool hasRewarded() const override { return rewarded; }
    void showBannerAd() override { calls << "showBannerAd"; }
    void loadInterstitialAd() override { calls << "loadInterstitialAd"; }
    void loadRewardedAd() override { calls << "loadRewardedAd"; }
    void showInterstitial() override { calls << "showInterstitial"; }
    void showRewarded(std::function<void()> onEarned) override {
        calls << "showRewarded";
        if (onEarned) onEarned();
    }
};

// The system proxy as the desktop settings file says: "127.0.0.1 <port>" or "" when unset.
QString desktopHttpProxy();
// Clicks a widget's centre (or `pos`) with the left button.
void click(QWidget *w, QPoint pos = QPoint(-1, -1));

}  // namespace screenstest
