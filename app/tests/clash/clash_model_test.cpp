// Pure pieces of the core service: profile-name rule, console commands, the settings record,
// the kioslaverc editor and the tray menu model.
#include "bean/clash_config_entity.h"
#include "platform/system_proxy.h"
#include "service/clash_service.h"
#include "tray/app_tray.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

namespace {

TEST(ProfileName, RefusesNamesThatCouldLeaveTheWorkDirectory) {
    const struct {
        QString name;
        bool safe;
    } cases[] = {
        {"Tessamund", true},
        {"My sub 2", true},
        {"订阅", true},
        {"a.b", true},
        {"", false},
        {"../evil", false},
        {"a/b", false},
        {"a\\b", false},
        {"..", false},
        {".hidden", false},
        {"x..y", false},
        {"tab\tname", false},
        {"nl\nname", false},
        {QString("nul") + QChar(0), false},
        {"CON", false},
        {"con.txt", false},
        {"Lpt1", false},
        {"aux", false},
        {"name.", false},
        {"c:evil", false},
        {"a|b", false},
        {QString(201, 'a'), false},
        {QStringLiteral("rtl\u202Ename"), false},
    };
    for (const auto &c : cases) { EXPECT_EQ(ClashService::isSafeProfileName(c.name), c.safe) << c.name.toStdString(); }
}

ClashConfigEntity ports(std::optional<int> http, std::optional<int> socks) {
    ClashConfigEntity e;
    e.port = http;
    e.socksPort = socks;
    return e;
}

TEST(ConsoleCommands, SetWhatConsoleToolsRead) {
    const struct {
        const char *name;
        std::optional<ClashConfigEntity> config;
        bool windows;
        QString text;
    } cases[] = {
        {"no settings", std::nullopt, true, ""},
        {"windows, both", ports(7890, 7891), true,
         "set http_proxy=http://127.0.0.1:7890&set https_proxy=http://127.0.0.1:7890&set "
         "all_proxy=socks5://127.0.0.1:7891"},
        {"unix, both", ports(7890, 7891), false,
         "export http_proxy=http://127.0.0.1:7890\nexport https_proxy=http://127.0.0.1:7890\n"
         "export all_proxy=socks5://127.0.0.1:7891"},
        {"only socks (http 0)", ports(0, 12347), true, "set all_proxy=socks5://127.0.0.1:12347"},
        {"only http (socks unset)", ports(8080, std::nullopt), false,
         "export http_proxy=http://127.0.0.1:8080\nexport https_proxy=http://127.0.0.1:8080"},
        {"neither usable", ports(0, 0), true, ""},
    };
    for (const auto &c : cases) { EXPECT_EQ(ClashService::systemProxyCommands(c.config, c.windows), c.text) << c.name; }
}

TEST(KioslavercEditor, ChangesOnlyItsGroup) {
    const struct {
        const char *name;
        QString before;
        QString after;
    } cases[] = {
        {"empty file", "", "[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 7890\n"},
        {"other groups kept, keys replaced in place",
         "[Cache]\nsize=5\n\n[Proxy Settings]\nProxyType=0\nNoProxyFor=localhost\n\n[Other]\nx=1\n",
         "[Cache]\nsize=5\n\n[Proxy Settings]\nProxyType=1\nNoProxyFor=localhost\nhttpProxy=http://127.0.0.1 "
         "7890\n\n[Other]\nx=1\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(
            updateIniGroup(c.before, "Proxy Settings", {{"ProxyType", "1"}, {"httpProxy", "http://127.0.0.1 7890"}}),
            c.after)
            << c.name;
    }
}

QJsonObject proxiesWithSelectors(int selectors) {
    QJsonObject proxies;
    proxies.insert("DIRECT", QJsonObject{{"name", "DIRECT"}, {"type", "Direct"}});
    proxies.insert("Auto", QJsonObject{{"name", "Auto"}, {"type", "URLTest"}, {"now", "n1"}});
    for (int i = 0; i < selectors; ++i) {
        const QString name = QStringLiteral("G%1").arg(i);
        proxies.insert(name,
                       QJsonObject{{"name", name}, {"type", "Selector"}, {"now", QStringLiteral("node%1").arg(i)}});
    }
    return QJsonObject{{"proxies", proxies}};
}

QStringList labels(const QList<TrayMenuItem> &items) {
    QStringList out;
    for (const auto &i : items) out << (i.isSeparator() ? QStringLiteral("---") : i.label);
    return out;
}

TEST(TrayMenuModel, ComposesStatusGroupsPortsAndActions) {
    ClashConfigEntity cfg;
    cfg.port = 7890;  // socks unset: shows "null"
    const struct {
        const char *name;
        int selectors;
        std::optional<ClashConfigEntity> config;
        bool systemProxy;
        QStringList expected;
    } cases[] = {
        {"seven selectors list five and ...",
         7,
         cfg,
         false,
         {"profile: p.yaml", "G0: node0", "G1: node1", "G2: node2", "G3: node3", "G4: node4", "...", "http: 7890",
          "socks: null", "---", "Not system proxy yet.", "复制终端代理命令", "Set as system proxy"}},
        {"exactly five selectors: no ...",
         5,
         cfg,
         true,
         {"profile: p.yaml", "G0: node0", "G1: node1", "G2: node2", "G3: node3", "G4: node4", "http: 7890",
          "socks: null", "---", "System proxy now.", "Unset system proxy", "Copy terminal proxy command", "---"}},
        {"no core settings: no port lines",
         1,
         std::nullopt,
         false,
         {"profile: p.yaml", "G0: node0", "---", "Not system proxy yet.", "复制终端代理命令", "Set as system proxy"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto details = composeTrayDetails("p.yaml", proxiesWithSelectors(c.selectors), c.config, c.systemProxy);
        EXPECT_EQ(labels(details), c.expected);
        for (const auto &item : details) {
            if (item.key.isEmpty()) { EXPECT_TRUE(item.disabled) << item.label.toStdString(); }
        }
    }
    const auto off = composeTrayDetails("p", {}, std::nullopt, false);
    EXPECT_EQ(off.at(3).tooltip, "复制代理命令到终端运行");
    EXPECT_TRUE(off.at(3).key.isEmpty());
    EXPECT_EQ(off.at(4).key, "assr");
    EXPECT_EQ(off.at(4).tooltip, "click to set as system proxy");
    const auto on = composeTrayDetails("p", {}, std::nullopt, true);
    EXPECT_EQ(on.at(3).key, "ausr");
    EXPECT_EQ(on.at(4).key, "cpoy");
    EXPECT_EQ(on.at(4).tooltip, "Copy the proxy command and run it in the terminal");
}

struct Recorder : TrayListener {
    QStringList *log;
    QString tag;
    Recorder(QStringList *l, QString t) : log(l), tag(std::move(t)) {}
    void onTrayMenuItemClick(const TrayMenuItem &item) override { *log << tag + ":" + item.key; }
};

TEST(TrayMenuModel, InitAppTrayAppendsShowAndExitAndDispatchesClicksInOrder) {
    initAppTray();
    EXPECT_EQ(labels(AppTray::instance().menu()), (QStringList{"Show", "---", "Exit"}));
    EXPECT_EQ(AppTray::instance().iconPath(), kTrayIcon);
    initAppTray(
        QList<TrayMenuItem>{TrayMenuItem::dataLine("profile: x"), TrayMenuItem::action("assr", "Set as system proxy")});
    EXPECT_EQ(labels(AppTray::instance().menu()),
              (QStringList{"profile: x", "Set as system proxy", "Show", "---", "Exit"}));

    QStringList log;
    Recorder first(&log, "service"), second(&log, "window");
    AppTray::instance().addListener(&first);
    AppTray::instance().addListener(&second);
    AppTray::instance().click("show");
    AppTray::instance().click("nope");  // not in the menu: nobody hears it
    EXPECT_EQ(log, (QStringList{"service:show", "window:show"}));
    AppTray::instance().removeListener(&first);
    AppTray::instance().removeListener(&second);
}

}  // namespace
