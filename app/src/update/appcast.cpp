#include "update/appcast.h"

#include "foundation/log.h"
#include "foundation/preferences.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTimer>
#include <QXmlStreamReader>

namespace appcast {

QString currentOs() {
#if defined(Q_OS_WIN)
    return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#elif defined(Q_OS_ANDROID)
    return QStringLiteral("android");
#else
    return QStringLiteral("linux");
#endif
}

QList<AppcastItem> parse(const QByteArray &xml) {
    QList<AppcastItem> items;
    QXmlStreamReader r(xml);
    std::optional<AppcastItem> item;
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement()) {
            const QStringView name = r.name();
            if (name == u"item") {
                item = AppcastItem{};
            } else if (item && name == u"enclosure") {
                const auto a = r.attributes();
                auto attr = [&](QLatin1String local) {
                    for (const auto &x : a) {
                        if (x.name() == local) return x.value().toString().trimmed();
                    }
                    return QString();
                };
                item->fileUrl = QUrl(attr(QLatin1String("url")));
                item->os = attr(QLatin1String("os"));
                const QString version = attr(QLatin1String("version"));
                const QString shortVersion = attr(QLatin1String("shortVersionString"));
                if (!version.isEmpty()) item->version = version;
                if (!shortVersion.isEmpty()) item->displayVersion = shortVersion;
            } else if (item && (name == u"version" || name == u"shortVersionString")) {
                // Newer feeds put the versions into elements of the item.
                const bool isShort = name == u"shortVersionString";
                const QString text = r.readElementText().trimmed();
                if (isShort) item->displayVersion = text;
                else item->version = text;
            } else if (item && name == u"description") {
                item->releaseNotes = r.readElementText().trimmed();
            }
        } else if (r.isEndElement() && r.name() == u"item" && item) {
            if (item->version.isEmpty()) item->version = item->displayVersion;
            if (item->displayVersion.isEmpty()) item->displayVersion = item->version;
            if (!item->version.isEmpty()) items << *item;
            item.reset();
        }
    }
    if (r.hasError()) debugLog("appcast parse error: " + r.errorString());
    return items;
}

std::optional<AppcastItem> newestFor(const QList<AppcastItem> &items, const QString &os) {
    std::optional<AppcastItem> best;
    for (const AppcastItem &i : items) {
        if (!i.os.isEmpty() && i.os.compare(os, Qt::CaseInsensitive) != 0) continue;
        if (!best || compareVersions(i.version, best->version) > 0) best = i;
    }
    return best;
}

int compareVersions(const QString &a, const QString &b) {
    // "1.2.3+45" → build metadata ignored; "1.2.3-beta" → core 1.2.3 with a pre-release tag.
    auto split = [](const QString &v, QString *pre) {
        QString core = v.trimmed().section('+', 0, 0);
        if (core.startsWith('v') || core.startsWith('V')) core.remove(0, 1);
        const int dash = core.indexOf('-');
        if (dash >= 0) {
            *pre = core.mid(dash + 1);
            core.truncate(dash);
        }
        QList<qint64> parts;
        for (const QString &p : core.split('.')) {
            static const QRegularExpression digits("^\\d+");
            const auto m = digits.match(p);
            parts << (m.hasMatch() ? m.captured().left(18).toLongLong() : 0);
        }
        return parts;
    };
    QString preA, preB;
    const QList<qint64> pa = split(a, &preA), pb = split(b, &preB);
    for (qsizetype i = 0; i < qMax(pa.size(), pb.size()); ++i) {
        const qint64 x = pa.value(i), y = pb.value(i);
        if (x != y) return x < y ? -1 : 1;
    }
    if (preA.isEmpty() != preB.isEmpty()) return preA.isEmpty() ? 1 : -1;
    const int c = QString::compare(preA, preB);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool shouldAlert(const AppcastItem &item, const QString &currentVersion, const QDateTime &now) {
    if (appcast::compareVersions(item.version, currentVersion) <= 0) return false;
    const Preferences &prefs = Preferences::instance();
    if (prefs.getString(kUpgradeIgnoredVersion) == item.version) return false;
    const QString last = prefs.getString(kUpgradeLastAlert);
    if (!last.isEmpty()) {
        bool ok = false;
        const qint64 lastSecs = last.toLongLong(&ok);
        // A clock set back past the stored time does not silence alerts for ever.
        if (ok && lastSecs <= now.toSecsSinceEpoch() && now.toSecsSinceEpoch() - lastSecs < kAlertIntervalSecs)
            return false;
    }
    return true;
}

}  // namespace appcast
