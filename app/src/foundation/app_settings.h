#pragma once
// Fixed settings of the product. Defaults are the service's own; the environment can point any of
// them elsewhere (tests and the demo aim them at loopback servers).

#include <QString>
#include <QUrl>

struct AppSettings {
    QUrl siteDiscoveryUrl;  // PELLOWMERE_SITE_DISCOVERY_URL
    QUrl updateFeedUrl;     // PELLOWMERE_UPDATE_FEED_URL (path "/appcast.xml")
    QString testUrl;        // PELLOWMERE_TEST_URL, the latency-test address
    QUrl storeUrl;          // PELLOWMERE_STORE_URL, where "rate app" goes
    QString bannerAdUnit;
    QString interstitialAdUnit;
    QString rewardedAdUnit;
    int controllerPort = 22345;  // PELLOWMERE_CONTROLLER_PORT
    QString telegramLinkBase;    // PELLOWMERE_TELEGRAM_LINK, Telegram's user-name links ("https://t.me/")
    // Whole-exchange deadlines, on top of the idle limits: a server that drips bytes still ends.
    int panelDeadlineMs = 60000;      // PELLOWMERE_PANEL_DEADLINE_MS, panel API and site discovery
    int downloadDeadlineMs = 300000;  // PELLOWMERE_DOWNLOAD_DEADLINE_MS, profile downloads

    // Read once (defaults + environment) on first use.
    static const AppSettings &get();
    // Re-reads the environment; for tests that change it.
    static void reload();
};
