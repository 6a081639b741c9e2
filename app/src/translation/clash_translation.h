#pragma once
// The built-in translation table and the run-time language switch.

#include <QLocale>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

#include <QTranslator>

class ClashTranslations {
public:
    // Locale name ("en_US", "zh_CN") -> key -> text. Built anew on every call.
    static QMap<QString, QMap<QString, QString>> keys();

    // Text of `key` for a language and country code: the full locale first (deprecated codes such
    // as "iw" or "BU" replaced by their current ones), then any locale of the same language, else
    // the key itself.
    static QString resolve(const QMap<QString, QMap<QString, QString>> &table, const QString &language,
                           const QString &country, const QString &key);
};

class Localization : public QObject {
    Q_OBJECT
public:
    static Localization &instance();

    QLocale locale() const { return locale_; }
    bool hasLocale() const { return hasLocale_; }
    void setLocale(const QLocale &locale);  // emits localeChanged when it differs
    // With no locale every lookup shows the key itself.
    void clearLocale();
    QString languageCode() const;
    QString countryCode() const;

    // Current locale's text for `key`, then its language's, else the key itself.
    QString lookup(const QString &key) const;
    // The key and its text in every language of the table.
    QStringList textsOf(const QString &key) const;

    // Makes QObject::tr() and the toolkit's standard texts follow the table and the current locale.
    void install();

signals:
    void localeChanged();

private:
    Localization();
    void reinstall();
    QLocale locale_;
    bool hasLocale_ = true;
    bool installed_ = false;
    QMap<QString, QMap<QString, QString>> table_;
    std::unique_ptr<QTranslator> tableTranslator_;
    std::unique_ptr<QTranslator> qtTranslator_;
};

// "translated" text of `key` in the current locale.
QString tr_(const QString &key);
// The same with "@name"-style parameters substituted: trParams("Current using", {{"name", "x"}}).
QString trParams(const QString &key, const QMap<QString, QString> &params);
