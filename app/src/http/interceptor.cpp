#include "http/interceptor.h"

#include "foundation/log.h"
#include "platform/credential_store.h"

#include <QNetworkInformation>

namespace {
bool machineHasNoNetwork() {
    static const bool loaded = QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
    auto *info = QNetworkInformation::instance();
    return loaded && info && info->reachability() == QNetworkInformation::Reachability::Disconnected;
}
}  // namespace

QCoro::Task<> ErrorInterceptor::onRequest(RequestOptions &options) {
    const std::optional<QString> token = co_await CredentialStore::instance().read(QStringLiteral("Authorization"));
    QByteArray value = token.value_or(QString()).toUtf8();
    if (value.isNull()) value = QByteArray("");  // an empty header still goes out
    options.headers.append({QByteArrayLiteral("Authorization"), value});
}

void ErrorInterceptor::onError(const HttpError &error) {
    HttpException e = HttpException::create(error);
    if (error.kind == HttpError::Kind::SendTimeout && machineHasNoNetwork()) {
        e = HttpException{-100, QStringLiteral("None Network.")};
    }
    debugLog(e.toString());
    debugLog(QStringLiteral("httpException1111"));
}
