#include "http/http_exception.h"

#include "generated/json/base/json_value.h"
#include "translation/clash_translation.h"

namespace {
QString replyMessage(const HttpError &error) {
    if (auto body = parseJson(error.body); body && body->is_object()) {
        auto it = body->find("message");
        if (it != body->end() && it->is_string() && !it->get<std::string>().empty())
            return qstr(it->get<std::string>());
    }
    // A gateway's HTML page or another body without a usable message: say what came back.
    QString reason = QString::fromLatin1(error.reasonPhrase).trimmed();
    return QStringLiteral("HTTP %1%2").arg(error.statusCode).arg(reason.isEmpty() ? QString() : ' ' + reason);
}
}  // namespace

HttpException HttpException::create(const HttpError &error) {
    switch (error.kind) {
    case HttpError::Kind::ConnectTimeout: return {-408, QStringLiteral("Connection Timeout")};
    case HttpError::Kind::SendTimeout: return {-409, QStringLiteral("Send Timeout")};
    case HttpError::Kind::ReceiveTimeout: return {-410, QStringLiteral("Receive Timeout")};
    case HttpError::Kind::Deadline: return {-411, tr_(QStringLiteral("The server took too long to answer"))};
    case HttpError::Kind::TooManyRedirects: return {-412, tr_(QStringLiteral("The server redirected too many times"))};
    case HttpError::Kind::TooLarge: return {-413, tr_(QStringLiteral("The server's reply is too large"))};
    case HttpError::Kind::BadResponse: return {error.statusCode, replyMessage(error)};
    case HttpError::Kind::Other: break;
    }
    return {-1, QStringLiteral("Unknown Error")};
}

QString HttpException::toString() const {
    return QStringLiteral("HttpException: code=") + QString::number(code) + QStringLiteral(", msg=") + msg;
}
