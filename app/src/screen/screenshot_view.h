#pragma once
// Brings the window to one view for a screenshot: "home", "plans", "user-center", "proxy",
// "plans-page", "plan", "orders", "payment-qr",
// "settings" or "signed-out". For the signed-in views the demo account named by
// PELLOWMERE_SCREENSHOT_LOGIN ("email:password", read only here) is signed in first.

#include <QCoroTask>
#include <QString>

namespace shell {
QCoro::Task<> prepareScreenshotView(QString view);
}
