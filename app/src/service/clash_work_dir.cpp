// The work directory at start: owner-only modes, no stale staging files, damaged files set aside,
// the active profile kept inside, and the user's own LAN choice over a profile's.
#include "service/clash_service_parts.h"

#include "foundation/announcer.h"
#include "foundation/log.h"
#include "foundation/preferences.h"
#include "platform/private_files.h"
#include "translation/clash_translation.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <yaml-cpp/yaml.h>

namespace clashsvc {
namespace {

bool isProfileMapping(const QByteArray &text) {
    try {
        return YAML::Load(text.toStdString()).IsMap();
    } catch (const YAML::Exception &) { return false; }
}

// A MaxMind DB ends with its metadata, introduced by this marker within the last 128 KiB.
bool opensAsCountryDb(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() < 1024) return false;
    const qint64 tail = qMin<qint64>(f.size(), 128 * 1024);
    f.seek(f.size() - tail);
    return f.read(tail).contains(QByteArray("\xAB\xCD\xEFMaxMind.com"));
}

void setAsideAndSay(const QString &path, const QString &notice) {
    const QString moved = privatefiles::setAside(path);
    debugLog("damaged file " + path +
             (moved.isEmpty() ? QStringLiteral(" could not be moved") : " set aside as " + moved));
    if (moved.isEmpty()) QFile::remove(path);
    Announcer::instance().error(notice);
}

}  // namespace

void prepareWorkDirectory(const QString &dir, const QString &activeProfile) {
    QDir().mkpath(dir);
    privatefiles::makePrivateDir(dir);
    const QFileInfoList entries = QDir(dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo &e : entries) {
        const QString path = e.absoluteFilePath();
        if (e.fileName().endsWith(QLatin1String(".tmp"))) {
            // The lock is ours, so no download of this program is under way: every one is left over.
            QFile::remove(path);
            debugLog("removed stale staging file " + e.fileName());
            continue;
        }
        if (e.isSymLink()) continue;
        privatefiles::makePrivateFile(path);
        if (!e.fileName().toLower().endsWith(QLatin1String(".yaml")) && e.fileName() != activeProfile) continue;
        bool ok = false;
        const QByteArray text = readCapped(path, &ok);
        if (ok && isProfileMapping(text)) continue;
        setAsideAndSay(path, trParams(QStringLiteral("The profile @name was damaged and has been set aside."),
                                      {{"name", e.fileName()}}));
    }
    const QString mmdb = QDir(dir).filePath(QStringLiteral("Country.mmdb"));
    if (QFileInfo::exists(mmdb) && !opensAsCountryDb(mmdb)) {
        setAsideAndSay(mmdb, tr_(QStringLiteral("The country database was damaged; the bundled one was restored.")));
    }
}

QString confinedProfile(const QString &dir, const QString &yaml, const QString &fallback) {
    const QString root = QFileInfo(dir).canonicalFilePath();
    const QFileInfo given(QDir(dir), yaml);
    bool inside = !yaml.isEmpty() && !root.isEmpty() && given.absolutePath() == QFileInfo(dir).absoluteFilePath() &&
                  !yaml.contains(QLatin1String(".."));
    if (inside && given.exists()) {
        // A link inside that leads out is as far outside as the path it names.
        const QString real = given.canonicalFilePath();
        inside = given.isFile() && QFileInfo(real).absolutePath() == root;
    }
    if (inside) return given.fileName();
    debugLog("stored profile refused, it leaves the work directory: " + yaml);
    Announcer::instance().error(
        trParams(QStringLiteral("The stored profile @name is outside the profile folder; the default profile is used."),
                 {{"name", yaml}}));
    return fallback;
}

QString withUserLan(const QByteArray &text) {
    const bool lan = Preferences::instance().getBool(QStringLiteral("allow-lan"), false);
    YAML::Node root;
    try {
        root = YAML::Load(text.toStdString());
        if (!root.IsMap()) return {};
        bool now = false;
        try {
            now = root["allow-lan"] && root["allow-lan"].IsScalar() && root["allow-lan"].as<bool>();
        } catch (const YAML::Exception &) {}
        if (now == lan && (lan || !root["bind-address"])) return {};
    } catch (const YAML::Exception &) { return {}; }
    // Only these top-level lines change: re-emitting the whole profile could drop the quotes that
    // keep a password like "no" a string.
    static const QRegularExpression key(QStringLiteral("^(allow-lan|bind-address)[ \t]*:"));
    QStringList lines = QString::fromUtf8(text).split('\n');
    lines.removeIf([&](const QString &line) {
        const auto m = key.match(line);
        return m.hasMatch() && (!lan || m.captured(1) == QLatin1String("allow-lan"));
    });
    while (!lines.isEmpty() && lines.last().trimmed().isEmpty()) lines.removeLast();
    lines << QStringLiteral("allow-lan: %1").arg(lan ? "true" : "false") << QString();
    const QString out = lines.join('\n');
    try {
        const YAML::Node check = YAML::Load(out.toStdString());
        if (check.IsMap() && check["allow-lan"].as<bool>() == lan && (lan || !check["bind-address"])) return out;
    } catch (const YAML::Exception &) {}
    // A profile written in flow style: the emitter is the only way left.
    root["allow-lan"] = lan;
    if (!lan) root.remove("bind-address");
    YAML::Emitter emitted;
    emitted << root;
    return QString::fromUtf8(emitted.c_str());
}

bool writeOrSay(const QString &path, const QByteArray &data) {
    const privatefiles::WriteOutcome out = privatefiles::writeAtomically(path, data);
    if (out.ok) return true;
    debugLog("cannot write " + path + ": " + out.error);
    const QString what = tr_(QStringLiteral("The profile"));
    Announcer::instance().error(
        out.diskFull
            ? trParams(QStringLiteral("The disk is full: @what could not be saved."), {{"what", what}})
            : trParams(QStringLiteral("@what could not be saved (@why)."), {{"what", what}, {"why", out.error}}));
    return false;
}

}  // namespace clashsvc
