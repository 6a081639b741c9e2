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
// Run by the lock holder: owner-only modes, staging files of earlier runs removed, damaged profiles and country
// database set aside (each said through the announcer).
void prepareWorkDirectory(const QString &dir, const QString &activeProfile);
// The stored "yaml" choice as a file name inside `dir`; `fallback` (and a notice) when it leads out.
QString confinedProfile(const QString &dir, const QString &yaml, const QString &fallback);
// The profile text with "allow-lan" set to the user's own choice (and no bind-address without
// it); "" when the text already agrees or is no mapping.
QString withUserLan(const QByteArray &text);
// writeWhole, telling the user (full disk named) when it fails.
bool writeOrSay(const QString &path, const QByteArray &data);
// http(s) with a host.
bool isDownloadUrl(const QUrl &u);
// The service that ran init, or null.
ClashService *runningService();
}  // namespace clashsvc
