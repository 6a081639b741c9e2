#include "foundation/preferences.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

Preferences &Preferences::instance() {
    static Preferences prefs;
    return prefs;
}

Preferences::Preferences() = default;
Preferences::~Preferences() = default;

void Preferences::open(const QString &path) {
    QString file = path;
    if (file.isEmpty()) file = qEnvironmentVariable("PELLOWMERE_PREFERENCES");
    if (file.isEmpty()) {
        file = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + "/preferences.ini";
    }
    QDir().mkpath(QFileInfo(file).absolutePath());
    settings_ = std::make_unique<QSettings>(file, QSettings::IniFormat);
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
    store().sync();
    emit changed(key);
}

void Preferences::setInt(const QString &key, int value) {
    store().setValue(key, value);
    store().sync();
    emit changed(key);
}

void Preferences::setBool(const QString &key, bool value) {
    store().setValue(key, value);
    store().sync();
    emit changed(key);
}

void Preferences::remove(const QString &key) {
    store().remove(key);
    store().sync();
    emit changed(key);
}

void Preferences::clear() {
    store().clear();
    store().sync();
}
