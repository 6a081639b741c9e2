// The lenient converter's table and the record rules that matter to the panel client.
#include "bean/account_entity.h"
#include "bean/clash_config_entity.h"
#include "bean/commerce_entity.h"
#include "generated/json/base/json_convert_content.h"

#include "recorders.h"

#include <QStringList>
#include <gtest/gtest.h>

namespace {

Json J(const char *text) { return Json::parse(text); }

struct Unregistered {
    static constexpr const char *typeName = "CouponListEntity";
};

template <class T>
struct Row {
    const char *json;
    std::optional<T> expected;
    const char *logPrefix;  // nullptr: no log line
};

template <class T>
void check(const std::vector<Row<T>> &rows) {
    for (const auto &r : rows) {
        pmtest::LogRecorder log;
        const std::optional<T> got = jsonConvert().convert<T>(J(r.json));
        EXPECT_EQ(got, r.expected) << "input " << r.json;
        if (r.logPrefix) {
            ASSERT_EQ(log.lines().size(), 1) << "input " << r.json;
            EXPECT_TRUE(log.lines()[0].startsWith(QString::fromLatin1(r.logPrefix))) << log.lines()[0].toStdString();
        } else {
            EXPECT_TRUE(log.lines().isEmpty()) << "input " << r.json << ": " << log.lines().join('|').toStdString();
        }
    }
}

TEST(JsonConvert, Integers) {
    check<qint64>({
        {"42", 42, nullptr},
        {"\"42\"", 42, nullptr},
        {"42.9", 42, nullptr},
        {"\"12.7\"", 12, nullptr},
        {"\"-12.7\"", -12, nullptr},
        {"\"1e3\"", 1000, nullptr},
        {"\"0x1F\"", 31, nullptr},
        {"\"-0x10\"", -16, nullptr},
        {"\"+7\"", 7, nullptr},
        {"\"abc\"", std::nullopt, nullptr},
        {"true", std::nullopt, nullptr},
        {"null", std::nullopt, nullptr},
        {"\"\"", std::nullopt, nullptr},
    });
}

TEST(JsonConvert, Booleans) {
    check<bool>({
        {"1", true, nullptr},
        {"\"1\"", true, nullptr},
        {"0", false, nullptr},
        {"\"0\"", false, nullptr},
        {"\"true\"", true, nullptr},
        {"\"TRUE\"", false, nullptr},
        {"\"True\"", false, nullptr},
        {"\"yes\"", false, nullptr},
        {"2", false, nullptr},
        {"true", true, nullptr},
        {"false", false, nullptr},
    });
}

TEST(JsonConvert, Texts) {
    check<QString>({
        {"7", QStringLiteral("7"), nullptr},
        {"12.5", QStringLiteral("12.5"), nullptr},
        {"3.0", QStringLiteral("3.0"), nullptr},
        {"true", QStringLiteral("true"), nullptr},
        {"\"x\"", QStringLiteral("x"), nullptr},
        {"[1, \"a\"]", QStringLiteral("[1, a]"), nullptr},
    });
}

TEST(JsonConvert, FloatingPointNumbersAndDates) {
    check<double>({
        {"5", 5.0, nullptr},
        {"\"2.5\"", 2.5, nullptr},
        {"\"x\"", std::nullopt, "asT<double> "},
        {"{}", std::nullopt, "asT<double> "},
    });
    pmtest::LogRecorder log;
    const auto t = jsonConvert().convert<QDateTime>(J("\"2024-01-02T03:04:05Z\""));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->toSecsSinceEpoch(), 1704164645);
    EXPECT_FALSE(jsonConvert().convert<QDateTime>(J("\"not a date\"")).has_value());
    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(log.lines()[0].startsWith("asT<DateTime> "));
}

TEST(JsonConvert, MapsRecordsAndUnknownTypes) {
    pmtest::LogRecorder log;
    EXPECT_EQ(jsonConvert().convert<Json>(J("{\"a\": 1}")), J("{\"a\": 1}"));
    EXPECT_FALSE(jsonConvert().convert<Json>(J("[1]")).has_value());
    EXPECT_FALSE(jsonConvert().convert<SubScribePlan>(J("[{\"id\": 1}]")).has_value());
    const auto plan = jsonConvert().convert<SubScribePlan>(
        J(R"({"id": 2, "name": "标准套餐", "month_price": "1500", "quarter_price": 4000})"));
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->id.value(), 2);
    EXPECT_EQ(plan->name.value(), "标准套餐");
    EXPECT_EQ(plan->monthPrice.value(), 1500);
    EXPECT_EQ(plan->quarterPrice, J("4000"));
    EXPECT_FALSE(jsonConvert().convert<Unregistered>(J("{}")).has_value());
    ASSERT_EQ(log.lines().size(), 3);
    EXPECT_TRUE(log.lines()[0].startsWith("asT<Map> "));
    EXPECT_TRUE(log.lines()[1].startsWith("asT<SubScribePlan> "));
    EXPECT_TRUE(log.lines()[2].contains("CouponListEntity unimplemented,you can try running the app again"));
}

TEST(JsonConvert, RegistryHoldsTheTwentyFourTypesInOrder) {
    const QStringList expected{"AuthLoginEntity",        "BindtelegramEntity",
                               "ClashConfigEntity",      "ClashLogEntity",
                               "CorpusEntity",           "CouponEntity",
                               "ErrorMessageEntity",     "ErrorMessageErrors",
                               "GuestCommConfigEntity",  "InviteFetchEntityEntity",
                               "InviteFetchEntityCodes", "NoSubScribeEntity",
                               "NoticeEntity",           "OrderDetailEntity",
                               "OrderDetailPlan",        "PaymentEntity",
                               "PaymentMethodEntity",    "PlanEntity",
                               "ServerEntity",           "SiteurlEntity",
                               "SubScribeEntity",        "SubScribePlan",
                               "UserCommConfigEntity",   "UserInfoEntity"};
    const auto &c = jsonConvert().collection();
    EXPECT_EQ(c.names(), expected);
    EXPECT_TRUE(c.containsKey("PlanEntity"));
    EXPECT_FALSE(c.containsKey("PlanEntity?"));
    EXPECT_FALSE(bool(c["CouponListEntity"]));
    const std::any built = c["NoticeEntity"](J(R"({"id": 9, "tags": ["公告"]})"));
    EXPECT_EQ(std::any_cast<NoticeEntity>(built).id.value(), 9);
}

TEST(Records, MissingNullAndUnconvertibleMembers) {
    EXPECT_EQ(SiteurlEntity::fromJson(J(R"({"apiurl": "http://a/"})")).siteurl, "");

    const auto nullExpiry = UserInfoEntity::fromJson(J(R"({"email": "a@b", "expired_at": null, "plan_id": 2})"));
    EXPECT_FALSE(nullExpiry.expiredAt.isSet());
    EXPECT_THROW(nullExpiry.expiredAt.value(), UnsetFieldError);
    EXPECT_EQ(UserInfoEntity::fromJson(J(R"({"expired_at": 0})")).expiredAt.value(), 0);

    const auto sub = SubScribeEntity::fromJson(J(R"({"plan": [1], "u": "3", "subscribe_url": "http://x/s"})"));
    EXPECT_FALSE(sub.plan.isSet());
    EXPECT_EQ(sub.u.value(), 3);
    EXPECT_EQ(sub.subscribeUrl.value(), "http://x/s");
    EXPECT_FALSE(sub.d.isSet());

    EXPECT_EQ(GuestCommConfigEntity::fromJson(J(R"({"is_email_verify": "1"})")).isEmailVerify.value(), 1);
    EXPECT_FALSE(GuestCommConfigEntity::fromJson(J(R"({"is_email_verify": true})")).isEmailVerify.isSet());
    // A real panel sends 0 or a list for the whitelist: the list leaves the integer field unset.
    EXPECT_FALSE(
        GuestCommConfigEntity::fromJson(J(R"({"email_whitelist_suffix": ["qq.com"]})")).emailWhitelistSuffix.isSet());

    EXPECT_THROW(UserCommConfigEntity::fromJson(J(R"({"withdraw_methods": ["支付宝", null]})")), JsonConvertError);
    EXPECT_THROW(UserCommConfigEntity::fromJson(J(R"({"withdraw_methods": "支付宝"})")), JsonConvertError);
    EXPECT_FALSE(UserCommConfigEntity::fromJson(J(R"({"withdraw_methods": null})")).withdrawMethods.isSet());
    EXPECT_THROW(UserInfoEntity::fromJson(J("[1]")), JsonConvertError);
}

TEST(Records, CommerceEdgeCases) {
    const auto plan = PlanEntity::fromJson(J(R"({"id": 1, "quarter_price": null, "year_price": "1200", "show": 1})"));
    EXPECT_FALSE(plan.quarterPrice.isSet());
    EXPECT_EQ(plan.yearPrice.value(), 1200);
    EXPECT_EQ(plan.xShow.value(), 1);

    const auto order = OrderDetailEntity::fromJson(J(R"({"trade_no": "2026121507303040659760149", "status": 0,
        "plan": {"id": 2, "quarter_price": 1200, "month_price": "100"}})"));
    EXPECT_FALSE(order.id.isSet());  // the panel hides it
    EXPECT_FALSE(order.userId.isSet());
    EXPECT_EQ(order.tradeNo.value(), "2026121507303040659760149");
    EXPECT_TRUE(order.plan.value().quarterPrice.is_number_integer());
    EXPECT_EQ(order.plan.value().quarterPrice, J("1200"));
    EXPECT_EQ(order.plan.value().monthPrice.value(), 100);

    const auto method = PaymentMethodEntity::fromJson(J(R"({"id": 2, "handling_fee_percent": "1.50"})"));
    EXPECT_EQ(method.id.value(), 2.0);
    EXPECT_EQ(jsonText(Json(method.id.value())), "2.0");
    EXPECT_EQ(method.handlingFeePercent, J("\"1.50\""));

    const auto server = ServerEntity::fromJson(J(R"({"last_check_at": 1700000000, "group_id": [1, 2], "tags": null})"));
    EXPECT_EQ(server.lastCheckAt.value(), "1700000000");
    EXPECT_EQ(server.groupId.value(), (QList<QString>{"1", "2"}));
    EXPECT_FALSE(server.tags.isSet());

    EXPECT_FALSE(InviteFetchEntityEntity::fromJson(J(R"({"stat": [1]})")).codes.isSet());
    EXPECT_EQ(InviteFetchEntityEntity::fromJson(J(R"({"stat": ["5", 2.5]})")).stat.value(), (QList<qint64>{5, 2}));
    EXPECT_THROW(InviteFetchEntityEntity::fromJson(J(R"({"stat": [1, null]})")), JsonConvertError);
    EXPECT_THROW(InviteFetchEntityEntity::fromJson(J(R"({"codes": [{"code": "a"}, 3]})")), JsonConvertError);
}

TEST(Records, ToJsonKeepsFieldOrderAndTheTextFormIsCompact) {
    SiteurlEntity site;
    site.siteurl = "s";
    site.apiurl = "a";
    EXPECT_EQ(site.toString(), R"({"apiurl":"a","siteurl":"s"})");

    const char *full =
        R"({"id":1,"group_id":1,"transfer_enable":10,"name":"免费","speed_limit":0,"show":1,"sort":1,"renew":1,)"
        R"("content":"c","month_price":0,"quarter_price":1,"half_year_price":2,"year_price":3,"two_year_price":4,)"
        R"("three_year_price":5,"onetime_price":6,"reset_price":7,"reset_traffic_method":0,"inventory_limit":null,)"
        R"("capacity_limit":null,"created_at":1,"updated_at":2})";
    // Keys arrive in another order; they go out in field order.
    Json shuffled = Json::object();
    const Json parsed = J(full);
    for (auto it = parsed.rbegin(); it != parsed.rend(); ++it) shuffled[it.key()] = it.value();
    EXPECT_EQ(PlanEntity::fromJson(shuffled).toString(), QString::fromUtf8(full));

    NoSubScribeEntity none = NoSubScribeEntity::fromJson(J(
        R"({"token":"t","expired_at":0,"u":0,"d":0,"transfer_enable":1,"email":"e","uuid":"u","plan":{"id":1},"subscribe_url":"s"})"));
    EXPECT_EQ(
        none.toString(),
        R"({"plan_id":null,"token":"t","expired_at":0,"u":0,"d":0,"transfer_enable":1,"email":"e","uuid":"u","subscribe_url":"s","plan":{"id":1},"reset_day":null})");

    EXPECT_THROW(UserInfoEntity().toJson(), UnsetFieldError);  // required fields must be set

    BindtelegramEntity bot;
    EXPECT_EQ(bot.toString(), R"({"username":"","bind":""})");
    bot.username.reset();
    EXPECT_EQ(bot.toString(), R"({"username":null,"bind":""})");

    ErrorMessageEntity error = ErrorMessageEntity::fromJson(J(R"({"message": "m"})"));
    EXPECT_FALSE(error.errors.has_value());
    EXPECT_EQ(error.toString(), R"({"message":"m","errors":null})");
    EXPECT_EQ(ErrorMessageEntity::fromJson(J(R"({"errors": {"email": ["邮箱格式不正确"]}})")).errors->email,
              QList<QString>{"邮箱格式不正确"});
}

TEST(Records, CoreSettingsAreAllNullable) {
    const auto config =
        ClashConfigEntity::fromJson(J(R"({"port": 7890, "mixed-port": "7893", "allow-lan": "1", "mode": "rule",
        "authentication": ["u:p"], "ipv6": "maybe"})"));
    EXPECT_EQ(config.port, 7890);
    EXPECT_EQ(config.mixedPort, 7893);
    EXPECT_EQ(config.allowLan, true);
    EXPECT_EQ(config.mode, QString("rule"));
    EXPECT_EQ(config.ipv6, false);
    EXPECT_FALSE(config.socksPort.has_value());
    EXPECT_EQ(
        config.toString(),
        R"({"port":7890,"socks-port":null,"redir-port":null,"tproxy-port":null,"mixed-port":7893,)"
        R"("authentication":["u:p"],"allow-lan":true,"bind-address":null,"mode":"rule","log-level":null,"ipv6":false})");
}

}  // namespace
