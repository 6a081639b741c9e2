#include "main/deep_links.h"

#include "foundation/detach.h"
#include "foundation/log.h"
#include "foundation/redact.h"
#include "foundation/service_registry.h"
#include "main/my_app.h"
#include "main/startup.h"
#include "service/clash_service.h"
#include "service/dialog_service.h"
#include "service/link_consent.h"
#include "translation/clash_translation.h"
#include "translation/fixed_texts.h"
#include "ui/loading_dialog.h"
#include "ui/overlay.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <chrono>
#include <memory>

namespace deeplinks {
namespace {

const QString kInvalidLink = fixedtext::invalidSubscriptionLink();

bool isOurLink(const QString &text) {
    const QUrl u(text);
    return u.isValid() && startup::kUrlSchemes.contains(u.scheme().toLower());
}

// Holds the link's place until the user has answered; nothing is fetched or activated before "Import".
QCoro::Task<> runImport(QString name, QString url) {
    name = linkconsent::nameForLink(name);
    const bool yes = co_await linkconsent::ask(QUrl(url).host(), name);
    linkconsent::end();
    if (!yes) {
        debugLog("import of a link declined: " + name);
        co_return;
    }
    LoadingDialogStack::instance().open(QString());
    try {
        if (auto *clash = ServiceRegistry::instance().find<ClashService>()) co_await clash->addProfile(name, url);
    } catch (const std::exception &e) { debugLog(QStringLiteral("import failed: ") + QString::fromUtf8(e.what())); }
    LoadingDialogStack::instance().close();
}

// On the next turn of the event loop, so the caller's flow (a dialog closing) ends first.
void scheduleImport(const QString &name, const QString &url) {
    QTimer::singleShot(0, QCoreApplication::instance(), [name, url] { startDetached(runImport(name, url), "import"); });
}

}  // namespace

QString initialLink(const QStringList &arguments) {
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (isOurLink(arguments[i])) return arguments[i];
    }
    return {};
}

QCoro::Task<> importProfile(QString link) {
    const QUrlQuery query(QUrl(link).query(QUrl::FullyEncoded));
    const QString url = query.queryItemValue("url", QUrl::FullyDecoded);
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!query.hasQueryItem("url") || url.isEmpty() || !parsed.isValid() || parsed.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        Overlay::instance().showError(kInvalidLink);
        co_return;
    }
    // One question at a time: a burst of links must not stack dialogs.
    if (!linkconsent::begin()) {
        debugLog(QStringLiteral("link ignored: another link is waiting for an answer"));
        co_return;
    }
    const QString name = query.queryItemValue("name", QUrl::FullyDecoded);
    if (!name.isEmpty()) {
        scheduleImport(name, url);
        co_return;
    }
    auto *dialogs = ServiceRegistry::instance().find<DialogService>();
    if (!dialogs) {
        linkconsent::end();
        co_return;
    }
    // The dialog may stay open for long; the import starts from its "确定", not from here.
    auto ask = [](DialogService *d, QString u) -> QCoro::Task<> {
        const QString title = tr_("What is your config name");  // taken by reference across waits
        // The dialog ends inside its own "closed" signal; its frame must outlive that emission,
        // so the task is held here and let go only on a later turn of the event loop.
        auto scheduled = std::make_shared<bool>(false);
        auto dialog = d->inputDialog(
            [u, scheduled](const QString &t) {
                if (t == QLatin1String("config")) {
                    Overlay::instance().showError(tr_("Cannot use this special name"));
                    return;
                }
                *scheduled = true;
                scheduleImport(t, u);
            },
            title);
        co_await dialog;
        if (!*scheduled) linkconsent::end();
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    };
    startDetached(ask(dialogs, url), "import dialog");
}

QCoro::Task<> initDeepLinks() {
    const QString first = initialLink(QCoreApplication::arguments());
    if (!first.isEmpty()) {
        debugLog("getInitialAppLink: " + redactedUrl(first));
        startDetached(importProfile(first), "importProfile");
    }
    if (auto *clash = ServiceRegistry::instance().find<ClashService>()) {
        QObject::connect(clash, &ClashService::linkReceived, clash, [](const QString &link) {
            debugLog("onAppLink: " + redactedUrl(link));
            startDetached(importProfile(link), "importProfile");
        });
    }
    co_return;
}

void install() {
    MyAppNoFirebase::initDeepLinks() = [] { startDetached(initDeepLinks(), "initDeepLinks"); };
}

}  // namespace deeplinks
