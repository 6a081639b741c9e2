#include "translation/clash_translation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace {

struct Row {
    const char *key;
    const char *en;  // nullptr: the English table has no entry, so English shows the key
    const char *zh;  // nullptr: only in English (no such row today)
};

// Rows the screens look up.
constexpr Row kScreenRows[] = {
    {"allow_lan", "Allow LAN", "允许局域网连接"},
    {"Test Delay", "Test Delay", "测试延迟"},
    {"Current using", "Current using @name", "配置:@name"},
    {"switch to name success.", "switch to @name success.", "@name 设置成功"},
    {"Proxy", "Proxy", "代理"},
    {"Setting", "Setting", "设置"},
    {"Download", "Download", "下载"},
    {"Upload", "Upload", "上传"},
    {"What is your config name", "What is your config name", "给订阅取个名字吧"},
    {"Success", "Success", "成功"},
    {"Enable IPv6", nullptr, "开启IPv6"},
    {"System", nullptr, "系统"},
    {"Set as system proxy", nullptr, "设置为系统代理"},
    {"direct", nullptr, "直连"},
    {"rule", nullptr, "智能分流"},
    {"global", nullptr, "全局代理"},
    {"Mixed proxy port", nullptr, "混合代理端口"},
    {"Enter custom port for mixed proxy port", nullptr, "输入自定义混合代理端口"},
    {"Enter custom port for redir proxy port", nullptr, "输入自定义redir代理端口"},
    {"no a valid port", nullptr, "不是一个有效的端口"},
    {"Redir proxy port", nullptr, "Redir代理端口"},
    {"HTTP proxy port", nullptr, "HTTP代理端口"},
    {"Enter custom port for HTTP proxy port", nullptr, "输入自定义HTTP代理端口"},
    {"Socks5 proxy port", nullptr, "Socks5代理端口"},
    {"Enter custom port for Socks5 proxy port", nullptr, "输入自定义Socks5代理端口"},
    {"Loading", nullptr, "加载中"},
    {"Show", nullptr, "显示"},
    {"Exit", nullptr, "退出"},
    {"click to set as system proxy", "click to set as system proxy", "点击将设置为系统代理"},
    {"Not system proxy yet.", "Not system proxy yet.", "未设置系统代理"},
    {"Unset system proxy", "Unset system proxy", "取消系统代理"},
    {"click to reset system proxy", "click to reset system proxy", "重置系统代理"},
    {"System proxy now.", "已设置系统代理", "已设置系统代理"},
    {"Dark Theme", nullptr, "黑暗模式"},
    {"Cannot use this special name", "Cannot use this special name", "不能使用这个名字哦"},
    {"Import this profile?", "Import this profile?", "导入此配置？"},
    {"@host wants to add the profile \"@name\" and make it the active one. Import it?",
     "@host wants to add the profile \"@name\" and make it the active one. Import it?",
     "@host 请求添加配置“@name”并设为当前配置。是否导入？"},
    {"Import", "Import", "导入"},
    {"The disk is full: @what could not be saved.", "The disk is full: @what could not be saved.",
     "磁盘已满，@what未能保存"},
    {"@what could not be saved (@why).", "@what could not be saved (@why).", "@what未能保存（@why）"},
    {"Your settings", "Your settings", "设置"},
    {"The profile", "The profile", "配置"},
    {"The settings file was damaged; it was set aside and defaults are in use.",
     "The settings file was damaged; it was set aside and defaults are in use.",
     "设置文件已损坏，已另存一份并恢复默认设置"},
    {"The profile @name was damaged and has been set aside.", "The profile @name was damaged and has been set aside.",
     "配置 @name 已损坏，已另存一份"},
    {"The country database was damaged; the bundled one was restored.",
     "The country database was damaged; the bundled one was restored.", "国家数据库已损坏，已恢复内置版本"},
    {"The stored profile @name is outside the profile folder; the default profile is used.",
     "The stored profile @name is outside the profile folder; the default profile is used.",
     "保存的配置 @name 不在配置目录中，已改用默认配置"},
    {"Test complete.", nullptr, "测试完成"},
    {"Language", "Language", "语言"},
    {"Tap to Start", "Tap to Start", "点击运行"},
    {"Tap to Stop", "Tap to Stop", "点击停止"},
    {"Home", "Home", "首页"},
    {"套餐", "Plans", "套餐"},
    {"Choose Localhost", "Choose Localhost", "选择节点"},
    {"Rate App", "Rate App", "应用评分"},
    {"Copy terminal proxy command", "Copy terminal proxy command", "复制终端代理命令"},
    {"Copy the proxy command and run it in the terminal", "Copy the proxy command and run it in the terminal",
     "复制代理命令到终端运行"},
    {"SUBSCRIPTION", "SUBSCRIPTION", "订阅"},
    {"Purchase Subscription", "Purchase Subscription", "购买订阅"},
    {"Access Point Status", "Access Point Status", "节点状态"},
    {"BILLING", "BILLING", "财务"},
    {"My Orders", "My Orders", "我的订单"},
    {"My Invitation", "My Invitation", "我的邀请"},
    {"ACCOUNT", "ACCOUNT", "用户"},
    {"My Tickets", "My Tickets", "我的工单"},
    {"month_price", "Monthly", "月付"},
    {"quarter_price", "Quarterly", "季付"},
    {"half_year_price", "Semi-Annually", "半年付"},
    {"year_price", "Annually", "年付"},
    {"two_year_price", "Biennially", "两年付"},
    {"three_year_price", "Triennially", "三年付"},
    {"onetime_price", "One Time", "一次性"},
    {"reset_price", "reset_price", "重置价"},
    {"Tessamund", "Orlenby", "Quenlark"},
    {"Knowledge", "Knowledge", "使用文档"},
    {"load......", "Loading...", "加载中..."},
    {"announcements", "Announcements", "公告"},
    {"Send", "Send", "发送"},
    {"SignUp", "Sign Up", "注册"},
    {"Login", "Login", "登录"},
    {"Logout", "Logout", "退出登录"},
    {"ForgetPassword", "Forgot Password", "找回密码"},
    {"Let's begin", "Let's begin", "开始吧"},
    {"You can encrypt more of the data leaving your phone to prevent anyone from snooping on you.",
     "You can encrypt more of the data leaving your phone to prevent anyone from snooping on you. We believe privacy "
     "is a right. We will not sell your data.",
     "可以通过加密离开您手机的更多流量来防止任何人窥探您。我们认为隐私是一项权利。我们不会出售您的数据。"},
    {"Secure", "Secure", "安全的"},
    {"Fast", "Fast", "快速的"},
    {"Distributed globally, the nodes servers can accelerate your network while you use certain online services.",
     "Distributed globally, the nodes servers can accelerate your network while you use certain online services.",
     "分布于全球的节点服务器，可以在您使用某些网络服务期间加速您的网络"},
    {"open", "Open", "开放的"},
    {"Freedom to connect to the internet, aiding you in accessing more applications without barriers.",
     "Freedom to connect to the internet, aiding you in accessing more applications without barriers.",
     "自由连接互联网，助您无障碍使用更多应用程序"},
    {"Usable", "Usable", "易用的"},
    {"One-click setup for a safer and more private internet. Install now to experience a more private internet – it's "
     "that simple.",
     "One-click setup for a safer and more private internet. Install now to experience a more private internet – it's "
     "that simple.",
     "一键式设置，使您的互联网更加安全和私有。立即安装，获得更私有的互联网，就是这么简单"},
    {"Already have an account?", "Already have an account?", "已经注册?"},
    {"Password", "Password", "密码"},
    {"The password length must be no less than 8.", "The password length must be no less than 8.", "密码不能小于8"},
    {"Account Valid", "Account Valid", "账号有效"},
    {"Valid Until", "Valid Until:", "至:"},
    {"Account has expired", "Account has expired", "账户已到期"},
    {"Renewal", "Renewal", "续费"},
    {"Referral Rewards", "Referral Rewards", "赚取20%提成"},
    {"Set Mtproto", "Set Mtproto", "设为电报代理"},
    {"Start test, please wait.", "Start test, please wait...", "开始测试,请稍后..."},
    {"The sign-up settings could not be loaded.", "The sign-up settings could not be loaded.", "无法获取注册设置"},
    {"Try again", "Try again", "重试"},
    {"This page is not available yet", "This page is not available yet", "此页面暂不可用"},
    {"Back", "Back", "返回"},
    // The live views: connections, logs, traffic, subscription status, controller access.
    {"Connections", "Connections", "连接"},
    {"Logs", "Logs", "日志"},
    {"Host", "Host", "主机"},
    {"Destination", "Destination", "目标地址"},
    {"Rule", "Rule", "规则"},
    {"Chain", "Chain", "代理链"},
    {"Upload speed", "Up speed", "上传速度"},
    {"Download speed", "Down speed", "下载速度"},
    {"Start time", "Started", "开始时间"},
    {"Inbound", "Inbound", "入站"},
    {"Process", "Process", "进程"},
    {"Filter connections", "Filter by host, rule, chain, process…", "按主机、规则、代理链、进程筛选…"},
    {"Close all", "Close all", "全部关闭"},
    {"Connections totals", "@shown of @all · ↑ @up ↓ @down", "@shown / @all 个 · ↑ @up ↓ @down"},
    {"log_level_error", "Error", "错误"},
    {"log_level_warning", "Warning", "警告"},
    {"log_level_info", "Info", "信息"},
    {"log_level_debug", "Debug", "调试"},
    {"Search logs", "Search the log…", "搜索日志…"},
    {"Pause", "Pause", "暂停"},
    {"Resume", "Resume", "继续"},
    {"Copy", "Copy", "复制"},
    {"Clear", "Clear", "清空"},
    {"Copied", "Copied", "已复制"},
    {"Update subscription", "Update subscription", "更新订阅"},
    {"Updating subscription", "Updating subscription @progress", "正在更新订阅 @progress"},
    {"Updating subscription…", "Updating subscription…", "正在更新订阅…"},
    {"Subscription updated", "Subscription updated", "订阅已更新"},
    {"Subscription update failed", "Subscription update failed: @why. The current profile stays in use.",
     "订阅更新失败:@why。继续使用当前配置。"},
    {"Last update failed", "Last update failed: @why", "上次更新失败:@why"},
    {"Updated at", "Updated @time", "更新于 @time"},
    {"No subscription to update", "No subscription to update", "没有可更新的订阅"},
    {"The panel sent no profile", "The panel sent no profile", "面板未返回配置"},
    {"Profile update failed", "Profile update failed: @why.", "配置更新失败:@why。"},
    {"The server could not be reached", "The server could not be reached", "无法连接服务器"},
    {"The server answered with HTTP @status", "The server answered with HTTP @status", "服务器返回 HTTP @status"},
    {"The secure connection to the server failed", "The secure connection to the server failed",
     "与服务器的安全连接失败"},
    {"The download broke off", "The download broke off", "下载中断"},
    {"The profile is not a valid Clash profile", "The profile is not a valid Clash profile",
     "配置文件不是有效的 Clash 配置"},
    {"The profile could not be read", "The profile could not be read", "无法读取配置文件"},
    {"The profile could not be saved", "The profile could not be saved", "无法保存配置文件"},
    {"The proxy core did not load the profile", "The proxy core did not load the profile", "代理核心未能加载配置"},
    {"No subscription yet", "No subscription yet", "暂无订阅"},
    {"Subscription usage", "Used @used · Left @left · Expires @expire", "已用 @used · 剩余 @left · 到期 @expire"},
    {"Never expires", "never", "长期有效"},
    {"Unlimited", "unlimited", "不限"},
    {"Core controller", "Core controller", "核心控制器"},
    {"Core controller hint",
     "A web dashboard can connect to the core with this address and secret. The secret changes on every start.",
     "网页面板可用此地址和密钥连接核心。密钥每次启动都会更换。"},
    {"Address", "Address", "地址"},
    {"Secret", "Secret", "密钥"},
    {"Show secret", "Show", "显示"},
    {"Hide secret", "Hide", "隐藏"},
    {"Search nodes", "Search nodes", "搜索节点"},
    {"Profile order", "Profile order", "配置顺序"},
    {"By latency", "By latency", "按延迟"},
    {"By name", "By name", "按名称"},
    {"Hide failed", "Hide failed", "隐藏失败节点"},
    {"Testing nodes", "Testing @done / @total", "测试中 @done / @total"},
    {"Timeout", "Timeout", "超时"},
    {"The system proxy cannot be set on this desktop. The terminal proxy command is on the clipboard:",
     "The system proxy cannot be set on this desktop. The terminal proxy command is on the clipboard:",
     "无法在此桌面设置系统代理，终端代理命令已复制到剪贴板:"},
    {"@plan · @used used, @left left", "@plan · @used used, @left left", "@plan · 已用 @used，剩余 @left"},
    {"Cancel this order?", "Cancel this order?", "确定取消此订单?"},
    {"Keep the order", "Keep the order", "保留订单"},
    {"Earn Traffic and Time", "Earn Traffic and Time", "赚取流量和时长"},
    {"Invite friends, bind the Telegram bot or become a member",
     "Invite friends, bind the Telegram bot or become a member", "邀请好友、绑定电报机器人或成为付费会员"},
    {"your plan", "your plan", "套餐"},
    {"Paid: @plan is valid until @date", "Paid: @plan is valid until @date", "支付成功：@plan 有效期至 @date"},
    {"Paid: @plan never expires", "Paid: @plan never expires", "支付成功：@plan 长期有效"},
    {"Payment received", "Payment received", "支付成功"},
    {"Order cancelled", "Order cancelled", "订单已取消"},
    {"The order was cancelled and not paid.", "The order was cancelled and not paid.", "该订单已取消，未付款。"},
    {"Payment not confirmed", "Payment not confirmed", "支付未确认"},
    {"The panel could not confirm this order. Check it under My Orders.",
     "The panel could not confirm this order. Check it under My Orders.", "面板无法确认此订单，请在“我的订单”中查看。"},
    {"No payment arrived within @minutes minutes. If you paid, check My Orders later.",
     "No payment arrived within @minutes minutes. If you paid, check My Orders later.",
     "@minutes 分钟内未收到付款。如已付款，请稍后在“我的订单”中查看。"},
    {"Waiting for the panel to confirm the payment…", "Waiting for the panel to confirm the payment…",
     "正在等待面板确认付款…"},
    {"Posted @date", "Posted @date", "发布于 @date"},
    {"No program on this computer opens this link. It is on the clipboard:",
     "No program on this computer opens this link. It is on the clipboard:",
     "本机没有可打开此链接的程序，链接已复制到剪贴板:"},
    {"You are on the free plan", "You are on the free plan", "当前使用的是免费套餐"},
    {"Complete tasks or buy a plan to get more traffic", "Complete tasks or buy a plan to get more traffic",
     "可以通过完成任务或者购买获得更多流量"},
    {"Earn traffic", "Earn traffic", "赚取流量"},
    {"Your account has expired", "Your account has expired", "您的账户已经过期"},
    {"No valid plan, please renew", "No valid plan, please renew", "无有效套餐,请续费"},
    {"Submit", "Submit", "提交"},
    {"The proxy core is not ready yet, so it cannot be the Telegram proxy",
     "The proxy core is not ready yet, so it cannot be the Telegram proxy", "代理核心尚未就绪,暂时无法设为电报代理"},
    {"Neither the SOCKS port nor the mixed port is open, so there is no Telegram proxy",
     "Neither the SOCKS port nor the mixed port is open, so there is no Telegram proxy",
     "SOCKS 端口与混合端口均未开启,无法设为电报代理"},
    // The update alert: {{name}} fields are filled in after the lookup.
    {"Update App?", "Update App?", "更新应用程序？"},
    {"A new version of {{appName}} is available! Version {{currentAppStoreVersion}} is now available-you have "
     "{{currentInstalledVersion}}.",
     "A new version of {{appName}} is available! Version {{currentAppStoreVersion}} is now available-you have "
     "{{currentInstalledVersion}}.",
     "{{appName}}有新的版本！您拥有{{currentInstalledVersion}}的版本可更新到{{currentAppStoreVersion}}的版本。"},
    {"Would you like to update it now?", "Would you like to update it now?", "您现在要更新应用程序吗？"},
    {"Release Notes", "Release Notes", "Release Notes"},
    {"IGNORE", "IGNORE", "不理"},
    {"LATER", "LATER", "以后"},
    {"UPDATE NOW", "UPDATE NOW", "更新"},
};

// Rows no screen looks up today; kept so the keys stay stable for later screens.
constexpr Row kOtherRows[] = {
    {"http_port", "HTTP Port", "HTTP 端口"},
    {"socks_port", "SOCKS Port", "SOCKS 端口"},
    {"mode", "Mode", "模式"},
    {"log_level", "Log Level", "日志等级"},
    {"proxies", "Proxies", "代理"},
    {"Settings", "Settings", "设置"},
    {"is running as system proxy now. Enjoy.", "is running as system proxy now. Enjoy.",
     "正在作为系统代理运行，尽情使用吧。"},
    {"No Logs currently / Connecting to clash log daemon...", "No logs yet. Connecting to the core's log stream...",
     "暂无日志，正在连接核心日志..."},
    {"Log is running. Any logs will show below.", "Log is running. New lines will show below.",
     "日志已开启，新日志将显示在下方。"},
    {"Update and apply settings success!", "Settings updated and applied.", "设置已更新并生效！"},
    {"Update failed, please retry!", "Update failed, please try again.", "更新失败，请重试！"},
    {"Updating", "Updating", "更新中"},
    {"set as system proxy", "Set as system proxy", "设为系统代理"},
    {"No Proxies", "No proxies", "暂无代理"},
    {"Select a profile to show proxies.", "Select a profile to show its proxies.", "选择一个配置以显示代理。"},
    {"Profile", "Profile", "配置"},
    {"Log", "Log", "日志"},
    {"About", "About", "关于"},
    {"add a subcription link.", "Add a subscription link.", "添加订阅链接。"},
    {"update subscription", "Update subscription", "更新订阅"},
    {"Input a valid subscription link url", "Enter a valid subscription link", "请输入有效的订阅链接"},
    {"version:", "Version:", "版本:"},
    {"Author:", "Author:", "作者:"},
    {"Download speed", "Download speed", "下载速度"},
    {"Upload speed", "Upload speed", "上传速度"},
    {"Already running.", "Already running.", "已在运行。"},
    {"is running or ports is in use", "is already running or its ports are in use", "正在运行或端口已被占用"},
    {"not a valid config file", "Not a valid profile file", "不是有效的配置文件"},
    {"Error", "Error", "错误"},
    {"Is running", "Running", "运行中"},
    {"Copy link", "Copy link", "复制链接"},
    {"Connections", "Connections", "连接"},
    {"No Connections", "No connections", "暂无连接"},
    {"Close all connections", "Close all connections", "关闭所有连接"},
    {"Close", "Close", "关闭"},
    {"Open config folder", "Open profile folder", "打开配置文件夹"},
    {"Please scan the correct Clash subscription", "Please scan a valid Clash subscription", "请扫描正确的 Clash 订阅"},
    {"You can't delete a profile named config.yaml!", "The profile config.yaml cannot be deleted.",
     "不能删除名为 config.yaml 的配置！"},
    {"Pellowmere is a proxy debugging application built on the Clash core. We do not provide any services for it, so "
     "please refrain from giving feedback on any issues not related to the application's own usage.",
     "Pellowmere is a proxy debugging application built on the Clash core. We provide no services through it; please "
     "only report issues about the application itself.",
     "Pellowmere 是基于 Clash 核心的代理调试应用。我们不通过它提供任何服务，请只反馈与应用本身使用有关的问题。"},
    {"Thanks For:", "Thanks to:", "感谢:"},
    {"Telegram Group", "Telegram Group", "Telegram 群组"},
    {"Telegram Channel", "Telegram Channel", "Telegram 频道"},
    {"Your interactions and logs are kept and displayed only on your device. We do not collect, transmit, or share any "
     "of this content.",
     "Your activity and logs stay on this device. We do not collect, transmit or share any of it.",
     "您的操作和日志只保存并显示在本设备上，我们不会收集、传输或分享其中任何内容。"},
    {"Currently using config.yaml configuration. Please ensure that you have appropriate forwarding rules. Otherwise, "
     "please find and import usable rules on your own.",
     "You are using the config.yaml profile. Make sure it has suitable forwarding rules, or import a profile that "
     "does.",
     "当前使用 config.yaml 配置，请确认其中有合适的转发规则，否则请自行导入可用的规则。"},
    {"If there are no forwarding rules in this configuration, forwarding cannot be achieved. Please find usable "
     "subscriptions on your own.",
     "Without forwarding rules in this profile nothing can be forwarded. Please import a usable subscription.",
     "此配置没有转发规则时无法转发，请自行寻找可用的订阅。"},
    {"How to import profie", "How to import a profile", "如何导入配置"},
    {"Help", "Help", "帮助"},
    {"afftips", "Invite friends with your link.\nEarn a commission on every order they place.",
     "通过您的链接邀请好友。\n好友每笔订单您都可获得佣金。"},
    {"No Profile Please import", "No profile yet. Please import one.", "暂无配置，请先导入"},
    {"Url_scheme:Our application allows third parties to import Clash subscriptions using the url_scheme method",
     "URL scheme: other applications and web pages can hand Clash subscriptions to this application through its URL "
     "schemes.",
     "URL Scheme：第三方可以通过 URL Scheme 向本应用导入 Clash 订阅"},
    {"Enter custom host or domian for Test", "Enter a host or domain to test", "输入用于测试的主机或域名"},
    {"Testing rule", "Testing rule", "测试规则"},
    {"not host or domain,Please Retry", "Not a host or domain, please try again", "不是有效的主机或域名，请重试"},
    {"Share link", "Share link", "分享链接"},
    {"Importable Pellowmere Websites", "Sites with importable subscriptions", "可导入订阅的网站"},
    {"The listed URLs below are only representative of subscriptions that can be imported into Pellowmere. Pellowmere "
     "has no affiliation with them, please use your own discretion.",
     "The sites below only show the kind of subscription Pellowmere can import. Pellowmere has no affiliation with "
     "them; use your own judgement.",
     "以下网址仅代表可导入 Pellowmere 的订阅类型，Pellowmere 与它们没有任何关联，请自行甄别。"},
    {"User Center", "User Center", "用户中心"},
    {"Transfer Data Details", "Data usage details", "流量明细"},
    {"Email", "Email", "邮箱"},
    {"Out of Data", "Out of data", "流量已用完"},
    // Only the Chinese table has these; English shows the key.
    {"set to default profile", nullptr, "设为默认配置"},
    {"already default profile", nullptr, "已是默认配置"},
    {"delete this profile", nullptr, "删除此配置"},
    {"switch to this profile", nullptr, "切换到此配置"},
    {"DELETE", nullptr, "删除"},
    {"Cancel", nullptr, "取消"},
    {"update yaml config success!", nullptr, "配置更新成功！"},
    {"update yaml config failed! Please check yaml file.", nullptr, "配置更新失败！请检查配置文件。"},
    {"You can't delete a profile which is in use!", nullptr, "不能删除正在使用的配置！"},
    {"Please switch to another profile first", nullptr, "请先切换到其他配置"},
    {"No profile, please add profiles.", nullptr, "暂无配置，请添加配置。"},
    {"View me at Github", nullptr, "在 GitHub 上查看"},
    {"check for update", nullptr, "检查更新"},
    {"Start with system", nullptr, "开机启动"},
    {"Hide window when start", nullptr, "启动时隐藏窗口"},
    {"Proxy mode", nullptr, "代理模式"},
    {"Set update interval", nullptr, "设置更新间隔"},
    {"Your profile contains RULE-SET which needs to convert to the profile supported by open source clash", nullptr,
     "您的配置包含 RULE-SET，需要转换为开源版 Clash 支持的配置"},
    {"Continue anyway", nullptr, "仍然继续"},
    {"OK", nullptr, "确定"},
    {"Convert profile", nullptr, "转换配置"},
    {"Converting", nullptr, "转换中"},
    {"Made with Qt", nullptr, "基于 Qt 打造的跨平台桌面客户端"},
    {"The server took too long to answer", "The server took too long to answer", "服务器响应超时"},
    {"The server redirected too many times", "The server redirected too many times", "服务器重定向次数过多"},
    {"The server's reply is too large", "The server's reply is too large", "服务器返回的数据过大"},
    {"The profile is larger than 64 MiB and was not downloaded",
     "The profile is larger than 64 MiB and was not downloaded", "配置文件超过 64 MiB,未下载"},
    {"The payment page could not be opened: copy its address below",
     "The payment page could not be opened: copy its address below", "无法打开支付页面,请复制下方地址完成支付"},
    {"The profile download took too long and was stopped", "The profile download took too long and was stopped",
     "配置下载耗时过长,已停止"},
};

QString canonicalLanguage(const QString &code) {
    static const QMap<QString, QString> map{{"iw", "he"}, {"in", "id"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"}};
    return map.value(code, code);
}

QString canonicalCountry(const QString &code) {
    static const QMap<QString, QString> map{{"BU", "MM"}, {"DD", "DE"}, {"FX", "FR"},
                                            {"TP", "TL"}, {"YD", "YE"}, {"ZR", "CD"}};
    return map.value(code, code);
}

// Routes Qt's own tr() through the table too, so every translated text in the app follows one switch.
class TableTranslator : public QTranslator {
public:
    QString translate(const char *, const char *sourceText, const char *, int) const override {
        if (!sourceText) return {};
        const QString key = QString::fromUtf8(sourceText);
        const QString text = Localization::instance().lookup(key);
        return text == key ? QString() : text;
    }
    bool isEmpty() const override { return false; }
};

}  // namespace

QMap<QString, QMap<QString, QString>> ClashTranslations::keys() {
    QMap<QString, QString> en;
    QMap<QString, QString> zh;
    auto add = [&](const Row &r) {
        const QString key = QString::fromUtf8(r.key);
        if (r.en) en.insert(key, QString::fromUtf8(r.en));
        if (r.zh) zh.insert(key, QString::fromUtf8(r.zh));
    };
    for (const Row &r : kScreenRows) add(r);
    for (const Row &r : kOtherRows) add(r);
    QMap<QString, QMap<QString, QString>> t;
    t.insert("en_US", en);
    t.insert("zh_CN", zh);
    return t;
}

QString ClashTranslations::resolve(const QMap<QString, QMap<QString, QString>> &table, const QString &language,
                                   const QString &country, const QString &key) {
    const QString lang = canonicalLanguage(language);
    const QString full = country.isEmpty() ? lang : lang + '_' + canonicalCountry(country);
    if (auto it = table.constFind(full); it != table.constEnd() && it->contains(key)) return it->value(key);
    // One map per language; when two locales share a language the later one wins.
    const QMap<QString, QString> *byLanguage = nullptr;
    for (auto it = table.constBegin(); it != table.constEnd(); ++it) {
        if (it.key().section('_', 0, 0) == lang) byLanguage = &it.value();
    }
    if (byLanguage && byLanguage->contains(key)) return byLanguage->value(key);
    return key;
}

Localization &Localization::instance() {
    static Localization *l = new Localization;
    return *l;
}

Localization::Localization() : locale_(QLocale::system()), table_(ClashTranslations::keys()) {}

void Localization::setLocale(const QLocale &locale) {
    if (hasLocale_ && locale == locale_) return;
    locale_ = locale;
    hasLocale_ = true;
    QLocale::setDefault(locale);
    reinstall();
    emit localeChanged();
}

void Localization::clearLocale() {
    if (!hasLocale_) return;
    hasLocale_ = false;
    reinstall();
    emit localeChanged();
}

QString Localization::languageCode() const { return hasLocale_ ? locale_.name().section('_', 0, 0) : QString(); }

QString Localization::countryCode() const { return hasLocale_ ? locale_.name().section('_', 1, 1) : QString(); }

QString Localization::lookup(const QString &key) const {
    if (!hasLocale_) return key;
    return ClashTranslations::resolve(table_, languageCode(), countryCode(), key);
}

QStringList Localization::textsOf(const QString &key) const {
    QStringList out{key};
    for (const auto &texts : table_) {
        const QString t = texts.value(key);
        if (!t.isEmpty() && !out.contains(t)) out << t;
    }
    return out;
}

void Localization::install() {
    installed_ = true;
    reinstall();
}

void Localization::reinstall() {
    if (!installed_ || !QCoreApplication::instance()) return;
    // Removing and adding translators posts LanguageChange to every widget, which is how open
    // screens learn to re-read their texts.
    if (tableTranslator_) QCoreApplication::removeTranslator(tableTranslator_.get());
    if (qtTranslator_) QCoreApplication::removeTranslator(qtTranslator_.get());
    qtTranslator_ = std::make_unique<QTranslator>();
    // The toolkit's own texts (standard buttons and the like), when its translations are installed.
    if (hasLocale_ && qtTranslator_->load(locale_, "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(qtTranslator_.get());
    }
    if (!tableTranslator_) tableTranslator_ = std::make_unique<TableTranslator>();
    QCoreApplication::installTranslator(tableTranslator_.get());
}

QString tr_(const QString &key) { return Localization::instance().lookup(key); }

QString trParams(const QString &key, const QMap<QString, QString> &params) {
    QString text = tr_(key);
    for (auto it = params.begin(); it != params.end(); ++it) text.replace('@' + it.key(), it.value());
    return text;
}
