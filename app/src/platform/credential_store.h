#pragma once
// The protected credential storage for the panel token ("Authorization") and the password.
// Backed by the desktop's keychain through QtKeychain (Secret Service on Linux, Credential Manager
// on Windows). Where no keychain answers, secrets live in memory for this run only and the user is
// told once; they are never written anywhere in the clear.
// Entries are filed as "<service>/<key>": the Credential Manager has one flat namespace for every
// program, and QtKeychain names a Windows entry by its key alone.

#include <QCoroTask>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

class CredentialStore : public QObject {
    Q_OBJECT
public:
    struct Result {
        enum class Status { Ok, NotFound, Unavailable };
        Status status = Status::Ok;
        QString value;
        QString error;  // the backend's description, never a secret
    };

    // Where secrets are kept; the keychain by default.
    class Backend {
    public:
        virtual ~Backend() = default;
        virtual QCoro::Task<Result> read(QString key) = 0;
        virtual QCoro::Task<Result> write(QString key, QString value) = 0;
        virtual QCoro::Task<Result> remove(QString key) = 0;
    };

    static CredentialStore &instance();

    // The stored text, or nothing when none is stored.
    QCoro::Task<std::optional<QString>> read(QString key);
    QCoro::Task<> write(QString key, QString value);
    QCoro::Task<> remove(QString key);

    // True once the keychain failed and secrets are kept in memory for the rest of the run.
    bool inMemoryOnly() const { return inMemoryOnly_; }

    // The toast shown once when the keychain is missing.
    static QString memoryOnlyNotice();
    // The keychain's service name the entries are filed under ("Pellowmere").
    static QString serviceName();
    // The keychain entry a key is kept in ("Pellowmere/Authorization").
    static QString entryName(const QString &key);

    // Test seam: another backend, and back to the keychain with a clean slate.
    void setBackendForTesting(std::unique_ptr<Backend> backend);
    // Parallel test processes share one keychain; each files its entries under its own name.
    static void setServiceNameForTesting(const QString &name);
    void resetForTesting();

signals:
    void switchedToMemory();

private:
    CredentialStore();
    void fallBack(const QString &why);
    bool mayHoldOldEntry(const QString &key) const;
    QCoro::Task<std::optional<QString>> adoptOldEntry(QString key);

    std::unique_ptr<Backend> backend_;
    bool inMemoryOnly_ = false;
    QMap<QString, QString> memory_;
    QSet<QString> oldEntryGone_;  // keys whose bare-named entry is known absent or moved this run
};
