#include "foundation/app_settings.h"

#include <QtGlobal>

namespace {
AppSettings load() {
    auto env = [](const char *name, const QString &fallback) {
        const QString v = qEnvironmentVariable(name);
        return v.isEmpty() ? fallback : v;
    };
    AppSettings s;
    s.siteDiscoveryUrl = QUrl(env("PELLOWMERE_SITE_DISCOVERY_URL", "https://www.tessamund.com/api.json"));
    s.updateFeedUrl = QUrl(env("PELLOWMERE_UPDATE_FEED_URL", "https://www.tessamund.com/appcast.xml"));
    s.testUrl = env("PELLOWMERE_TEST_URL", "https://www.gstatic.com/generate_204");
    s.storeUrl = QUrl(env("PELLOWMERE_STORE_URL", "https://www.tessamund.com/download"));
    s.bannerAdUnit = env("PELLOWMERE_AD_BANNER", QStringLiteral("你的iOS banner 广告单元ID"));
    s.interstitialAdUnit = env("PELLOWMERE_AD_INTERSTITIAL", QStringLiteral("你的iOS 插屏广告单元ID"));
    s.rewardedAdUnit = env("PELLOWMERE_AD_REWARDED", QStringLiteral("你的iOS 激励视频广告单元ID"));
    s.telegramLinkBase = env("PELLOWMERE_TELEGRAM_LINK", QStringLiteral("https://t.me/"));
    bool ok = false;
    const int port = qEnvironmentVariable("PELLOWMERE_CONTROLLER_PORT").toInt(&ok);
    if (ok && port > 0 && port < 65536) s.controllerPort = port;
    auto positive = [](const char *name, int &out) {
        bool given = false;
        const int v = qEnvironmentVariable(name).toInt(&given);
        if (given && v > 0) out = v;
    };
    positive("PELLOWMERE_PANEL_DEADLINE_MS", s.panelDeadlineMs);
    positive("PELLOWMERE_DOWNLOAD_DEADLINE_MS", s.downloadDeadlineMs);
    return s;
}
AppSettings &slot() {
    static AppSettings s = load();
    return s;
}
}  // namespace

const AppSettings &AppSettings::get() { return slot(); }
void AppSettings::reload() { slot() = load(); }
