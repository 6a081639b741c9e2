#include "platform/credential_store.h"

#include "foundation/announcer.h"
#include "foundation/log.h"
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

QCoro::Task<std::optional<QString>> CredentialStore::read(QString key) {
    if (!inMemoryOnly_) {
        const Result r = co_await backend_->read(key);
        if (r.status == Result::Status::Ok) co_return r.value;
        if (r.status == Result::Status::NotFound) co_return std::nullopt;
        fallBack(r.error);
    }
    if (memory_.contains(key)) co_return memory_.value(key);
    co_return std::nullopt;
}

QCoro::Task<> CredentialStore::write(QString key, QString value) {
    if (!inMemoryOnly_) {
        const Result r = co_await backend_->write(key, value);
        if (r.status != Result::Status::Unavailable) co_return;
        fallBack(r.error);
    }
    memory_.insert(key, value);
}

QCoro::Task<> CredentialStore::remove(QString key) {
    memory_.remove(key);
    if (!inMemoryOnly_) {
        const Result r = co_await backend_->remove(key);
        if (r.status == Result::Status::Unavailable) fallBack(r.error);
    }
}

void CredentialStore::setBackendForTesting(std::unique_ptr<Backend> backend) {
    backend_ = std::move(backend);
    inMemoryOnly_ = false;
    memory_.clear();
}

void CredentialStore::resetForTesting() { setBackendForTesting(std::make_unique<KeychainBackend>()); }
