#pragma once
// The stand-in panel: accounts, sessions, plans, orders, notices, access points, invitations and
// the subscription download, all in memory, answering in the shapes of a real v2board panel.

#include "http_server.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QMap>
#include <QString>

#include <optional>

using Json = nlohmann::ordered_json;

// The built-in demo: demo@example.com / demo12345 on a usable paid plan.
Json builtInDemoData();
Json builtInDemoBase();

class Panel {
public:
    explicit Panel(Json data);
    void setBaseUrl(const QString &base) { base_ = base; }
    void setProfile(QByteArray yaml) { profile_ = std::move(yaml); }
    // A fault in the control endpoint's form (see README of the tool in main.cpp's usage).
    void addFault(const Json &fault);
    // Real nodes on loopback, by server type: {"shadowsocks": {"host", "port", "password"}, "trojan": {...},
    // "vmess": {"host", "port", "uuid"}}. Their servers point there and the profile carries the
    // node's own credential, since one node serves every account.
    void setNodes(const Json &nodes);

    HttpResp handle(const HttpReq &req);
    // Accounts, plans, orders and sign-ins as a JSON object that a later run can start from
    // (passwords as salted hashes).
    Json snapshot() const;
    bool stalls(const HttpReq &req);

private:
    struct Fault {
        QString path;
        QString method;
        QString kind;
        int ms = 0;
        int status = 0;
        QString message;
        QByteArray body;
        QByteArray contentType;
        int times = -1;
        qint64 bytes = 0;    // oversize: how many
        bool length = true;  // oversize: with a Content-Length
        QString location;    // redirect: where to; none = back to the same path, for ever
    };
    Fault *matchFault(const HttpReq &req);
    HttpResp applyFault(Fault &fault, const HttpReq &req);
    HttpResp route(const HttpReq &req);
    HttpResp control(const HttpReq &req);
    HttpResp passport(const QString &name, const HttpReq &req, const Json &input);
    HttpResp user(const QString &name, const HttpReq &req, const Json &input, Json &account);
    HttpResp subscribe(const HttpReq &req, const Json &input);
    HttpResp payPage(const HttpReq &req);
    // Coupons, orders, checkout and the control call that marks an order paid (commerce.cpp).
    std::optional<HttpResp> commerce(const QString &name, const HttpReq &req, const Json &input, Json &account);
    std::optional<HttpResp> commerceControl(const QString &what, const HttpReq &req, const Json &input);
    HttpResp commerceMessage(const HttpReq &req, int status, const char *english) const;
    std::optional<const char *> couponRefusal(const Json *coupon, const Json &input) const;
    Json *couponByCode(const QString &code);

    Json input(const HttpReq &req) const;
    Json *accountFromAuth(const HttpReq &req, const Json &input);
    Json *accountByEmail(const QString &email);
    Json *accountById(qint64 id);
    Json *planById(qint64 id);
    Json *orderByTradeNo(const QString &tradeNo);
    QString issueSession(Json &account);
    bool available(const Json &account) const;
    void activate(Json &order);
    QString text(const HttpReq &req, const char *english) const;
    HttpResp json(const Json &body, int status = 200) const;
    HttpResp message(const HttpReq &req, int status, const char *english) const;
    HttpResp invalid(const HttpReq &req, const char *field, const char *english) const;
    QByteArray clashProfile(const Json &account) const;
    Json userView(const Json &account) const;

    Json data_;
    QString base_;
    QByteArray profile_;
    QByteArray secret_;
    QList<Fault> faults_;
    Json requests_ = Json::array();
    QMap<QString, QString> emailCodes_;
    QMap<QString, qint64> codeSentAt_;  // ms since the epoch, per lower-cased address
    static constexpr qint64 kResendLockMs = 60000;
    QMap<QString, qint64> quickCodes_;
    Json nodes_ = Json::object();
};
