#pragma once
// The update feed: reads a Sparkle-style appcast (RSS items with an <enclosure> carrying
// sparkle:version and url), picks the newest item for this system and decides whether to alert.

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

struct AppcastItem {
    QString version;         // sparkle:version (or sparkle:shortVersionString)
    QString displayVersion;  // sparkle:shortVersionString when present, else version
    QUrl fileUrl;            // the enclosure's url
    QString os;              // sparkle:os, empty when the item is for every system
    QString releaseNotes;    // the item's description, may be empty
};

namespace appcast {

// The systems the feed is read for.
inline const QStringList kSupportedOs{"android", "windows", "macos", "linux"};
// The running system's name as feeds spell it.
QString currentOs();

// Items of the feed in document order; malformed XML or items without a version are skipped.
QList<AppcastItem> parse(const QByteArray &xml);
// Newest item meant for `os` (an item without sparkle:os counts for every system).
std::optional<AppcastItem> newestFor(const QList<AppcastItem> &items, const QString &os);
// Dotted versions compared part by part as numbers ("1.10" > "1.9", "2.0" == "2");
// a pre-release suffix ("1.0-beta") sorts below the plain version.
int compareVersions(const QString &a, const QString &b);

// Whether `item` earns an alert at `now`: newer than `currentVersion`, not ignored, no alert
// within the last three days (the stored preferences say which was ignored and when).
bool shouldAlert(const AppcastItem &item, const QString &currentVersion, const QDateTime &now);
constexpr qint64 kAlertIntervalSecs = 3 * 24 * 3600;

}  // namespace appcast

// Preference keys of the check.
inline const QString kUpgradeIgnoredVersion = QStringLiteral("upgrade_ignored_version");
inline const QString kUpgradeLastAlert = QStringLiteral("upgrade_last_alert");
