#pragma once
// The built-in translation table and the run-time language switch.

#include <QLocale>
#include <QMap>
#include <QObject>
#include <QString>

class ClashTranslations {
public:
    // Locale name ("en_US", "zh_CN") -> key -> text. Built anew on every call.
    static QMap<QString, QMap<QString, QString>> keys();
};

class Localization : public QObject {
    Q_OBJECT
public:
    static Localization &instance();

    QLocale locale() const { return locale_; }
    void setLocale(const QLocale &locale);  // emits localeChanged when it differs

    // Current locale's text for `key`, then its language's, else the key itself.
    QString lookup(const QString &key) const;

signals:
    void localeChanged();

private:
    Localization();
    QLocale locale_;
    QMap<QString, QMap<QString, QString>> table_;
};

// "translated" text of `key` in the current locale.
QString tr_(const QString &key);
// The same with "@name"-style parameters substituted: trParams("Current using", {{"name", "x"}}).
QString trParams(const QString &key, const QMap<QString, QString> &params);
