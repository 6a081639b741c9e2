#include "foundation/preferences.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QStringDecoder>

Preferences &Preferences::instance() {
    static Preferences prefs;
    return prefs;
}

Preferences::Preferences() = default;
Preferences::~Preferences() = default;

namespace {
constexpr auto kOwnerOnly = QFile::ReadOwner | QFile::WriteOwner;
constexpr auto kOwnerOnlyDir = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

// A store the INI reader would half-read: binary bytes or text that is not UTF-8.
bool looksDamaged(const QString &file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QByteArray bytes = f.read(4 * 1024 * 1024);
    if (bytes.contains('\0')) return true;
    QStringDecoder utf8(QStringDecoder::Utf8);
    (void)QString(utf8(bytes));
    return utf8.hasError();
}
}  // namespace

namespace {
QString defaultFile() {
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + "/preferences.ini";
}
}  // namespace

void Preferences::open(const QString &path) {
    QString file = path;
    if (file.isEmpty()) file = qEnvironmentVariable("PELLOWMERE_PREFERENCES");
    if (file.isEmpty()) file = defaultFile();
    const QString dir = QFileInfo(file).absolutePath();
    const bool ownFolder = !QFileInfo::exists(dir) || file == defaultFile();
    QDir().mkpath(dir);
    // Subscription tokens live here: owner-only, also for stores an older version left open. A
    // folder named from outside that was there before may be shared (say /tmp) and keeps its mode.
    if (ownFolder) QFile::setPermissions(dir, kOwnerOnlyDir);
    setAside_.clear();
    settings_.reset();
    if (QFileInfo::exists(file)) {
        QFile::setPermissions(file, kOwnerOnly);
        bool damaged = looksDamaged(file);
        if (!damaged) damaged = QSettings(file, QSettings::IniFormat).status() != QSettings::NoError;
        if (damaged) {
            const QString aside = file + ".corrupt-" + QDateTime::currentDateTime().toString("yyyyMMdd-hhmmss");
            if (QFile::rename(file, aside)) setAside_ = aside;
            else QFile::remove(file);
            qWarning("preferences store %s was damaged; set aside as %s", qPrintable(file), qPrintable(aside));
        }
    }
    if (!QFileInfo::exists(file)) {
        // Created owner-only: the store's rewrites keep the mode of the file they replace.
        QFile f(file);
        if (f.open(QIODevice::WriteOnly)) f.setPermissions(kOwnerOnly);
    }
    settings_ = std::make_unique<QSettings>(file, QSettings::IniFormat);
}

void Preferences::commit(const QString &key) {
    store().sync();
    if (store().status() != QSettings::NoError) {
        qWarning("preferences: writing %s failed", qPrintable(key));
        emit writeFailed(key);
    }
    emit changed(key);
}

QString Preferences::path() const { return store().fileName(); }

QSettings &Preferences::store() const {
    if (!settings_) const_cast<Preferences *>(this)->open();
    return *settings_;
}

QString Preferences::getString(const QString &key, const QString &fallback) const {
    return store().value(key, fallback).toString();
}

int Preferences::getInt(const QString &key, int fallback) const {
    bool ok = false;
    const int v = store().value(key).toInt(&ok);
    return ok ? v : fallback;
}

bool Preferences::getBool(const QString &key, bool fallback) const {
    const QVariant v = store().value(key);
    if (!v.isValid()) return fallback;
    const QString s = v.toString();
    if (s == "true" || s == "1") return true;
    if (s == "false" || s == "0") return false;
    return fallback;
}

bool Preferences::contains(const QString &key) const { return store().contains(key); }
QStringList Preferences::keys() const { return store().allKeys(); }

void Preferences::setString(const QString &key, const QString &value) {
    store().setValue(key, value);
    commit(key);
}

void Preferences::setInt(const QString &key, int value) {
    store().setValue(key, value);
    commit(key);
}

void Preferences::setBool(const QString &key, bool value) {
    store().setValue(key, value);
    commit(key);
}

void Preferences::remove(const QString &key) {
    store().remove(key);
    commit(key);
}

void Preferences::clear() {
    store().clear();
    store().sync();
}
