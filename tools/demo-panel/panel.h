#pragma once
// The stand-in panel: accounts, sessions, plans, orders, notices, access points, invitations and
// the subscription download, all in memory, answering in the shapes of a real v2board panel.

#include "http_server.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QMap>
#include <QString>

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

    HttpResp handle(const HttpReq &req);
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
    };
    Fault *matchFault(const HttpReq &req);
    HttpResp applyFault(Fault &fault, const HttpReq &req);
    HttpResp route(const HttpReq &req);
    HttpResp control(const HttpReq &req);
    HttpResp passport(const QString &name, const HttpReq &req, const Json &input);
    HttpResp user(const QString &name, const HttpReq &req, const Json &input, Json &account);
    HttpResp subscribe(const HttpReq &req, const Json &input);
    HttpResp payPage(const HttpReq &req);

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
    QMap<QString, qint64> quickCodes_;
};
