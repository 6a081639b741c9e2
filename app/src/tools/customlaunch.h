#pragma once
// Opens a link outside the application. A link nothing can open is only logged ("cant launch").

#include <QCoroTask>
#include <QUrl>

QCoro::Task<> customLaunch(QUrl uri);
// The same, saying whether the link was handed over.
bool tryLaunch(const QUrl &uri);

// Schemes the application hands to other programs. Links come from the panel, so anything else
// (file:, custom handlers that run local programs) is refused.
bool isLaunchableScheme(const QString &scheme);
