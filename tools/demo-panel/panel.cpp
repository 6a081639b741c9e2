#include "panel.h"
#include "json_values.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUuid>

#include <algorithm>
#include <cstdio>

namespace {
using namespace demo_json;

// "+180d", "-1d", "+3600s" relative to now; other values unchanged.
void resolveTimes(Json &v) {
    if (v.is_object() || v.is_array()) {
        for (auto &e : v) resolveTimes(e);
        return;
    }
    if (!v.is_string()) return;
    static const QRegularExpression rel(QStringLiteral("^([+-])(\\d+)([dhs])$"));
    const auto m = rel.match(QString::fromStdString(v.get<std::string>()));
    if (!m.hasMatch()) return;
    qint64 n = m.captured(2).toLongLong() * (m.captured(3) == "d" ? 86400 : m.captured(3) == "h" ? 3600 : 1);
    v = now() + (m.captured(1) == "-" ? -n : n);
}

QByteArray b64url(const QByteArray &b) {
    return b.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Passwords kept on disk are salted hashes; those set in memory (sign-up, control calls) may be plain.
QString passwordDigest(const QString &salt, const QString &password) {
    return QString::fromLatin1(
        QCryptographicHash::hash((salt + password).toUtf8(), QCryptographicHash::Sha256).toHex());
}
QString hashedPassword(const QString &password) {
    if (password.startsWith(QLatin1String("sha256$"))) return password;
    const QString salt = QString::number(QRandomGenerator::global()->generate64(), 16);
    return QStringLiteral("sha256$%1$%2").arg(salt, passwordDigest(salt, password));
}
bool passwordMatches(const QString &stored, const QString &given) {
    if (!stored.startsWith(QLatin1String("sha256$"))) return stored == given;
    const QStringList parts = stored.split('$');
    return parts.size() == 3 && passwordDigest(parts[1], given) == parts[2];
}

QString yamlQuote(const QString &s) { return '\'' + QString(s).replace('\'', QStringLiteral("''")) + '\''; }

const QMap<QString, QString> &chinese() {
    static const QMap<QString, QString> zh{
        {"Incorrect email or password", "邮箱或密码错误"},
        {"Your account has been suspended", "该账户已被停止使用"},
        {"Email format is incorrect", "邮箱格式不正确"},
        {"Email can not be empty", "邮箱不能为空"},
        {"Password can not be empty", "密码不能为空"},
        {"Password must be greater than 8 digits", "密码必须大于 8 个字符"},
        {"Email verification code cannot be empty", "邮箱验证码不能为空"},
        {"Incorrect email verification code", "邮箱验证码有误"},
        {"Email already exists", "邮箱已在系统中存在"},
        {"Invalid invitation code", "邀请码无效"},
        {"You must use the invitation code to register", "必须使用邀请码才可以注册"},
        {"This email is not registered in the system", "该邮箱不存在系统中"},
        {"Email verification code has been sent, please request again later", "验证码已发送，请过一会儿再请求"},
        {"Subscription plan does not exist", "订阅计划不存在"},
        {"Plan ID cannot be empty", "套餐ID不能为空"},
        {"Wrong plan period", "套餐周期参数有误"},
        {"This payment period cannot be purchased, please choose another period",
         "该订阅周期无法进行购买，请选择其他周期"},
        {"You have an unpaid or pending order, please try again later or cancel it",
         "您有未付款或开通中的订单，请稍后再试或将其取消"},
        {"Order does not exist or has been paid", "订单不存在或已支付"},
        {"Payment method is not available", "支付方式不可用"},
        {"The maximum number of creations has been reached", "已达到创建数量上限"},
        {"Order does not exist", "订单不存在"},
        {"The given data was invalid.", "The given data was invalid."},
    };
    return zh;
}

qint64 periodDays(const QString &period) {
    if (period == "month_price") return 30;
    if (period == "quarter_price") return 90;
    if (period == "half_year_price") return 180;
    if (period == "year_price") return 365;
    if (period == "two_year_price") return 730;
    if (period == "three_year_price") return 1095;
    return 0;
}
}  // namespace

Panel::Panel(Json data) : data_(std::move(data)) {
    resolveTimes(data_);
    for (const char *section : {"users", "plans", "notices", "servers", "payment_methods", "orders", "invite_codes"}) {
        if (!data_[section].is_array()) data_[section] = Json::array();
    }
    // A state saved by an earlier run keeps its sign-ins valid: same signing key, same sessions.
    const bool restored = data_.contains("jwt_secret") && data_["jwt_secret"].is_string();
    for (auto &u : data_["users"]) {
        if (!u.contains("uuid")) u["uuid"] = ss(QUuid::createUuid().toString(QUuid::WithoutBraces));
        if (!u.contains("token")) u["token"] = ss(QUuid::createUuid().toString(QUuid::Id128));
        if (!restored || !u["sessions"].is_array()) u["sessions"] = Json::array();
    }
    secret_ = restored ? QByteArray::fromStdString(data_["jwt_secret"].get<std::string>())
                       : QUuid::createUuid().toByteArray();
    data_.erase("jwt_secret");
}

Json Panel::snapshot() const {
    Json state = data_;
    for (auto &u : state["users"])
        if (u.contains("password") && u["password"].is_string()) u["password"] = ss(hashedPassword(qs(u["password"])));
    state["jwt_secret"] = secret_.toStdString();
    return state;
}

void Panel::setNodes(const Json &nodes) {
    nodes_ = nodes;
    for (auto &s : data_["servers"]) {
        const std::string type = s.value("type", std::string());
        if (!nodes.contains(type)) continue;
        const Json &n = nodes[type];
        s["host"] = n.value("host", std::string("127.0.0.1"));
        s["port"] = s["server_port"] = n.value("port", 0);
        s["online"] = true;
    }
}

// ---- faults ----

void Panel::addFault(const Json &f) {
    Fault fault;
    fault.path = qs(f.value("path", Json("")));
    if (!fault.path.startsWith('/')) fault.path.prepend(QStringLiteral("/api/v1/"));
    fault.method = qs(f.value("method", Json(""))).toUpper();
    fault.kind = qs(f.value("kind", Json("status")));
    fault.ms = int(num(f.value("ms", Json(0))));
    fault.status = int(num(f.value("status", Json(0))));
    fault.message = qs(f.value("message", Json("")));
    const Json body = f.value("body", Json());
    fault.body = body.is_string() ? QByteArray::fromStdString(body.get<std::string>())
                 : body.is_null() ? QByteArray()
                                  : QByteArray::fromStdString(body.dump());
    fault.contentType = QByteArray::fromStdString(f.value("content_type", std::string("application/json")));
    fault.times = int(num(f.value("times", Json(-1)), -1));
    fault.bytes = num(f.value("bytes", Json(0)));
    fault.length = f.value("length", Json(true)) != Json(false);
    fault.location = qs(f.value("location", Json("")));
    faults_.append(fault);
}

Panel::Fault *Panel::matchFault(const HttpReq &req) {
    for (auto &f : faults_) {
        if (f.times == 0 || f.path != req.path) continue;
        if (!f.method.isEmpty() && f.method != QString::fromLatin1(req.method)) continue;
        return &f;
    }
    return nullptr;
}

bool Panel::stalls(const HttpReq &req) {
    Fault *f = matchFault(req);
    if (!f || f->kind != "stall") return false;
    if (f->times > 0) --f->times;
    return true;
}

HttpResp Panel::applyFault(Fault &f, const HttpReq &req) {
    if (f.times > 0) --f.times;
    HttpResp r;
    if (f.kind == "delay") {
        r = route(req);
    } else if (f.kind == "status") {
        r = message(req, f.status ? f.status : 500,
                    qPrintable(f.message.isEmpty() ? QStringLiteral("Injected failure") : f.message));
    } else if (f.kind == "html") {
        r.status = f.status ? f.status : 502;
        r.addHeader("Content-Type", "text/html");
        r.body = "<html>\r\n<head><title>" + QByteArray::number(r.status) + ' ' + reasonPhrase(r.status) +
                 "</title></head>\r\n<body>\r\n<center><h1>" + QByteArray::number(r.status) + ' ' +
                 reasonPhrase(r.status) + "</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
    } else if (f.kind == "malformed") {
        r.status = f.status ? f.status : 200;
        r.addHeader("Content-Type", "application/json");
        r.body = "{\"data\": [{\"id\": 1, \"name\": ";
    } else if (f.kind == "body") {
        r.status = f.status ? f.status : 200;
        r.addHeader("Content-Type", f.contentType);
        r.body = f.body;
    } else if (f.kind == "oversize") {
        r.status = f.status ? f.status : 200;
        r.addHeader("Content-Type", f.contentType);
        r.fillBytes = std::max<qint64>(0, f.bytes);
        r.fillLength = f.length;
    } else if (f.kind == "drip") {
        // The whole answer, a byte at a time: every read looks alive, none finishes in time.
        r.status = f.status ? f.status : 200;
        r.addHeader("Content-Type", f.contentType);
        r.body = f.body.isEmpty() ? route(req).body : f.body;
        r.dripMs = std::max(1, f.ms);
        return r;
    } else if (f.kind == "redirect") {
        r.status = f.status ? f.status : 302;
        QUrlQuery hop = req.query;
        const int n = hop.queryItemValue(QStringLiteral("hop")).toInt() + 1;
        hop.removeAllQueryItems(QStringLiteral("hop"));
        hop.addQueryItem(QStringLiteral("hop"), QString::number(n));
        r.addHeader("Location", f.location.isEmpty() ? (req.path + '?' + hop.toString(QUrl::FullyEncoded)).toUtf8()
                                                     : f.location.toUtf8());
    } else if (f.kind == "drop") {
        r.drop = true;
    } else if (f.kind == "hang") {
        r.hang = true;
    }
    r.delayMs = f.ms;
    return r;
}

// ---- plumbing ----

HttpResp Panel::handle(const HttpReq &req) {
    if (!req.path.startsWith(QLatin1String("/__control/"))) {
        Json rec = Json::object();
        rec["method"] = req.method.toStdString();
        rec["path"] = ss(req.path);
        rec["query"] = ss(req.query.toString(QUrl::FullyDecoded));
        Json headers = Json::object();
        for (auto it = req.headers.begin(); it != req.headers.end(); ++it)
            headers[it.key().toStdString()] = it.value().toStdString();
        rec["headers"] = headers;
        rec["body"] = QString::fromUtf8(req.body).toStdString();
        requests_.push_back(rec);
        if (requests_.size() > 500) requests_.erase(requests_.begin());
    }
    if (Fault *f = matchFault(req)) return applyFault(*f, req);
    return route(req);
}

Json Panel::input(const HttpReq &req) const {
    // Like the panel: query string, then a JSON or form body, merged.
    Json in = Json::object();
    for (const auto &item : req.query.queryItems(QUrl::FullyDecoded)) in[ss(item.first)] = ss(item.second);
    if (req.header("content-type").contains("json")) {
        Json body = Json::parse(req.body.constData(), req.body.constData() + req.body.size(), nullptr, false);
        if (body.is_object())
            for (auto it = body.begin(); it != body.end(); ++it) in[it.key()] = it.value();
    } else if (req.header("content-type").contains("x-www-form-urlencoded")) {
        for (const auto &item : QUrlQuery(QString::fromUtf8(req.body)).queryItems(QUrl::FullyDecoded))
            in[ss(item.first)] = ss(item.second);
    }
    return in;
}

QString Panel::text(const HttpReq &req, const char *english) const {
    const QString en = QString::fromUtf8(english);
    if (req.header("content-language").toLower().startsWith("en")) return en;
    return chinese().value(en, en);
}

HttpResp Panel::json(const Json &body, int status) const {
    HttpResp r;
    r.status = status;
    r.addHeader("Content-Type", "application/json");
    r.addHeader("Cache-Control", "no-cache, private");
    r.body = QByteArray::fromStdString(body.dump());
    return r;
}

HttpResp Panel::message(const HttpReq &req, int status, const char *english) const {
    return json(Json{{"message", ss(text(req, english))}}, status);
}

HttpResp Panel::invalid(const HttpReq &req, const char *field, const char *english) const {
    Json errors = Json::object();
    errors[field] = Json::array({ss(text(req, english))});
    return json(Json{{"message", "The given data was invalid."}, {"errors", errors}}, 422);
}

Json *Panel::accountByEmail(const QString &email) {
    for (auto &u : data_["users"])
        if (qs(u["email"]).compare(email, Qt::CaseInsensitive) == 0) return &u;
    return nullptr;
}
Json *Panel::accountById(qint64 id) {
    for (auto &u : data_["users"])
        if (num(u["id"]) == id) return &u;
    return nullptr;
}
Json *Panel::planById(qint64 id) {
    for (auto &p : data_["plans"])
        if (num(p["id"]) == id) return &p;
    return nullptr;
}
Json *Panel::orderByTradeNo(const QString &tradeNo) {
    for (auto &o : data_["orders"])
        if (qs(o["trade_no"]) == tradeNo) return &o;
    return nullptr;
}

QString Panel::issueSession(Json &account) {
    const QString session = QUuid::createUuid().toString(QUuid::Id128);
    account["sessions"].push_back(ss(session));
    const QByteArray head = b64url(R"({"typ":"JWT","alg":"HS256"})");
    const QByteArray payload =
        b64url(QByteArray::fromStdString(Json{{"id", num(account["id"])}, {"session", ss(session)}}.dump()));
    const QByteArray sig =
        b64url(QMessageAuthenticationCode::hash(head + '.' + payload, secret_, QCryptographicHash::Sha256));
    return QString::fromLatin1(head + '.' + payload + '.' + sig);
}

Json *Panel::accountFromAuth(const HttpReq &req, const Json &in) {
    // The raw token: "auth_data" input first, else the Authorization header. No "Bearer ".
    QByteArray token = in.contains("auth_data") ? QByteArray::fromStdString(qs(in["auth_data"]).toStdString())
                                                : req.header("authorization");
    const QList<QByteArray> parts = token.split('.');
    if (parts.size() != 3) return nullptr;
    const QByteArray sig =
        b64url(QMessageAuthenticationCode::hash(parts[0] + '.' + parts[1], secret_, QCryptographicHash::Sha256));
    if (sig != parts[2]) return nullptr;
    const QByteArray raw = QByteArray::fromBase64(parts[1], QByteArray::Base64UrlEncoding);
    Json payload = Json::parse(raw.constData(), raw.constData() + raw.size(), nullptr, false);
    if (!payload.is_object()) return nullptr;
    Json *account = accountById(num(payload["id"]));
    if (!account) return nullptr;
    for (const auto &s : (*account)["sessions"])
        if (s == payload["session"]) return account;
    return nullptr;
}

bool Panel::available(const Json &u) const {
    const Json &exp = u.contains("expired_at") ? u["expired_at"] : Json();
    return num(u.value("banned", Json(0))) == 0 && num(u.value("transfer_enable", Json(0))) > 0 &&
           (exp.is_null() || num(exp) > now());
}

void Panel::activate(Json &order) {
    order["status"] = 3;
    order["paid_at"] = now();
    order["updated_at"] = now();
    Json *account = accountById(num(order["user_id"]));
    Json *plan = planById(num(order["plan_id"]));
    if (!account || !plan) return;
    const QString period = qs(order["period"]);
    if (period == "reset_price") {
        (*account)["u"] = 0;
        (*account)["d"] = 0;
        return;
    }
    const bool renew = num((*account)["plan_id"], -1) == num((*plan)["id"]);
    (*account)["plan_id"] = (*plan)["id"];
    (*account)["transfer_enable"] = num((*plan)["transfer_enable"]) * 1073741824LL;
    if (period == "onetime_price") {
        (*account)["expired_at"] = nullptr;
    } else {
        const qint64 from = renew && num((*account)["expired_at"]) > now() ? num((*account)["expired_at"]) : now();
        (*account)["expired_at"] = from + periodDays(period) * 86400;
    }
    if (!renew) {
        (*account)["u"] = 0;
        (*account)["d"] = 0;
    }
}

Json Panel::userView(const Json &u) const {
    const QByteArray md5 = QCryptographicHash::hash(qs(u["email"]).toLower().toUtf8(), QCryptographicHash::Md5).toHex();
    Json v = Json::object();
    for (const char *k : {"email", "transfer_enable", "last_login_at", "created_at", "banned", "remind_expire",
                          "remind_traffic", "expired_at", "balance", "commission_balance", "plan_id", "discount",
                          "commission_rate", "telegram_id", "uuid"})
        v[k] = u.contains(k) ? u[k] : Json();
    v["avatar_url"] = "https://cdn.v2ex.com/gravatar/" + md5.toStdString() + "?s=64&d=identicon";
    return v;
}

// ---- routes ----

HttpResp Panel::route(const HttpReq &req) {
    const QString path = req.path;
    if (path.startsWith(QLatin1String("/__control/"))) return control(req);
    if (path == "/" || path.isEmpty()) {
        return json(Json{{"apiurl", ss(base_ + "/api/v1/")}, {"siteurl", ss(base_ + "/site")}});
    }
    if (path == "/site" || path.startsWith(QLatin1String("/site/"))) {
        HttpResp r;
        r.addHeader("Content-Type", "text/html; charset=UTF-8");
        r.body =
            "<!doctype html><meta charset=utf-8><title>Tessamund</title><h1>Tessamund 演示面板</h1>"
            "<p>This is the stand-in panel's web page. Pages named after '#' are shown by a real panel.</p>";
        return r;
    }
    if (path.startsWith(QLatin1String("/pay/"))) return payPage(req);
    // What the client's own addresses answer, so a demo needs no internet: the latency test, the
    // update feed (no newer version) and the store page.
    if (path == "/generate_204") {
        HttpResp r;
        r.status = 204;
        return r;
    }
    if (path == "/appcast.xml") {
        HttpResp r;
        r.addHeader("Content-Type", "application/rss+xml; charset=UTF-8");
        r.body =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" "
            "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">\n"
            "<channel><title>Tessamund</title></channel>\n</rss>\n";
        return r;
    }
    if (path == "/download") {
        HttpResp r;
        r.addHeader("Content-Type", "text/html; charset=UTF-8");
        r.body =
            "<!doctype html><meta charset=utf-8><title>Tessamund</title><h1>Download</h1>"
            "<p>The stand-in panel's store page: a real service lists its downloads here.</p>";
        return r;
    }
    if (!path.startsWith(QLatin1String("/api/v1/"))) return message(req, 404, "Not Found");
    const QString rest = path.mid(8);
    const Json in = input(req);
    const bool get = req.method == "GET" || req.method == "HEAD";
    const bool post = req.method == "POST";

    if (rest == "client/subscribe" && get) return subscribe(req, in);
    if (rest == "guest/comm/config" && get) return json(Json{{"data", data_["config"]}});
    static const QStringList passportPost{"passport/auth/login", "passport/auth/register",
                                          "passport/comm/sendEmailVerify", "passport/auth/forget",
                                          "passport/auth/getQuickLoginUrl"};
    if (passportPost.contains(rest)) {
        if (!post) return message(req, 405, "The method is not supported for this route.");
        return passport(rest, req, in);
    }
    if (rest == "passport/auth/token2Login" && get) return passport(rest, req, in);
    if (rest.startsWith(QLatin1String("user/"))) {
        Json *account = accountFromAuth(req, in);
        if (!account) return json(Json{{"message", "未登录或登陆已过期"}}, 403);
        return user(rest.mid(5), req, in, *account);
    }
    return message(req, 404, "Not Found");
}

HttpResp Panel::passport(const QString &name, const HttpReq &req, const Json &in) {
    static const QRegularExpression emailShape(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"));
    const QString email = qs(in.value("email", Json()));
    const QString password = qs(in.value("password", Json()));
    auto checkEmail = [&]() -> std::optional<HttpResp> {
        if (email.isEmpty()) return invalid(req, "email", "Email can not be empty");
        if (!emailShape.match(email).hasMatch()) return invalid(req, "email", "Email format is incorrect");
        return std::nullopt;
    };
    auto checkPassword = [&]() -> std::optional<HttpResp> {
        if (password.isEmpty()) return invalid(req, "password", "Password can not be empty");
        if (password.size() < 8) return invalid(req, "password", "Password must be greater than 8 digits");
        return std::nullopt;
    };
    auto authReply = [&](Json &account) {
        return json(Json{{"data", Json{{"token", account["token"]},
                                       {"is_admin", num(account.value("is_admin", Json(0)))},
                                       {"auth_data", ss(issueSession(account))}}}});
    };
    auto codeMatches = [&] {
        const QString code = qs(in.value("email_code", Json()));
        return !code.isEmpty() && emailCodes_.value(email.toLower()) == code;
    };

    if (name == "passport/auth/login") {
        if (auto bad = checkEmail()) return *bad;
        if (auto bad = checkPassword()) return *bad;
        Json *account = accountByEmail(email);
        if (!account || !passwordMatches(qs((*account)["password"]), password))
            return message(req, 500, "Incorrect email or password");
        if (num(account->value("banned", Json(0)))) return message(req, 500, "Your account has been suspended");
        (*account)["last_login_at"] = now();
        return authReply(*account);
    }
    if (name == "passport/auth/register") {
        if (auto bad = checkEmail()) return *bad;
        if (auto bad = checkPassword()) return *bad;
        const QString invite = qs(in.value("invite_code", Json()));
        if (num(data_["config"].value("is_invite_force", Json(0))) && invite.isEmpty())
            return message(req, 500, "You must use the invitation code to register");
        if (num(data_["config"].value("is_email_verify", Json(0)))) {
            if (qs(in.value("email_code", Json())).isEmpty())
                return message(req, 500, "Email verification code cannot be empty");
            if (!codeMatches()) return message(req, 500, "Incorrect email verification code");
        }
        if (accountByEmail(email)) return message(req, 500, "Email already exists");
        qint64 inviter = 0;
        if (!invite.isEmpty()) {
            for (const auto &c : data_["invite_codes"])
                if (qs(c["code"]) == invite) inviter = num(c["user_id"]);
            if (!inviter && num(data_["config"].value("is_invite_force", Json(0))))
                return message(req, 500, "Invalid invitation code");
        }
        qint64 id = 1;
        for (const auto &u : data_["users"]) id = std::max(id, num(u["id"]) + 1);
        Json u = Json::object();
        u["id"] = id;
        u["email"] = ss(email);
        u["password"] = ss(password);
        u["plan_id"] = nullptr;
        u["group_id"] = nullptr;
        u["expired_at"] = 0;
        u["u"] = 0;
        u["d"] = 0;
        u["transfer_enable"] = 0;
        u["balance"] = 0;
        u["commission_balance"] = 0;
        u["commission_rate"] = nullptr;
        u["discount"] = nullptr;
        u["telegram_id"] = nullptr;
        u["uuid"] = ss(QUuid::createUuid().toString(QUuid::WithoutBraces));
        u["token"] = ss(QUuid::createUuid().toString(QUuid::Id128));
        u["banned"] = 0;
        u["remind_expire"] = 1;
        u["remind_traffic"] = 1;
        u["created_at"] = now();
        u["last_login_at"] = nullptr;
        u["invite_user_id"] = inviter ? Json(inviter) : Json();
        u["is_admin"] = 0;
        u["sessions"] = Json::array();
        // The panel's trial: a new account starts on the configured plan for some hours.
        if (const Json trial = data_.value("try_out", Json()); trial.is_object()) {
            if (Json *plan = planById(num(trial.value("plan_id", Json(0))))) {
                u["plan_id"] = (*plan)["id"];
                u["group_id"] = (*plan)["group_id"];
                u["transfer_enable"] = num((*plan)["transfer_enable"]) * 1073741824LL;
                u["expired_at"] = now() + num(trial.value("hours", Json(1))) * 3600;
            }
        }
        data_["users"].push_back(u);
        emailCodes_.remove(email.toLower());
        return authReply(data_["users"].back());
    }
    if (name == "passport/comm/sendEmailVerify") {
        if (auto bad = checkEmail()) return *bad;
        // The panel's resend lock: one code per address a minute.
        const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
        const auto last = codeSentAt_.constFind(email.toLower());
        if (last != codeSentAt_.cend() && nowMs - *last < kResendLockMs)
            return message(req, 500, "Email verification code has been sent, please request again later");
        codeSentAt_.insert(email.toLower(), nowMs);
        const QString code = QString::number(QRandomGenerator::global()->bounded(100000, 1000000));
        emailCodes_.insert(email.toLower(), code);
        std::printf("e-mail code for %s: %s\n", qPrintable(email), qPrintable(code));
        std::fflush(stdout);
        return json(Json{{"data", true}});
    }
    if (name == "passport/auth/forget") {
        if (auto bad = checkEmail()) return *bad;
        if (auto bad = checkPassword()) return *bad;
        if (qs(in.value("email_code", Json())).isEmpty())
            return invalid(req, "email_code", "Email verification code cannot be empty");
        if (!codeMatches()) return message(req, 500, "Incorrect email verification code");
        Json *account = accountByEmail(email);
        if (!account) return message(req, 500, "This email is not registered in the system");
        (*account)["password"] = ss(password);
        (*account)["sessions"] = Json::array();
        emailCodes_.remove(email.toLower());
        return json(Json{{"data", true}});
    }
    if (name == "passport/auth/getQuickLoginUrl") {
        Json *account = accountFromAuth(req, in);
        if (!account) return json(Json{{"message", "未登录或登陆已过期"}}, 403);
        const QString code = QUuid::createUuid().toString(QUuid::Id128);
        quickCodes_.insert(code, num((*account)["id"]));
        QString redirect = qs(in.value("redirect", Json("dashboard")));
        if (redirect.isEmpty()) redirect = QStringLiteral("dashboard");
        return json(Json{{"data", ss(base_ + "/site/#/login?verify=" + code + "&redirect=" + redirect)}});
    }
    if (name == "passport/auth/token2Login") {
        const QString code = qs(in.value("verify", Json()));
        if (!quickCodes_.contains(code)) return message(req, 500, "Token error");
        Json *account = accountById(quickCodes_.take(code));
        if (!account) return message(req, 500, "Token error");
        return authReply(*account);
    }
    return message(req, 404, "Not Found");
}

HttpResp Panel::user(const QString &name, const HttpReq &req, const Json &in, Json &account) {
    const bool get = req.method == "GET" || req.method == "HEAD";
    const bool post = req.method == "POST";
    const qint64 uid = num(account["id"]);
    auto planView = [](const Json &p) {
        Json v = p;
        if (!v.contains("inventory_limit")) v["inventory_limit"] = nullptr;
        return v;
    };

    if (auto handled = commerce(name, req, in, account)) return *handled;
    if (name == "checkLogin" && get) {
        Json d{{"is_login", true}};
        if (num(account.value("is_admin", Json(0)))) d["is_admin"] = true;
        return json(Json{{"data", d}});
    }
    if (name == "info" && get) return json(Json{{"data", userView(account)}});
    if (name == "comm/config" && get) return json(Json{{"data", data_["user_config"]}});
    if (name == "getQuickLoginUrl" && post) return passport(QStringLiteral("passport/auth/getQuickLoginUrl"), req, in);
    if (name == "getSubscribe" && get) {
        Json d = Json::object();
        for (const char *k : {"plan_id", "token", "expired_at", "u", "d", "transfer_enable", "email", "uuid"})
            d[k] = account.contains(k) ? account[k] : Json();
        if (!account["plan_id"].is_null()) {
            Json *plan = planById(num(account["plan_id"]));
            if (!plan) return message(req, 500, "Subscription plan does not exist");
            d["plan"] = planView(*plan);
        }
        d["subscribe_url"] = ss(base_ + "/api/v1/client/subscribe?token=" + qs(account["token"]));
        const Json &exp = account["expired_at"];
        d["reset_day"] = exp.is_null() || num(exp) <= now() ? Json() : Json(((num(exp) - now()) / 86400) % 31);
        return json(Json{{"data", d}});
    }
    if (name == "plan/fetch" && get) {
        if (in.contains("id")) {
            Json *plan = planById(num(in["id"]));
            if (!plan || !num((*plan)["show"])) return message(req, 500, "Subscription plan does not exist");
            return json(Json{{"data", planView(*plan)}});
        }
        std::vector<Json> plans;
        for (const auto &p : data_["plans"])
            if (num(p["show"])) plans.push_back(planView(p));
        std::stable_sort(plans.begin(), plans.end(),
                         [](const Json &a, const Json &b) { return num(a["sort"]) < num(b["sort"]); });
        return json(Json{{"data", plans}});
    }
    if (name == "notice/fetch" && get) {
        std::vector<Json> shown;
        for (const auto &n : data_["notices"])
            if (num(n["show"])) shown.push_back(n);
        std::stable_sort(shown.begin(), shown.end(),
                         [](const Json &a, const Json &b) { return num(a["created_at"]) > num(b["created_at"]); });
        const qint64 size = std::clamp<qint64>(num(in.value("pageSize", Json(5)), 5), 1, 100);
        const qint64 page = std::max<qint64>(1, num(in.value("current", Json(1)), 1));
        Json pageItems = Json::array();
        for (qint64 i = (page - 1) * size; i < qint64(shown.size()) && i < page * size; ++i)
            pageItems.push_back(shown[size_t(i)]);
        return json(Json{{"data", pageItems}, {"total", shown.size()}});
    }
    if (name == "order/getPaymentMethod" && get) {
        Json out = Json::array();
        for (const auto &m : data_["payment_methods"]) {
            if (!num(m.value("enable", Json(1)))) continue;
            Json v = m;
            v.erase("enable");
            out.push_back(v);
        }
        return json(Json{{"data", out}});
    }
    if (name == "order/fetch" && get) {
        Json out = Json::array();
        const auto &orders = data_["orders"];
        for (auto it = orders.rbegin(); it != orders.rend(); ++it) {
            if (num((*it)["user_id"]) != uid) continue;
            if (in.contains("status") && num(in["status"]) != num((*it)["status"])) continue;
            Json v = *it;
            v.erase("id");  // the panel hides both
            v.erase("user_id");
            if (Json *plan = planById(num(v["plan_id"]))) v["plan"] = planView(*plan);
            out.push_back(v);
        }
        return json(Json{{"data", out}});
    }
    if (name == "server/fetch" && get) {
        Json out = Json::array();
        QByteArray keys;
        if (available(account)) {
            std::vector<Json> servers;
            for (const auto &s : data_["servers"])
                if (num(s.value("show", Json(1)))) servers.push_back(s);
            std::stable_sort(servers.begin(), servers.end(),
                             [](const Json &a, const Json &b) { return num(a["sort"]) < num(b["sort"]); });
            for (Json s : servers) {
                const bool online = s.value("online", true);
                s.erase("online");
                s["last_check_at"] = online ? Json(now() - 60) : Json();
                s["is_online"] = online ? 1 : 0;
                const QString key = QStringLiteral("%1-%2-%3-%4")
                                        .arg(qs(s["type"]))
                                        .arg(num(s["id"]))
                                        .arg(num(s["updated_at"]))
                                        .arg(online ? 1 : 0);
                s["cache_key"] = ss(key);
                keys += key.toUtf8();
                out.push_back(s);
            }
        }
        const QByteArray etag = QCryptographicHash::hash(keys, QCryptographicHash::Sha1).toHex();
        if (req.header("if-none-match").contains(etag)) return HttpResp{304, {{"ETag", '"' + etag + '"'}}, {}};
        HttpResp r = json(Json{{"data", out}});
        r.addHeader("ETag", '"' + etag + '"');
        return r;
    }
    if (name == "invite/save" && get) {
        int unused = 0;
        for (const auto &c : data_["invite_codes"])
            if (num(c["user_id"]) == uid && num(c["status"]) == 0) ++unused;
        if (unused >= 5) return message(req, 500, "The maximum number of creations has been reached");
        static const char alphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
        QString code;
        for (int i = 0; i < 8; ++i)
            code += QChar(alphabet[QRandomGenerator::global()->bounded(int(sizeof alphabet - 1))]);
        qint64 id = 1;
        for (const auto &c : data_["invite_codes"]) id = std::max(id, num(c["id"]) + 1);
        data_["invite_codes"].push_back(Json{{"id", id},
                                             {"user_id", uid},
                                             {"code", ss(code)},
                                             {"status", 0},
                                             {"pv", 0},
                                             {"created_at", now()},
                                             {"updated_at", now()}});
        return json(Json{{"data", true}});
    }
    if (name == "invite/fetch" && get) {
        Json codes = Json::array();
        for (const auto &c : data_["invite_codes"])
            if (num(c["user_id"]) == uid && num(c["status"]) == 0) codes.push_back(c);
        qint64 invited = 0;
        for (const auto &u : data_["users"])
            if (num(u.value("invite_user_id", Json()), -1) == uid) ++invited;
        const Json rate = account.value("commission_rate", Json());
        const Json stat =
            Json::array({invited, num(account.value("commission_balance", Json(0))),
                         num(account.value("commission_pending", Json(0))), rate.is_null() ? Json(10) : rate,
                         num(account.value("commission_balance", Json(0)))});
        return json(Json{{"data", Json{{"codes", codes}, {"stat", stat}}}});
    }
    if (name == "telegram/getBotInfo" && get)
        return json(Json{{"data", Json{{"username", data_["bot"].value("username", Json(""))}}}});
    if (name == "order/detail" && get) {
        Json *order = orderByTradeNo(qs(in.value("trade_no", Json())));
        if (!order || num((*order)["user_id"]) != uid) return message(req, 500, "Order does not exist");
        Json v = *order;
        v.erase("id");
        v.erase("user_id");
        return json(Json{{"data", v}});
    }
    return message(req, 404, "Not Found");
}

HttpResp Panel::subscribe(const HttpReq &req, const Json &in) {
    const QString token = qs(in.value("token", Json()));
    if (token.isEmpty()) return json(Json{{"message", "token is null"}}, 403);
    Json *account = nullptr;
    for (auto &u : data_["users"])
        if (qs(u["token"]) == token) account = &u;
    if (!account) return json(Json{{"message", "token is error"}}, 403);
    HttpResp r;
    r.addHeader("Content-Type", "text/html; charset=UTF-8");
    if (!available(*account)) return r;  // the panel answers 200 with an empty body
    const Json &exp = (*account)["expired_at"];
    r.addHeader("subscription-userinfo", QStringLiteral("upload=%1; download=%2; total=%3; expire=%4")
                                             .arg(num((*account)["u"]))
                                             .arg(num((*account)["d"]))
                                             .arg(num((*account)["transfer_enable"]))
                                             .arg(exp.is_null() ? QString() : QString::number(num(exp)))
                                             .toUtf8());
    r.addHeader("profile-update-interval", "24");
    const QString app = qs(data_.value("app_name", Json("Tessamund")));
    r.addHeader("content-disposition", "attachment;filename*=UTF-8''" + QUrl::toPercentEncoding(app));
    r.body = profile_.isEmpty() ? clashProfile(*account) : profile_;
    Q_UNUSED(req);
    return r;
}

QByteArray Panel::clashProfile(const Json &account) const {
    const QString app = qs(data_.value("app_name", Json("Tessamund")));
    const QString uuid = qs(account["uuid"]);
    auto secret = [&](const Json &server, const char *key) {
        const std::string type = server.value("type", std::string());
        return nodes_.contains(type) && nodes_[type].contains(key) ? qs(nodes_[type][key]) : uuid;
    };
    QStringList proxies, names;
    static const QStringList ssCiphers{"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"};
    for (const auto &s : data_["servers"]) {
        if (!num(s.value("show", Json(1)))) continue;
        const QString type = qs(s["type"]);
        const QString name = qs(s["name"]);
        auto head = [&](const char *clashType) {
            return "{ name: " + yamlQuote(name) + ", type: " + clashType + ", server: " + qs(s["host"]) +
                   ", port: " + QString::number(num(s["port"])) + ", ";
        };
        QString line;
        if (type == "shadowsocks" && ssCiphers.contains(qs(s["cipher"]))) {
            line = head("ss") +
                   QStringLiteral("cipher: %1, password: %2, udp: true }").arg(qs(s["cipher"]), secret(s, "password"));
        } else if (type == "vmess") {
            line = head("vmess") +
                   QStringLiteral("uuid: %1, alterId: 0, cipher: auto, udp: true").arg(secret(s, "uuid")) +
                   (num(s.value("tls", Json(0))) ? QStringLiteral(", tls: true }") : QStringLiteral(" }"));
        } else if (type == "trojan") {
            line = head("trojan") + QStringLiteral("password: %1, udp: true").arg(secret(s, "password"));
            if (!qs(s.value("server_name", Json())).isEmpty())
                line += QStringLiteral(", sni: %1").arg(qs(s["server_name"]));
            if (num(s.value("allow_insecure", Json(0)))) line += QStringLiteral(", skip-cert-verify: true");
            line += QStringLiteral(" }");
        } else {
            continue;
        }
        proxies << QStringLiteral("    - ") + line;
        names << yamlQuote(name);
    }
    QString y;
    y += QStringLiteral(
        "mixed-port: 7890\nallow-lan: false\nbind-address: '*'\nmode: rule\nlog-level: info\n"
        "external-controller: '127.0.0.1:9090'\n");
    y += proxies.isEmpty() ? QStringLiteral("proxies: []\n") : QStringLiteral("proxies:\n") + proxies.join('\n') + '\n';
    y += QStringLiteral("proxy-groups:\n");
    const QString all = names.join(QStringLiteral(", "));
    if (names.isEmpty()) {
        y += QStringLiteral("    - { name: %1, type: select, proxies: [DIRECT] }\n").arg(yamlQuote(app));
    } else {
        y += QStringLiteral("    - { name: %1, type: select, proxies: [自动选择, 故障转移, %2] }\n")
                 .arg(yamlQuote(app), all);
        y += QStringLiteral(
                 "    - { name: 自动选择, type: url-test, proxies: [%1], url: '%2/generate_204', interval: 86400 }\n")
                 .arg(all, base_);
        y += QStringLiteral(
                 "    - { name: 故障转移, type: fallback, proxies: [%1], url: '%2/generate_204', interval: 7200 }\n")
                 .arg(all, base_);
    }
    const QString policy = yamlQuote(app).mid(1).chopped(1);
    y += QStringLiteral("rules:\n");
    y += QStringLiteral("    - 'DOMAIN,127.0.0.1,DIRECT'\n");
    y += QStringLiteral("    - 'DOMAIN-SUFFIX,google.com,%1'\n").arg(policy);
    y += QStringLiteral("    - 'DOMAIN-SUFFIX,github.com,%1'\n").arg(policy);
    y += QStringLiteral("    - 'DOMAIN-KEYWORD,telegram,%1'\n").arg(policy);
    y += QStringLiteral("    - 'IP-CIDR,127.0.0.0/8,DIRECT,no-resolve'\n");
    y += QStringLiteral("    - 'IP-CIDR,192.168.0.0/16,DIRECT,no-resolve'\n");
    y += QStringLiteral("    - 'GEOIP,CN,DIRECT'\n");
    y += QStringLiteral("    - 'MATCH,%1'\n").arg(policy);
    return y.toUtf8();
}

HttpResp Panel::payPage(const HttpReq &req) {
    const QString tradeNo = req.path.mid(5);
    Json *order = orderByTradeNo(tradeNo);
    HttpResp r;
    r.addHeader("Content-Type", "text/html; charset=UTF-8");
    if (!order) {
        r.status = 404;
        r.body = "<!doctype html><meta charset=utf-8><p>订单不存在</p>";
        return r;
    }
    if (req.method == "POST" && num((*order)["status"]) == 0) activate(*order);
    const bool paid = num((*order)["status"]) == 3;
    r.body = "<!doctype html><meta charset=utf-8><title>支付</title><h1>演示支付</h1><p>订单 " + tradeNo.toUtf8() +
             "，金额 " + QByteArray::number(double(num((*order)["total_amount"])) / 100.0, 'f', 2) + "</p>" +
             (paid ? QByteArray("<p>支付成功，请返回客户端。</p>")
                   : QByteArray("<form method=post><button>确认支付（演示）</button></form>"));
    return r;
}

// ---- test control ----

HttpResp Panel::control(const HttpReq &req) {
    const QString what = req.path.mid(11);
    const Json in = input(req);
    if (what == "faults" && req.method == "POST") {
        addFault(in);
        return json(Json{{"data", true}});
    }
    if (what == "faults" && req.method == "DELETE") {
        faults_.clear();
        return json(Json{{"data", true}});
    }
    if (what == "requests" && req.method == "GET") return json(Json{{"data", requests_}});
    if (what == "requests" && req.method == "DELETE") {
        requests_ = Json::array();
        return json(Json{{"data", true}});
    }
    if (what == "users" && req.method == "POST") {
        const QString email = qs(in.value("email", Json()));
        Json *account = accountByEmail(email);
        if (!account) {
            qint64 id = 1;
            for (const auto &u : data_["users"]) id = std::max(id, num(u["id"]) + 1);
            data_["users"].push_back(Json{{"id", id},
                                          {"email", ss(email)},
                                          {"uuid", ss(QUuid::createUuid().toString(QUuid::WithoutBraces))},
                                          {"token", ss(QUuid::createUuid().toString(QUuid::Id128))},
                                          {"sessions", Json::array()}});
            account = &data_["users"].back();
        }
        Json set = in.value("set", Json::object());
        resolveTimes(set);
        for (auto it = set.begin(); it != set.end(); ++it) (*account)[it.key()] = it.value();
        return json(Json{{"data", userView(*account)}});
    }
    if (what == "codes" && req.method == "DELETE") {  // forgets the codes and their resend locks
        emailCodes_.clear();
        codeSentAt_.clear();
        return json(Json{{"data", true}});
    }
    if (what == "config" && req.method == "POST") {
        const Json set = in.value("set", Json::object());
        for (auto it = set.begin(); it != set.end(); ++it) data_["config"][it.key()] = it.value();
        return json(Json{{"data", data_["config"]}});
    }
    if (auto handled = commerceControl(what, req, in)) return *handled;
    if (what == "codes" && req.method == "GET") {
        const QString email = qs(in.value("email", Json())).toLower();
        return json(Json{{"data", emailCodes_.contains(email) ? Json(ss(emailCodes_.value(email))) : Json()}});
    }
    return message(req, 404, "Not Found");
}
