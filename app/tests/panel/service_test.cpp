// V2boardService against the stand-in panel over real HTTP, with the real desktop keychain.
#include "recorders.h"
#include "world_support.h"

#include "foundation/app_settings.h"
#include "foundation/preferences.h"
#include "http/http_request.h"
#include "platform/credential_store.h"
#include "service/v2board_service.h"
#include "translation/clash_translation.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>

using namespace pmtest;

namespace {

const QString kDemoEmail = QStringLiteral("demo@example.com");
const QString kDemoPassword = QStringLiteral("demo12345");

class Service : public ::testing::Test {
protected:
    explicit Service(std::optional<Json> data = std::nullopt) : panel(data) {}
    void SetUp() override {
        ASSERT_TRUE(panel.running());
        world = std::make_unique<ServiceWorld>(panel);
        svc = world->service;
    }
    void TearDown() override { world.reset(); }

    // Discovery binds the client; then a quiet panel and no toasts of its own.
    void discover() {
        world->discover(panel);
        panel.clearRequests();
        Announcer::instance().dismissNotice();
    }
    void waitQuiet() { ServiceWorld::waitQuiet(); }
    void loginAndSettle() {
        discover();
        ASSERT_TRUE(run(svc->login(kDemoEmail, kDemoPassword)));
        ASSERT_TRUE(svc->isLogin());
        waitQuiet();  // the refresh it started
    }
    Json requestTo(const QString &path) {
        for (const auto &r : panel.requests())
            if (qstr(r["path"].get<std::string>()) == "/api/v1/" + path) return r;
        return Json();
    }

    StartedPanel panel;
    RequestRecorder asked;  // the screens the service asks for
    std::unique_ptr<ServiceWorld> world;
    V2boardService *svc = nullptr;
};

TEST_F(Service, LoginKeepsTheTokenInTheKeychainAndLaterRequestsCarryIt) {
    loginAndSettle();
    const std::optional<QString> token = keychainRead("Authorization");
    ASSERT_TRUE(token.has_value()) << "the token is not in the desktop keychain";
    EXPECT_EQ(token->count('.'), 2);  // the panel's raw session token
    EXPECT_FALSE(CredentialStore::instance().inMemoryOnly());
    EXPECT_EQ(keychainRead("password").value_or(""), kDemoPassword);
    EXPECT_EQ(svc->email(), kDemoEmail);
    EXPECT_EQ(Preferences::instance().getString("email"), kDemoEmail);

    // Secrets never reach the preference file.
    QFile prefs(Preferences::instance().path());
    ASSERT_TRUE(prefs.open(QIODevice::ReadOnly));
    const QByteArray text = prefs.readAll();
    EXPECT_FALSE(text.contains(token->toUtf8()));
    EXPECT_FALSE(text.contains(kDemoPassword.toUtf8()));

    const Json requests = panel.requests();
    int userRequests = 0;
    for (const auto &r : requests) {
        const QString path = qstr(r["path"].get<std::string>());
        if (!path.startsWith("/api/v1/user/")) continue;
        ++userRequests;
        EXPECT_EQ(qstr(r["headers"].value("authorization", std::string())), *token) << path.toStdString();
    }
    EXPECT_GE(userRequests, 10);  // the whole refresh went out signed in
    ASSERT_FALSE(asked.routes().isEmpty());
    EXPECT_EQ(asked.routes().last(), "popToOrReplaceAll MyHomePage");
}

TEST_F(Service, AStoredValidTokenSignsInAtStart) {
    loginAndSettle();
    // A new run: new service, new client, the keychain as it was left.
    const QString token = keychainRead("Authorization").value_or("");
    ServiceRegistry::instance().clear();
    HttpRequest::resetForTesting();
    world->clash = new RecordingClashService;
    ServiceRegistry::instance().put<ClashService>(std::unique_ptr<ClashService>(world->clash));
    svc = world->service = ServiceRegistry::instance().put(std::make_unique<V2boardService>());
    panel.clearRequests();
    const auto self = runValue(svc->init());
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(*self, svc);
    EXPECT_EQ(svc->email(), kDemoEmail);
    EXPECT_EQ(svc->password(), kDemoPassword);
    ASSERT_TRUE(pmtest::waitFor([&] { return svc->isLogin(); }));
    waitQuiet();
    EXPECT_TRUE(svc->isSubscribeValid());
    const Json discovery = panel.requests().front();
    EXPECT_EQ(discovery["path"], "/");
    EXPECT_EQ(discovery["headers"]["user-agent"], "clash");
    EXPECT_FALSE(discovery["headers"].contains("version"));
    EXPECT_FALSE(discovery["headers"].contains("authorization"));
    EXPECT_EQ(requestTo("user/checkLogin")["headers"]["authorization"], token.toStdString());
}

TEST_F(Service, ARefusedTokenAtStartBringsTheLoginScreen) {
    run(CredentialStore::instance().write("Authorization", "expired.session.token"));
    NoticeRecorder toasts;
    runValue(svc->init());
    ASSERT_TRUE(pmtest::waitFor([&] { return asked.routes().contains("push LoginPage"); }));
    EXPECT_FALSE(svc->isLogin());
    EXPECT_TRUE(toasts.sawText("未登录或登陆已过期"));
    EXPECT_FALSE(svc->siteUrl().apiurl.isEmpty());
    waitQuiet();
    EXPECT_FALSE(panel.requestedPaths().contains("user/info"));  // no refresh
}

TEST_F(Service, AFirstStartWithoutATokenAsksNothingAndShowsNothing) {
    NoticeRecorder toasts;
    runValue(svc->init());
    ASSERT_TRUE(pmtest::waitFor([&] { return !svc->siteUrl().apiurl.isEmpty(); }));
    ASSERT_TRUE(pmtest::waitFor([&] { return !panel.requestedPaths().filter("guest/comm/config").isEmpty(); }));
    waitQuiet();
    EXPECT_FALSE(panel.requestedPaths().contains("user/checkLogin"));
    EXPECT_EQ(asked.routes(), QStringList());
    EXPECT_TRUE(toasts.shown.isEmpty()) << toasts.shown.first().text.toStdString();
    EXPECT_FALSE(svc->isLogin());
}

TEST_F(Service, WithoutTheDiscoveryHostNothingIsShown) {
    qputenv("PELLOWMERE_SITE_DISCOVERY_URL",
            QByteArray("http://127.0.0.1:") + QByteArray::number(panel.port()) + "/missing");
    AppSettings::reload();
    panel.fault(Json{{"path", "/missing"}, {"kind", "drop"}});
    NoticeRecorder toasts;
    ASSERT_TRUE(run(svc->getSiteUrl()));
    waitQuiet();
    EXPECT_TRUE(svc->siteUrl().apiurl.isEmpty());
    EXPECT_TRUE(toasts.shown.isEmpty());
    EXPECT_FALSE(asked.routes().contains("push LoginPage"));
}

TEST_F(Service, TheRefreshFillsEveryField) {
    QSignalSpy plans(svc, &V2boardService::plansListChanged);
    loginAndSettle();
    EXPECT_EQ(svc->userCommConfig().currency.value(), "CNY");
    EXPECT_EQ(svc->userInfo().email.value(), kDemoEmail);
    EXPECT_TRUE(svc->isPaidPlan());
    ASSERT_EQ(svc->plansList().size(), 3);  // the hidden one is not offered
    EXPECT_EQ(svc->plansList()[1].name.value(), "标准套餐");
    EXPECT_FALSE(svc->plansList()[0].quarterPrice.isSet());
    EXPECT_EQ(plans.count(), 1);
    ASSERT_EQ(svc->notices().size(), 12);                             // every page of five
    EXPECT_EQ(svc->notices()[0].title.value(), "如何绑定 Telegram");  // newest first
    ASSERT_EQ(svc->payMethods().size(), 5);                           // the disabled one is not offered
    EXPECT_EQ(svc->payMethods()[1].id.value(), 3.0);
    EXPECT_TRUE(svc->ordersDetails().isEmpty());
    ASSERT_EQ(svc->serversStatus().size(), 3);
    EXPECT_EQ(svc->serversStatus()[0].groupId.value(), QList<QString>{"1"});
    EXPECT_FALSE(svc->serversStatus()[0].lastCheckAt.value().isEmpty());
    ASSERT_TRUE(svc->inviteInfo().has_value());
    EXPECT_EQ(svc->inviteInfo()->codes.value()[0].code.value(), "dEmO1234");
    EXPECT_EQ(svc->inviteInfo()->stat.value().size(), 5);
    ASSERT_TRUE(svc->subScribe().has_value());
    const QString url = svc->subScribe()->subscribeUrl.value();
    EXPECT_TRUE(url.startsWith(panel.base() + "/api/v1/client/subscribe?token="));
    EXPECT_TRUE(svc->isSubscribeValid());
    EXPECT_EQ(svc->botInfo().bind, "/bind " + url);
    EXPECT_EQ(svc->botInfo().username.value_or(""), "tessamund_demo_bot");
    ASSERT_EQ(world->clash->calls.size(), 1);
    EXPECT_EQ(world->clash->calls[0].name, tr_("Tessamund"));
    EXPECT_EQ(world->clash->calls[0].url, url);
    EXPECT_EQ(panel.requestedPaths().mid(1),
              (QStringList{"user/comm/config", "user/info", "user/plan/fetch", "user/notice/fetch", "user/notice/fetch",
                           "user/notice/fetch", "user/order/getPaymentMethod", "user/order/fetch", "user/server/fetch",
                           "user/invite/fetch", "user/getSubscribe", "user/telegram/getBotInfo"}));
}

// A wrongly shaped reply or a failed request ends only its own step: the rest runs in order, and
// the subscription always reaches the profile manager.
TEST_F(Service, TheRefreshRunsEveryStepWhateverOneOfThemGets) {
    const QStringList steps{"user/comm/config",
                            "user/info",
                            "user/plan/fetch",
                            "user/notice/fetch",
                            "user/notice/fetch",
                            "user/notice/fetch",
                            "user/order/getPaymentMethod",
                            "user/order/fetch",
                            "user/server/fetch",
                            "user/invite/fetch",
                            "user/getSubscribe",
                            "user/telegram/getBotInfo"};
    struct Row {
        const char *path;
        const char *body;  // the reply; none: a 500
        const char *step;  // the step that logs its stop
    } rows[] = {
        {"user/comm/config", R"({"data": {"withdraw_methods": ["支付宝", null]}})", "getUserCommConfig"},
        {"user/info", R"({"data": [1, 2]})", "getUserInfo"},
        {"user/plan/fetch", R"({"data": {"id": 1}})", "getPlansList"},
        {"user/notice/fetch", R"({"data": {"id": 1}})", "getNotices"},
        {"user/order/getPaymentMethod", R"({"data": [{"id": 1, "name": "x"}, 5]})", "getPayMethons"},
        {"user/order/fetch", R"({"data": "orders"})", "getOrdersDetails"},
        {"user/server/fetch", R"({"data": 7})", "getServersStatus"},
        {"user/invite/fetch", R"({"data": {"codes": [], "stat": [1, null]}})", "inviteFetch"},
        {"user/getSubscribe", R"({"data": {"u": 1, "d": 2, "transfer_enable": 10, "expired_at": 0}})", "getSubscribe"},
        {"user/notice/fetch", nullptr, nullptr},
    };
    loginAndSettle();
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.path) + (r.body ? " shaped wrongly" : " failing"));
        panel.clearFaults();
        panel.clearRequests();
        if (r.body) panel.fault(Json{{"path", r.path}, {"kind", "body"}, {"body", r.body}});
        else panel.fault(Json{{"path", r.path}, {"kind", "status"}, {"status", 500}, {"message", "服务器错误"}});
        const auto noticesBefore = svc->notices().size();
        world->clash->calls.clear();
        LogRecorder log;
        ASSERT_TRUE(run(svc->reload()));
        QStringList expected = steps;
        // Notices that fail on the first page end there.
        if (QLatin1String(r.path) == QLatin1String("user/notice/fetch"))
            expected.remove(int(steps.indexOf(r.path)) + 1, 2);
        EXPECT_EQ(panel.requestedPaths(), expected);
        EXPECT_EQ(svc->notices().size(), noticesBefore);
        if (r.step) {
            EXPECT_TRUE(log.contains(QString::fromLatin1(r.step) + " stopped: "))
                << log.lines().join('\n').toStdString();
        }
        const bool subscriptionBroken = QLatin1String(r.path) == QLatin1String("user/getSubscribe");
        EXPECT_EQ(world->clash->calls.size(), subscriptionBroken ? 0 : 1);
    }
}

TEST_F(Service, GetSubscribeHandsOnlyAUsableSubscriptionToTheProfileManager) {
    loginAndSettle();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    struct Row {
        const char *name;
        Json set;
        bool usable;
    } rows[] = {
        {"no end date, traffic left", Json{{"expired_at", 0}, {"u", 10}, {"d", 20}, {"transfer_enable", 100}}, true},
        {"expiry null from a real panel", Json{{"expired_at", nullptr}, {"u", 10}, {"d", 20}, {"transfer_enable", 100}},
         true},
        {"in time, traffic left", Json{{"expired_at", now + 3600}, {"u", 0}, {"d", 99}, {"transfer_enable", 100}},
         true},
        {"traffic used up exactly", Json{{"expired_at", 0}, {"u", 50}, {"d", 50}, {"transfer_enable", 100}}, false},
        {"expired a second ago", Json{{"expired_at", now - 1}, {"u", 0}, {"d", 0}, {"transfer_enable", 100}}, false},
    };
    for (const auto &r : rows) {
        panel.setUser(kDemoEmail, r.set);
        world->clash->calls.clear();
        ASSERT_TRUE(run(svc->getSubscribe()));
        EXPECT_EQ(svc->isSubscribeValid(), r.usable) << r.name;
        ASSERT_EQ(world->clash->calls.size(), r.usable ? 1 : 0) << r.name;
        const QString url = svc->subScribe()->subscribeUrl.value();
        if (r.usable) {
            EXPECT_EQ(world->clash->calls[0].name, tr_("Tessamund")) << r.name;
            EXPECT_EQ(world->clash->calls[0].url, url) << r.name;
        }
        EXPECT_EQ(svc->botInfo().bind, "/bind " + url) << r.name;
    }
}

TEST_F(Service, GetSubscribeWithoutAddressOrOnFailureChangesNothing) {
    loginAndSettle();
    ASSERT_TRUE(svc->isSubscribeValid());
    world->clash->calls.clear();
    NoticeRecorder toasts;
    panel.fault(Json{{"path", "user/getSubscribe"},
                     {"kind", "body"},
                     {"times", 1},
                     {"body", R"({"data": {"expired_at": 0, "u": 1, "d": 1, "transfer_enable": 0}})"}});
    ASSERT_TRUE(run(svc->getSubscribe()));
    EXPECT_TRUE(svc->isSubscribeValid());
    panel.fault(
        Json{{"path", "user/getSubscribe"}, {"kind", "status"}, {"status", 500}, {"message", "x"}, {"times", 1}});
    ASSERT_TRUE(run(svc->getSubscribe()));
    EXPECT_TRUE(svc->isSubscribeValid());
    EXPECT_TRUE(world->clash->calls.isEmpty());
    EXPECT_TRUE(toasts.shown.isEmpty());  // this one is silent
}

TEST_F(Service, ANullPlanMeansNotPaying) {
    loginAndSettle();
    struct Row {
        Json planId;
        bool paid;
    } rows[] = {{Json(1), false}, {Json(2), true}, {Json(nullptr), false}};
    for (const auto &r : rows) {
        panel.setUser(kDemoEmail, Json{{"plan_id", r.planId}});
        ASSERT_TRUE(run(svc->getUserInfo()));
        EXPECT_EQ(svc->isPaidPlan(), r.paid) << r.planId.dump();
    }
}

TEST_F(Service, CheckoutOfAFreePlanConfirmsAndOfAPaidPlanOpensThePaymentPage) {
    loginAndSettle();
    const PaymentMethodEntity usdt = svc->payMethods()[1];
    UrlRecorder urls;
    {
        NoticeRecorder toasts;
        panel.clearRequests();
        ASSERT_TRUE(run(svc->createOrder(1, "month_price", usdt, "")));
        ASSERT_TRUE(pmtest::waitFor([&] { return toasts.sawText(V2boardService::activatedNotice()); }));
        EXPECT_TRUE(urls.opened.isEmpty());
        EXPECT_EQ(requestTo("user/order/save")["body"], R"({"period":"month_price","plan_id":1,"coupon_code":""})");
        const Json checkout =
            parseJson(QByteArray::fromStdString(requestTo("user/order/checkout")["body"].get<std::string>())).value();
        EXPECT_NE(requestTo("user/order/checkout")["body"].get<std::string>().find("\"method\":3.0"),
                  std::string::npos);
        EXPECT_TRUE(checkout["trade_no"].is_string());
        EXPECT_EQ(checkout["trade_no"].get<std::string>().size(), 25u);
        EXPECT_TRUE(panel.requestedPaths().startsWith("user/order/fetch"));  // the orders are refreshed first
    }
    {
        NoticeRecorder toasts;
        panel.clearRequests();
        ASSERT_TRUE(run(svc->createOrder(3, "quarter_price", usdt, "")));
        ASSERT_TRUE(pmtest::waitFor([&] { return !urls.opened.isEmpty(); }));
        const QString tradeNo =
            qstr(parseJson(QByteArray::fromStdString(requestTo("user/order/checkout")["body"].get<std::string>()))
                     .value()["trade_no"]
                     .get<std::string>());
        EXPECT_EQ(urls.opened[0].toString(), panel.base() + "/pay/" + tradeNo);
        waitQuiet();
        EXPECT_FALSE(toasts.sawText(V2boardService::activatedNotice()));
    }
    // The orders list now holds both, without ids, as the panel sends them.
    ASSERT_TRUE(run(svc->getOrdersDetails()));
    ASSERT_EQ(svc->ordersDetails().size(), 2);
    EXPECT_FALSE(svc->ordersDetails()[0].id.isSet());
    EXPECT_EQ(svc->ordersDetails()[0].status.value(), 0);
    EXPECT_EQ(svc->ordersDetails()[1].status.value(), 3);
}

TEST_F(Service, CheckoutOpensNothingForAnInvalidAddressOrOtherValue) {
    loginAndSettle();
    UrlRecorder urls;
    NoticeRecorder toasts;
    for (const char *body :
         {R"({"type": 1, "data": "not an address"})", R"({"type": 0, "data": 42})", R"({"type": 2, "data": false})"}) {
        panel.clearFaults();
        panel.fault(Json{{"path", "user/order/checkout"}, {"kind", "body"}, {"body", body}});
        ASSERT_TRUE(run(svc->checkoutOrder("2026121507303040659760149", svc->payMethods()[0])));
    }
    EXPECT_TRUE(urls.opened.isEmpty());
    EXPECT_FALSE(toasts.sawText(V2boardService::activatedNotice()));
    // The order stays unpaid: each reply says where to pay it instead of nothing.
    int told = 0;
    for (const auto &t : toasts.shown)
        if (t.kind == NoticeKind::Error && t.text == V2boardService::unsupportedPaymentNotice()) ++told;
    EXPECT_EQ(told, 3);
}

// The launcher refuses addresses outside the web and mail: the outcome says the page did not open.
TEST_F(Service, ARefusedPaymentAddressIsNotReportedAsOpened) {
    loginAndSettle();
    UrlRecorder urls;
    struct Row {
        const char *address;
        bool opened;
    } rows[] = {{"javascript:alert(1)", false}, {"file:///etc/passwd", false}, {"https://pay.example/x", true}};
    for (const auto &r : rows) {
        panel.clearFaults();
        panel.fault(
            Json{{"path", "user/order/checkout"}, {"kind", "body"}, {"body", Json{{"type", 1}, {"data", r.address}}}});
        CheckoutOutcome out;
        auto checkout = [&]() -> QCoro::Task<> {
            out = co_await svc->checkout("2026121507303040659760149", svc->payMethods()[0]);
        };
        ASSERT_TRUE(run(checkout()));
        EXPECT_EQ(out.kind, CheckoutOutcome::Kind::PaymentPage) << r.address;
        EXPECT_EQ(out.payload, r.address);
        EXPECT_EQ(out.opened, r.opened) << r.address;
    }
    ASSERT_EQ(urls.opened.size(), 1);
    EXPECT_EQ(urls.opened[0].toString(), "https://pay.example/x");
}

TEST_F(Service, SignUpSendsANullInvitationAndSignsIn) {
    discover();
    NoticeRecorder toasts;
    ASSERT_TRUE(run(svc->sendEmaiVerify("new.user@example.com")));
    EXPECT_EQ(Announcer::instance().currentKind(), NoticeKind::Busy);
    EXPECT_EQ(Announcer::instance().currentText(), V2boardService::emailSentNotice());
    const Json code = panel.call("GET", "/__control/codes?email=new.user@example.com")["data"];
    ASSERT_TRUE(code.is_string());
    ASSERT_TRUE(run(svc->sigUp("new.user@example.com", "password123", qstr(code.get<std::string>()))));
    EXPECT_TRUE(svc->isLogin());
    EXPECT_TRUE(Preferences::instance().getBool("islogin"));
    const std::string body = requestTo("passport/auth/register")["body"];
    EXPECT_EQ(body, R"({"email":"new.user@example.com","password":"password123","invite_code":null,"email_code":")" +
                        code.get<std::string>() + "\"}");
    EXPECT_TRUE(keychainRead("Authorization").has_value());
    waitQuiet();
    // A fresh account has no plan: not paying, nothing to connect with, and the refresh ran through.
    EXPECT_FALSE(svc->isPaidPlan());
    EXPECT_FALSE(svc->isSubscribeValid());
    EXPECT_TRUE(panel.requestedPaths().contains("user/telegram/getBotInfo"));
}

TEST_F(Service, PasswordResetConfirmsOnlyOnTrue) {
    discover();
    const qsizetype routesBefore = asked.routes().size();
    {
        NoticeRecorder toasts;
        ASSERT_TRUE(run(svc->forgetPassword(kDemoEmail, "newpassword1", "000000")));
        ASSERT_FALSE(toasts.shown.isEmpty());
        EXPECT_EQ(toasts.shown.back().text, "邮箱验证码有误");
        EXPECT_EQ(asked.routes().size(), routesBefore);  // no screen asked for
    }
    run(svc->sendEmaiVerify(kDemoEmail));
    const std::string code = panel.call("GET", "/__control/codes?email=" + kDemoEmail)["data"];
    Announcer::instance().dismissNotice();
    ASSERT_TRUE(run(svc->forgetPassword(kDemoEmail, "newpassword1", qstr(code))));
    EXPECT_EQ(Announcer::instance().currentKind(), NoticeKind::Busy);
    EXPECT_EQ(Announcer::instance().currentText(), V2boardService::resetDoneNotice());
    // The login screen the refused session check brought is the one shown again, not a second one.
    EXPECT_EQ(asked.routes().mid(routesBefore), QStringList{"popToOrPush LoginPage"});
    EXPECT_FALSE(svc->isLogin());
}

TEST_F(Service, QuickLinksInvitationCodesAndTheBot) {
    loginAndSettle();
    const auto link = runValue(svc->quickUrl("order"));
    ASSERT_TRUE(link.has_value() && link->has_value());
    EXPECT_TRUE(link->value().contains("redirect=order"));

    // A failed code creation still refreshes the codes.
    panel.fault(Json{{"path", "user/invite/save"},
                     {"kind", "status"},
                     {"status", 500},
                     {"message", "已达到创建数量上限"},
                     {"times", 1}});
    panel.clearRequests();
    ASSERT_TRUE(run(svc->createNewCode()));
    EXPECT_EQ(panel.requestedPaths(), (QStringList{"user/invite/save", "user/invite/fetch"}));
    ASSERT_TRUE(run(svc->createNewCode()));
    EXPECT_EQ(svc->inviteInfo()->codes.value().size(), 2);

    QSignalSpy bot(svc, &V2boardService::botInfoChanged);
    panel.fault(
        Json{{"path", "user/telegram/getBotInfo"}, {"kind", "body"}, {"body", R"({"data": {}})"}, {"times", 1}});
    ASSERT_TRUE(run(svc->getBotInfo()));
    EXPECT_FALSE(svc->botInfo().username.has_value());
    EXPECT_EQ(bot.count(), 1);  // observers (the bind dialog) hear of it
}

TEST_F(Service, ListsFollowTheirEmptyReplyRules) {
    loginAndSettle();
    for (const char *path :
         {"user/plan/fetch", "user/server/fetch", "user/notice/fetch", "user/order/getPaymentMethod"})
        panel.fault(Json{{"path", path}, {"kind", "body"}, {"body", R"({"data": []})"}});
    run(svc->getPlansList());
    run(svc->getServersStatus());
    run(svc->getNotices());
    run(svc->getPayMethons());
    EXPECT_EQ(svc->plansList().size(), 3);
    EXPECT_TRUE(svc->serversStatus().isEmpty());  // an expired user keeps no old servers
    EXPECT_EQ(svc->fetchState(V2boardService::kServers), V2boardService::FetchState::Loaded);
    EXPECT_TRUE(svc->notices().isEmpty());
    EXPECT_TRUE(svc->payMethods().isEmpty());
}

}  // namespace
