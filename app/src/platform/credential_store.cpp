#include "platform/credential_store.h"

#include "foundation/announcer.h"
#include "foundation/log.h"
#include "foundation/preferences.h"
#include "translation/fixed_texts.h"

#include <qt6keychain/keychain.h>

#include <QCoroSignal>

namespace {
class KeychainBackend : public CredentialStore::Backend {
public:
    QCoro::Task<CredentialStore::Result> read(QString key) override {
        QKeychain::ReadPasswordJob job(CredentialStore::serviceName());
        job.setAutoDelete(false);
        job.setKey(key);
        co_return co_await run(job, [&] { return job.textData(); });
    }
    QCoro::Task<CredentialStore::Result> write(QString key, QString value) override {
        QKeychain::WritePasswordJob job(CredentialStore::serviceName());
        job.setAutoDelete(false);
        job.setKey(key);
        job.setTextData(value);
        co_return co_await run(job, [] { return QString(); });
    }
    QCoro::Task<CredentialStore::Result> remove(QString key) override {
        QKeychain::DeletePasswordJob job(CredentialStore::serviceName());
        job.setAutoDelete(false);
        job.setKey(key);
        co_return co_await run(job, [] { return QString(); });
    }

private:
    template <class F>
    static QCoro::Task<CredentialStore::Result> run(QKeychain::Job &job, F value) {
        // QCoro tasks start at once, so the wait must exist before the job starts.
        auto finished = qCoro(&job, &QKeychain::Job::finished);
        job.start();
        co_await finished;
        CredentialStore::Result r;
        switch (job.error()) {
        case QKeychain::NoError: r.value = value(); break;
        case QKeychain::EntryNotFound: r.status = CredentialStore::Result::Status::NotFound; break;
        default:
            r.status = CredentialStore::Result::Status::Unavailable;
            r.error = job.errorString();
            break;
        }
        co_return r;
    }
};
}  // namespace

namespace {
QString &serviceNameSlot() {
    static QString name = QStringLiteral("Pellowmere");
    return name;
}
}  // namespace

QString CredentialStore::serviceName() { return serviceNameSlot(); }
QString CredentialStore::entryName(const QString &key) { return serviceName() + QLatin1Char('/') + key; }
void CredentialStore::setServiceNameForTesting(const QString &name) { serviceNameSlot() = name; }

CredentialStore &CredentialStore::instance() {
    static CredentialStore *store = new CredentialStore;
    return *store;
}

CredentialStore::CredentialStore() : backend_(std::make_unique<KeychainBackend>()) {}

QString CredentialStore::memoryOnlyNotice() { return fixedtext::noKeyring(); }

void CredentialStore::fallBack(const QString &why) {
    if (inMemoryOnly_) return;
    inMemoryOnly_ = true;
    debugLog("credential store unavailable, keeping secrets in memory for this run: " + why);
    Announcer::instance().info(memoryOnlyNotice(), 4000);
    emit switchedToMemory();
}

// Earlier releases filed entries under the bare key. On Windows such a name may as well belong to
// another program, so one is taken over only where this install has signed in before.
bool CredentialStore::mayHoldOldEntry(const QString &key) const {
    return !oldEntryGone_.contains(key) && Preferences::instance().contains(QStringLiteral("email"));
}

// Moves an entry from its old name to its own: read old, write new, delete old.
QCoro::Task<std::optional<QString>> CredentialStore::adoptOldEntry(QString key) {
    const Result old = co_await backend_->read(key);
    if (old.status == Result::Status::NotFound) oldEntryGone_.insert(key);
    if (old.status != Result::Status::Ok) co_return std::nullopt;
    const Result moved = co_await backend_->write(entryName(key), old.value);
    if (moved.status == Result::Status::Ok) {
        co_await backend_->remove(key);
        oldEntryGone_.insert(key);
        debugLog("credential store: moved " + key + " to " + entryName(key));
    }
    co_return old.value;
}

QCoro::Task<std::optional<QString>> CredentialStore::read(QString key) {
    if (!inMemoryOnly_) {
        const Result r = co_await backend_->read(entryName(key));
        if (r.status == Result::Status::Ok) co_return r.value;
        if (r.status == Result::Status::NotFound) {
            if (!mayHoldOldEntry(key)) co_return std::nullopt;
            co_return co_await adoptOldEntry(key);
        }
        fallBack(r.error);
    }
    if (memory_.contains(key)) co_return memory_.value(key);
    co_return std::nullopt;
}

QCoro::Task<> CredentialStore::write(QString key, QString value) {
    if (!inMemoryOnly_) {
        const Result r = co_await backend_->write(entryName(key), value);
        if (r.status != Result::Status::Unavailable) co_return;
        fallBack(r.error);
    }
    memory_.insert(key, value);
}

QCoro::Task<> CredentialStore::remove(QString key) {
    memory_.remove(key);
    if (!inMemoryOnly_) {
        const Result r = co_await backend_->remove(entryName(key));
        if (r.status == Result::Status::Unavailable) {
            fallBack(r.error);
            co_return;
        }
        // A secret the user drops must not live on under its old name.
        if (mayHoldOldEntry(key) && (co_await backend_->remove(key)).status != Result::Status::Unavailable)
            oldEntryGone_.insert(key);
    }
}

void CredentialStore::setBackendForTesting(std::unique_ptr<Backend> backend) {
    backend_ = std::move(backend);
    inMemoryOnly_ = false;
    memory_.clear();
    oldEntryGone_.clear();
}

void CredentialStore::resetForTesting() { setBackendForTesting(std::make_unique<KeychainBackend>()); }
