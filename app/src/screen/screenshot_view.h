#pragma once
// Brings the window to one view for a screenshot: "home", "plans", "user-center", "proxy",
// "settings" or "signed-out"; the shop's "plans-page", "plan", "orders" and "payment-qr"; the account
// screens "login", "signup" and "forget-password", each also with "-errors" (the empty form
// submitted). For the signed-in views the demo account named by
// PELLOWMERE_SCREENSHOT_LOGIN ("email:password", read only here) is signed in first.

#include <QCoroTask>
#include <QRect>
#include <QString>

namespace shell {
QCoro::Task<> prepareScreenshotView(QString view);

// "tray" and "tray-connected": the tray menu popped up at the tray icon (a desktop with a tray
// is needed). The connected one sets the system proxy first, as the connect button does. Returns
// the screen area of icon and menu to grab, or an empty one when there is no tray icon.
QCoro::Task<QRect> popUpTrayMenu(QString view);
}  // namespace shell
