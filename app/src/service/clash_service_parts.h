#pragma once
// What the parts of ClashService (lifecycle, profile store, system proxy, converter) share.

#include <QByteArray>
#include <QString>
#include <QUrl>

class ClashService;

namespace clashsvc {
// Ends the process the way the exit handler says (tests replace it).
void endProcess(int code);
// Writes the whole file or nothing.
bool writeWhole(const QString &path, const QByteArray &data);
// The file's bytes, nothing when it is larger than a download may be.
QByteArray readCapped(const QString &path, bool *ok = nullptr);
// http(s) with a host.
bool isDownloadUrl(const QUrl &u);
// The service that ran init, or null.
ClashService *runningService();
}  // namespace clashsvc
