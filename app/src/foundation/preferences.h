#pragma once
// The persistent key-value store of texts, integers and booleans. Opened once at start; every read
// after that is synchronous. Secrets never go here (see platform/credential_store.h).

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QSettings;

class Preferences : public QObject {
    Q_OBJECT
public:
    static Preferences &instance();

    // Opens the store file (default: <AppConfigLocation>/preferences.ini, or the file named by
    // PELLOWMERE_PREFERENCES). Safe to call again; reopens.
    void open(const QString &path = {});
    QString path() const;
    // Where open() put a store file it could not read ("" when it read fine).
    QString setAsidePath() const { return setAside_; }

    QString getString(const QString &key, const QString &fallback = {}) const;
    int getInt(const QString &key, int fallback = 0) const;
    bool getBool(const QString &key, bool fallback = false) const;
    bool contains(const QString &key) const;
    QStringList keys() const;

    void setString(const QString &key, const QString &value);
    void setInt(const QString &key, int value);
    void setBool(const QString &key, bool value);
    void remove(const QString &key);
    void clear();

signals:
    void changed(const QString &key);
    // A write did not reach the disk; the value is still held for this run.
    void writeFailed(const QString &key);

private:
    Preferences();
    ~Preferences() override;
    QSettings &store() const;
    void commit(const QString &key);
    QString setAside_;
    std::unique_ptr<QSettings> settings_;
};
