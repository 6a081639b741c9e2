#pragma once
// The screenshot views of the live screens: "connections", "logs" and "controller", with live
// loopback traffic through the core so the lists have something to show.

#include <QCoroTask>
#include <QString>

namespace shell {
bool isLiveView(const QString &view);
QCoro::Task<> prepareLiveView(QString view);
}  // namespace shell
