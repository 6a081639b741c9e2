#pragma once
// What the worlds of the service-backed tests share: the stand-in panel, the services in start-up
// order, and the panel tests' clean world of a fresh panel service.

#include "demo_panel.h"
#include "service/clash_service.h"
#include "test_support.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

class V2boardService;

namespace pmtest {

struct Services {
    ClashService *clash = nullptr;
    V2boardService *v2 = nullptr;
};
// A test process's private folders: before the application object, into `dir`...
void isolateFolders(const QString &dir);
// ...and, once it exists, its names, the private preference file and keychain entries.
void setUpApplication(const QString &dir);

// Registers the core, dialog and panel services in start-up order, each once its init has run.
Services registerServices();

// Stands in for the profile manager: records what it is handed.
class RecordingClashService : public ClashService {
public:
    struct Call {
        QString name;
        QString url;
    };
    QList<Call> calls;
    QCoro::Task<bool> addProfile(const QString &name, const QString &url) override {
        calls.push_back({name, url});
        co_return true;
    }
};

// Files this process's keychain entries under a name of its own.
void useOwnKeychainEntries();

// Reads a secret straight from the desktop keychain, bypassing the client's store: the store's
// key, or an entry by its raw name.
std::optional<QString> keychainRead(const QString &key);
std::optional<QString> keychainReadEntry(const QString &entry);
// Files a secret under a raw entry name, as an earlier release did.
bool keychainWriteEntry(const QString &entry, const QString &value);

// Sets the site-discovery address, a clean registry with a recording ClashService and a fresh
// V2boardService, a fresh panel client, an empty credential store and no notice showing.
struct ServiceWorld {
    explicit ServiceWorld(const DemoPanel &panel);
    ~ServiceWorld();
    V2boardService *service = nullptr;
    RecordingClashService *clash = nullptr;

    // Until no panel request has been under way for a quarter second (bounded).
    static void waitQuiet();
    // Site discovery and its session check, ended and quiet.
    void discover(DemoPanel &panel);
    // Discovery, then the sign-in and the refresh it starts.
    void signIn(DemoPanel &panel, const QString &email, const QString &password);

    // Also run on every reset (the GUI tests clear their screens here).
    static std::function<void()> &onReset();
};

}  // namespace pmtest
