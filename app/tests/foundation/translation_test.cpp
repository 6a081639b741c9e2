#include "qt_printers.h"
#include "translation/clash_translation.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

struct LocaleGuard {
    QLocale saved = Localization::instance().locale();
    ~LocaleGuard() { Localization::instance().setLocale(saved); }
};

TEST(ClashTranslations, EveryEnglishKeyIsInChinese) {
    const auto t = ClashTranslations::keys();
    ASSERT_EQ(t.keys(), (QStringList{"en_US", "zh_CN"}));
    for (const QString &key : t["en_US"].keys()) EXPECT_TRUE(t["zh_CN"].contains(key)) << key.toStdString();
    // Texts with line breaks: one in each locale, in rows no screen reads.
    int enBreaks = 0, zhBreaks = 0;
    for (const QString &v : t["en_US"]) enBreaks += v.contains('\n');
    for (const QString &v : t["zh_CN"]) zhBreaks += v.contains('\n');
    EXPECT_EQ(enBreaks, 1);
    EXPECT_EQ(zhBreaks, 1);
}

TEST(ClashTranslations, ResolveFollowsLocaleThenLanguageThenKey) {
    const auto t = ClashTranslations::keys();
    struct Case {
        const char *language, *country, *key, *expected;
    };
    const Case cases[] = {
        {"en", "US", "allow_lan", "Allow LAN"},
        {"zh", "CN", "allow_lan", "允许局域网连接"},
        // Keys the English table lacks show as themselves.
        {"en", "US", "Dark Theme", "Dark Theme"},
        {"en", "US", "Enable IPv6", "Enable IPv6"},
        {"en", "US", "Loading", "Loading"},
        {"en", "US", "rule", "rule"},
        {"en", "US", "global", "global"},
        {"en", "US", "direct", "direct"},
        {"en", "US", "HTTP proxy port", "HTTP proxy port"},
        {"en", "US", "Socks5 proxy port", "Socks5 proxy port"},
        {"en", "US", "Mixed proxy port", "Mixed proxy port"},
        {"en", "US", "Redir proxy port", "Redir proxy port"},
        {"zh", "CN", "Dark Theme", "黑暗模式"},
        // The English table maps this one to Chinese on purpose.
        {"en", "US", "System proxy now.", "已设置系统代理"},
        {"en", "US", "Valid Until", "Valid Until:"},
        {"zh", "CN", "Valid Until", "至:"},
        {"en", "US", "Tessamund", "Orlenby"},
        {"zh", "CN", "Tessamund", "Quenlark"},
        // Language match when the exact locale is missing.
        {"zh", "TW", "Home", "首页"},
        {"en", "GB", "month_price", "Monthly"},
        // No table for the language: the key.
        {"fr", "FR", "Home", "Home"},
        // Keys in neither table.
        {"zh", "CN", "switch to name failed.", "switch to name failed."},
        // The plans tab is keyed by its Chinese name.
        {"en", "US", "套餐", "Plans"},
        {"zh", "CN", "套餐", "套餐"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ClashTranslations::resolve(t, c.language, c.country, c.key), QString::fromUtf8(c.expected))
            << c.language << "_" << c.country << " " << c.key;
    }
}

TEST(ClashTranslations, DeprecatedCodesAreReplacedBeforeLookup) {
    QMap<QString, QMap<QString, QString>> t;
    t["he_IL"] = {{"k", "hebrew"}};
    t["de_DE"] = {{"k", "german"}};
    t["ro_RO"] = {{"k", "romanian"}};
    t["de_AT"] = {{"only-at", "austrian"}};
    EXPECT_EQ(ClashTranslations::resolve(t, "iw", "IL", "k"), "hebrew");
    EXPECT_EQ(ClashTranslations::resolve(t, "mo", "MD", "k"), "romanian");
    // "DD" becomes "DE": the exact map wins over the language group, whose later entry is de_DE.
    EXPECT_EQ(ClashTranslations::resolve(t, "de", "DD", "k"), "german");
    // Grouping by language keeps only the later locale, so de_AT's own key is not found via "de".
    EXPECT_EQ(ClashTranslations::resolve(t, "de", "CH", "only-at"), "only-at");
    EXPECT_EQ(ClashTranslations::resolve(t, "de", "AT", "only-at"), "austrian");
}

TEST(Localization, ParametersAndLocaleSwitch) {
    LocaleGuard guard;
    auto &l10n = Localization::instance();
    l10n.setLocale(QLocale("en_US"));
    EXPECT_EQ(trParams("Current using", {{"name", "work.yaml"}}), "Current using work.yaml");
    EXPECT_EQ(trParams("switch to name success.", {{"name", "HK-1"}}), "switch to HK-1 success.");
    EXPECT_EQ(trParams("switch to name failed.", {{"name", "HK-1"}}), "switch to name failed.");
    // A parameter the text does not hold is not shown.
    EXPECT_EQ(trParams("Home", {{"name", "x"}}), "Home");

    QSignalSpy spy(&l10n, &Localization::localeChanged);
    l10n.setLocale(QLocale("zh_CN"));
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(trParams("Current using", {{"name", "work.yaml"}}), "配置:work.yaml");
    EXPECT_EQ(trParams("switch to name success.", {{"name", "HK-1"}}), "HK-1 设置成功");
    l10n.setLocale(QLocale("zh_CN"));
    EXPECT_EQ(spy.count(), 1) << "the same locale again is no change";

    l10n.clearLocale();
    EXPECT_EQ(tr_("Home"), "Home");
    l10n.setLocale(QLocale("zh_TW"));
    EXPECT_EQ(tr_("Home"), "首页");
}

TEST(Localization, QtTrFollowsTheTableOnceInstalled) {
    LocaleGuard guard;
    auto &l10n = Localization::instance();
    l10n.install();
    l10n.setLocale(QLocale("zh_CN"));
    EXPECT_EQ(QCoreApplication::translate("AnyContext", "Setting"), "设置");
    l10n.setLocale(QLocale("en_US"));
    EXPECT_EQ(QCoreApplication::translate("AnyContext", "Setting"), "Setting");
    EXPECT_EQ(QCoreApplication::translate("AnyContext", "System proxy now."), "已设置系统代理");
}

}  // namespace
