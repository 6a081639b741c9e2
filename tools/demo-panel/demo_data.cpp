#include "panel.h"

namespace {
// Enough for the referral figures and three pages of notices: invitees of the demo account, a
// commission being confirmed, and older notices behind the first page.
void addReferralsAndNoticePages(Json &d) {
    for (int i = 1; i <= 3; ++i) {
        d["users"].push_back(Json{{"id", 100 + i},
                                  {"email", "invitee" + std::to_string(i) + "@example.com"},
                                  {"password", "invitee12345"},
                                  {"plan_id", nullptr},
                                  {"group_id", 1},
                                  {"expired_at", nullptr},
                                  {"u", 0},
                                  {"d", 0},
                                  {"transfer_enable", 0},
                                  {"balance", 0},
                                  {"commission_balance", 0},
                                  {"banned", 0},
                                  {"created_at", "-" + std::to_string(10 * i) + "d"},
                                  {"invite_user_id", 1}});
    }
    d["users"][0]["commission_pending"] = 480;
    // A free-plan account with a usable subscription: the one that sees ads.
    d["users"].push_back(Json{{"id", 200},
                              {"email", "free@example.com"},
                              {"password", "free12345"},
                              {"plan_id", 1},
                              {"group_id", 1},
                              {"expired_at", "+30d"},
                              {"u", 0},
                              {"d", 0},
                              {"transfer_enable", 10737418240LL},
                              {"balance", 0},
                              {"commission_balance", 0},
                              {"banned", 0},
                              {"created_at", "-5d"},
                              {"invite_user_id", nullptr}});
    d["users"][0]["commission_rate"] = 20;
    const char *titles[] = {"春节假期客服安排", "新增日本线路", "支付方式调整说明",  "如何导入订阅到其他设备",
                            "流量重置规则",     "邀请返利活动", "常见问题:无法连接", "服务条款更新"};
    int n = 0;
    for (const char *title : titles) {
        const bool tutorial = n == 3 || n == 6;
        const std::string age = "-" + std::to_string(40 + 5 * n) + "d";
        d["notices"].push_back(Json{{"id", 20 + n},
                                    {"title", title},
                                    {"content", std::string("<p>") + title + "</p><p>详情请查看官网。</p>"},
                                    {"show", 1},
                                    {"img_url", nullptr},
                                    {"tags", tutorial ? Json::array({"教程"}) : Json::array({"公告"})},
                                    {"created_at", age},
                                    {"updated_at", age}});
        ++n;
    }
}
}  // namespace

// Times may be given relative to the start ("+180d", "-1d", "+3600s"); the panel resolves them.
Json builtInDemoData() {
    Json d = builtInDemoBase();
    addReferralsAndNoticePages(d);
    return d;
}

Json builtInDemoBase() {
    return Json::parse(R"JSON({
  "app_name": "Tessamund",
  "config": {"tos_url": null, "is_email_verify": 1, "is_invite_force": 0, "email_whitelist_suffix": 0,
             "is_recaptcha": 0, "recaptcha_site_key": null,
             "app_description": "Tessamund 演示面板 — a stand-in panel for development",
             "app_url": null, "logo": null},
  "user_config": {"is_telegram": 1, "telegram_discuss_link": "https://t.me/tessamund_demo_chat", "stripe_pk": null,
                  "withdraw_methods": ["支付宝", "USDT", "Paypal"], "withdraw_close": 0, "currency": "CNY",
                  "currency_symbol": "¥", "commission_distribution_enable": 0, "commission_distribution_l1": null,
                  "commission_distribution_l2": null, "commission_distribution_l3": null},
  "users": [
    {"id": 1, "email": "demo@example.com", "password": "demo12345", "plan_id": 2, "group_id": 1,
     "expired_at": "+180d", "u": 1073741824, "d": 5368709120, "transfer_enable": 107374182400,
     "balance": 0, "commission_balance": 1250, "commission_rate": null, "discount": null, "telegram_id": null,
     "uuid": "5b5e6f3a-1111-2222-3333-444455556666", "token": "0f3b6c8d9e2a4b5c6d7e8f9a0b1c2d3e",
     "banned": 0, "remind_expire": 1, "remind_traffic": 1, "created_at": "-90d", "last_login_at": null,
     "invite_user_id": null, "is_admin": 0}
  ],
  "plans": [
    {"id": 1, "group_id": 1, "transfer_enable": 10, "name": "免费体验", "speed_limit": null, "show": 1, "sort": 1,
     "renew": 1, "content": "<p>每月 10 GB，体验基础线路</p>", "month_price": 0, "quarter_price": null,
     "half_year_price": null, "year_price": null, "two_year_price": null, "three_year_price": null,
     "onetime_price": null, "reset_price": null, "reset_traffic_method": null, "capacity_limit": null,
     "created_at": "-200d", "updated_at": "-10d"},
    {"id": 2, "group_id": 1, "transfer_enable": 100, "name": "标准套餐", "speed_limit": null, "show": 1, "sort": 2,
     "renew": 1, "content": "<p>每月 100 GB</p><ul><li>全部线路</li><li>不限设备</li></ul>", "month_price": 1500,
     "quarter_price": 4000, "half_year_price": 7500, "year_price": 14000, "two_year_price": null,
     "three_year_price": null, "onetime_price": null, "reset_price": 1000, "reset_traffic_method": null,
     "capacity_limit": null, "created_at": "-200d", "updated_at": "-10d"},
    {"id": 3, "group_id": 1, "transfer_enable": 500, "name": "高级套餐", "speed_limit": null, "show": 1, "sort": 3,
     "renew": 1, "content": "<p>每月 500 GB，专线加速</p>", "month_price": 3000, "quarter_price": 8500,
     "half_year_price": null, "year_price": 30000, "two_year_price": 56000, "three_year_price": null,
     "onetime_price": 50000, "reset_price": 2000, "reset_traffic_method": null, "capacity_limit": 100,
     "created_at": "-200d", "updated_at": "-10d"},
    {"id": 4, "group_id": 1, "transfer_enable": 1, "name": "隐藏套餐", "speed_limit": null, "show": 0, "sort": 4,
     "renew": 0, "content": "", "month_price": 100, "quarter_price": null, "half_year_price": null,
     "year_price": null, "two_year_price": null, "three_year_price": null, "onetime_price": null,
     "reset_price": null, "reset_traffic_method": null, "capacity_limit": null, "created_at": "-200d", "updated_at": "-10d"}
  ],
  "notices": [
    {"id": 1, "title": "欢迎使用 Tessamund", "content": "<p>感谢您的支持！</p>", "show": 1, "img_url": null,
     "tags": ["公告"], "created_at": "-30d", "updated_at": "-30d"},
    {"id": 2, "title": "Windows 客户端使用教程", "content": "<p>登录后点击连接即可。</p>", "show": 1,
     "img_url": null, "tags": ["教程"], "created_at": "-20d", "updated_at": "-20d"},
    {"id": 3, "title": "线路维护通知", "content": "<h3>维护时间</h3><p>本周六凌晨 2:00–4:00 维护<b>香港线路</b>，期间请改用日本或新加坡节点。</p><ul><li>香港 01</li><li>香港 02</li></ul><p>进度见<a href=\"https://example.invalid/status\">状态页</a>。</p><img src=\"https://example.invalid/maintenance.png\">", "show": 1,
     "img_url": "https://example.invalid/maintenance.png", "tags": ["公告"], "created_at": "-5d", "updated_at": "-5d"},
    {"id": 4, "title": "如何绑定 Telegram", "content": "<p>在活动页复制绑定命令发给机器人。</p>", "show": 1,
     "img_url": null, "tags": ["教程"], "created_at": "-3d", "updated_at": "-3d"},
    {"id": 5, "title": "隐藏的公告", "content": "", "show": 0, "img_url": null, "tags": null,
     "created_at": "-1d", "updated_at": "-1d"}
  ],
  "servers": [
    {"id": 1, "type": "shadowsocks", "group_id": ["1"], "route_id": null, "parent_id": null, "tags": ["香港", "推荐"],
     "name": "香港 01", "rate": "1", "host": "127.0.0.1", "port": 18388, "server_port": 18388,
     "cipher": "aes-128-gcm", "show": 1, "sort": 1, "online": true, "created_at": "-100d", "updated_at": "-2d"},
    {"id": 2, "type": "trojan", "group_id": ["1"], "route_id": null, "parent_id": null, "tags": ["日本"],
     "name": "日本 02", "rate": "1.5", "host": "127.0.0.1", "port": 18443, "server_port": 18443,
     "allow_insecure": 1, "server_name": "localhost", "show": 1, "sort": 2, "online": true,
     "created_at": "-100d", "updated_at": "-2d"},
    {"id": 3, "type": "vmess", "group_id": ["1"], "route_id": null, "parent_id": null, "tags": null,
     "name": "新加坡 03", "rate": "1", "host": "127.0.0.1", "port": 18444, "server_port": 18444, "tls": 0,
     "network": "tcp", "show": 1, "sort": 3, "online": false, "created_at": "-100d", "updated_at": "-2d"}
  ],
  "payment_methods": [
    {"id": 1, "name": "支付宝", "payment": "EPay", "icon": null, "handling_fee_fixed": null,
     "handling_fee_percent": null, "enable": 1},
    {"id": 3, "name": "USDT", "payment": "Coinbase", "icon": null, "handling_fee_fixed": 100,
     "handling_fee_percent": "1.50", "enable": 1},
    {"id": 4, "name": "已停用", "payment": "MGate", "icon": null, "handling_fee_fixed": null,
     "handling_fee_percent": null, "enable": 0},
    {"id": 5, "name": "微信扫码", "payment": "WechatPayNative", "icon": null, "handling_fee_fixed": null,
     "handling_fee_percent": "2.00", "enable": 1},
    {"id": 6, "name": "银行卡", "payment": "StripeCredit", "icon": null, "handling_fee_fixed": null,
     "handling_fee_percent": null, "enable": 1},
    {"id": 7, "name": "礼品卡", "payment": "GiftCard", "checkout_type": 7, "icon": null, "handling_fee_fixed": null,
     "handling_fee_percent": null, "enable": 1}
  ],
  "coupons": [
    {"id": 1, "name": "九折优惠", "code": "DEMO10", "type": 2, "value": 10, "show": 1, "limit_use": null,
     "limit_use_with_user": null, "limit_plan_ids": null, "limit_period": null, "started_at": "-30d",
     "ended_at": "+365d", "created_at": "-30d", "updated_at": "-30d"},
    {"id": 2, "name": "立减5元", "code": "SAVE5", "type": 1, "value": 500, "show": 1, "limit_use": 100,
     "limit_use_with_user": null, "limit_plan_ids": [2, 3], "limit_period": null, "started_at": "-30d",
     "ended_at": "+365d", "created_at": "-30d", "updated_at": "-30d"},
    {"id": 3, "name": "已过期", "code": "OLD2020", "type": 1, "value": 500, "show": 1, "limit_use": null,
     "limit_use_with_user": null, "limit_plan_ids": null, "limit_period": null, "started_at": "-400d",
     "ended_at": "-1d", "created_at": "-400d", "updated_at": "-400d"},
    {"id": 4, "name": "年付专享", "code": "YEARLY", "type": 2, "value": 20, "show": 1, "limit_use": null,
     "limit_use_with_user": null, "limit_plan_ids": null, "limit_period": ["year_price"], "started_at": "-30d",
     "ended_at": "+365d", "created_at": "-30d", "updated_at": "-30d"}
  ],
  "orders": [],
  "invite_codes": [{"id": 1, "user_id": 1, "code": "dEmO1234", "status": 0, "pv": 3, "created_at": "-60d", "updated_at": "-60d"}],
  "bot": {"username": "tessamund_demo_bot"}
})JSON");
}
