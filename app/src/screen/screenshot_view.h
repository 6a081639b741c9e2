#pragma once
// Brings the window to one view for a screenshot: "home", "plans", "user-center", "proxy",
// "settings" or "signed-out"; the shop's "plans-page", "plan", "orders" and "payment-qr"; the account
// screens "login", "signup" and "forget-password", each also with "-errors" (the empty form
// submitted). For the signed-in views the demo account named by
// PELLOWMERE_SCREENSHOT_LOGIN ("email:password", read only here) is signed in first.

#include <QCoroTask>
#include <QString>

namespace shell {
QCoro::Task<> prepareScreenshotView(QString view);
}
