#pragma once
// The verbs a panel request can use; the panel operations use only get and post.

#include <QByteArray>
#include <QString>

enum class HttpMethod { get, post, put, delete_, patch, head };

// "get", "post", "put", "delete", "patch", "head".
inline QString httpMethodName(HttpMethod m) {
    switch (m) {
    case HttpMethod::get: return QStringLiteral("get");
    case HttpMethod::post: return QStringLiteral("post");
    case HttpMethod::put: return QStringLiteral("put");
    case HttpMethod::delete_: return QStringLiteral("delete");
    case HttpMethod::patch: return QStringLiteral("patch");
    case HttpMethod::head: return QStringLiteral("head");
    }
    return QString();
}

// The upper-case form sent on the wire.
inline QByteArray httpMethodVerb(HttpMethod m) { return httpMethodName(m).toUpper().toLatin1(); }

// "HttpMethod.get" and so on.
inline QString toString(HttpMethod m) { return QStringLiteral("HttpMethod.") + httpMethodName(m); }
