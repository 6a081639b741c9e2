// The credential store: the desktop keychain when there is one, memory for this run otherwise.
#include "recorders.h"
#include "world_support.h"

#include "foundation/preferences.h"
#include "platform/credential_store.h"

#include <QFile>

using namespace pmtest;

namespace {

class NoSecretService : public CredentialStore::Backend {
public:
    int calls = 0;
    QCoro::Task<CredentialStore::Result> read(QString) override { co_return unavailable(); }
    QCoro::Task<CredentialStore::Result> write(QString, QString) override { co_return unavailable(); }
    QCoro::Task<CredentialStore::Result> remove(QString) override { co_return unavailable(); }

private:
    CredentialStore::Result unavailable() {
        ++calls;
        return {CredentialStore::Result::Status::Unavailable,
                {},
                QStringLiteral("The name org.freedesktop.secrets was not provided")};
    }
};

TEST(CredentialStore, RoundTripsThroughTheDesktopKeychain) {
    useOwnKeychainEntries();
    auto &store = CredentialStore::instance();
    store.resetForTesting();
    run(store.write("Authorization", "a.b.c"));
    EXPECT_EQ(keychainRead("Authorization").value_or(""), "a.b.c");
    EXPECT_EQ(runValue(store.read("Authorization"))->value_or(""), "a.b.c");
    run(store.remove("Authorization"));
    EXPECT_FALSE(keychainRead("Authorization").has_value());
    EXPECT_FALSE(runValue(store.read("Authorization"))->has_value());
    EXPECT_FALSE(store.inMemoryOnly());
}

// Earlier releases filed entries under the bare key.
TEST(CredentialStore, AnEntryUnderItsOldBareNameMovesToItsOwnOnceThisInstallHasSignedIn) {
    useOwnKeychainEntries();
    auto &store = CredentialStore::instance();
    store.resetForTesting();
    Preferences::instance().clear();
    ASSERT_TRUE(keychainWriteEntry("Authorization", "old.token"));
    ASSERT_TRUE(keychainWriteEntry("password", "old-password"));

    // With no sign-in of this install on record the bare name may be another program's.
    EXPECT_FALSE(runValue(store.read("Authorization"))->has_value());
    EXPECT_EQ(keychainReadEntry("Authorization").value_or(""), "old.token");

    Preferences::instance().setString("email", "demo@example.com");
    EXPECT_EQ(runValue(store.read("Authorization"))->value_or(""), "old.token");
    EXPECT_EQ(keychainRead("Authorization").value_or(""), "old.token");
    EXPECT_FALSE(keychainReadEntry("Authorization").has_value());
    EXPECT_EQ(runValue(store.read("Authorization"))->value_or(""), "old.token");

    // A secret dropped before it was ever read goes under its old name too.
    run(store.remove("password"));
    EXPECT_FALSE(keychainReadEntry("password").has_value());
    EXPECT_FALSE(runValue(store.read("password"))->has_value());
    run(store.remove("Authorization"));
    EXPECT_FALSE(keychainRead("Authorization").has_value());
    Preferences::instance().clear();
}

TEST(CredentialStore, WithoutAKeychainSecretsStayInMemoryAndTheUserIsToldOnce) {
    auto &store = CredentialStore::instance();
    auto backend = std::make_unique<NoSecretService>();
    NoSecretService *raw = backend.get();
    store.setBackendForTesting(std::move(backend));
    NoticeRecorder toasts;
    run(store.write("Authorization", "memory.only.token"));
    run(store.write("password", "secret-password"));
    EXPECT_TRUE(store.inMemoryOnly());
    EXPECT_EQ(runValue(store.read("Authorization"))->value_or(""), "memory.only.token");
    EXPECT_EQ(raw->calls, 1);  // after the first failure the keychain is not asked again
    int notices = 0;
    for (const auto &t : toasts.shown) notices += t.text == CredentialStore::memoryOnlyNotice();
    EXPECT_EQ(notices, 1);
    QFile prefs(Preferences::instance().path());
    if (prefs.open(QIODevice::ReadOnly)) {
        const QByteArray text = prefs.readAll();
        EXPECT_FALSE(text.contains("memory.only.token"));
        EXPECT_FALSE(text.contains("secret-password"));
    }
    run(store.remove("Authorization"));
    EXPECT_FALSE(runValue(store.read("Authorization"))->has_value());
    store.resetForTesting();
    EXPECT_FALSE(store.inMemoryOnly());
}

}  // namespace
