#pragma once
// A failed panel request as the user and the log see it.

#include <QByteArray>
#include <QString>

// A transport failure as the HTTP client reports it: a time limit, a reply over the size cap, a
// redirect chain over its cap, another failure without a reply, or a reply whose status is outside
// 200-299.
struct HttpError {
    enum class Kind {
        ConnectTimeout,
        SendTimeout,
        ReceiveTimeout,
        Deadline,
        TooLarge,
        TooManyRedirects,
        BadResponse,
        Other
    };
    Kind kind = Kind::Other;
    int statusCode = 0;
    QByteArray reasonPhrase;
    QByteArray body;
    QByteArray contentType;
    QString detail;  // the network layer's own words, for the debug log only
    bool hasReply() const { return kind == Kind::BadResponse; }
};

struct HttpException {
    qint64 code = -1;
    QString msg;

    static HttpException create(const HttpError &error);
    // "HttpException: code=<code>, msg=<msg>"
    QString toString() const;
};
