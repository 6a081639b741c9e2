#pragma once
// The hooks of the panel client: the token goes on every request, every failure goes to the log.

#include "http/http_client.h"

#include <QCoroTask>

class ErrorInterceptor {
public:
    // Adds "Authorization" with the stored token (empty text when none is stored).
    QCoro::Task<> onRequest(RequestOptions &options);
    // Logs the failure; the caller then handles the error it passed in unchanged.
    void onError(const HttpError &error);
};
