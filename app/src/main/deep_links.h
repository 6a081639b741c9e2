#pragma once
// Subscription import from "pellowmere://" and "clash://" links: the link the program was started
// with and every link a second copy hands over.

#include <QCoroTask>
#include <QString>
#include <QStringList>

namespace deeplinks {

// The first argument that is a link of one of our schemes, or "".
QString initialLink(const QStringList &arguments);

// Imports the start-up link (when there is one) and listens for forwarded links.
QCoro::Task<> initDeepLinks();

// Starts the import of one link: completes once it is started, not finished. A link without
// "name" is treated like an empty name (the user is asked). Only http and https subscription
// addresses are accepted.
QCoro::Task<> importProfile(QString link);

// Sets MyAppNoFirebase's hook so the root starts deep-link handling once it exists.
void install();

}  // namespace deeplinks
