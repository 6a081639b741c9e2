#include "service/link_consent.h"

#include "foundation/announcer.h"
#include "translation/clash_translation.h"

#include <QCoreApplication>

#include <coroutine>
#include <memory>

namespace linkconsent {
namespace {
bool g_pending = false;

// Resumes from the event loop, never inside the dialog's own close (see DialogService).
struct Answered {
    ConfirmDialogRequest request;
    std::shared_ptr<bool> result;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle) {
        request.onAnswer = [handle, out = result](bool yes) {
            *out = yes;
            QMetaObject::invokeMethod(
                qApp, [handle] { handle.resume(); }, Qt::QueuedConnection);
        };
        return Announcer::instance().confirmDialog(std::move(request));
    }
    void await_resume() const noexcept {}
};
}  // namespace

bool begin() {
    if (g_pending) return false;
    g_pending = true;
    return true;
}
void end() { g_pending = false; }
bool pending() { return g_pending; }

QString nameForLink(const QString &requested) {
    const QStringList panel = Localization::instance().textsOf(QStringLiteral("Tessamund"));
    bool taken = requested.compare(QLatin1String("config"), Qt::CaseInsensitive) == 0;
    for (const QString &p : panel) taken = taken || requested.compare(p, Qt::CaseInsensitive) == 0;
    return taken ? requested + QStringLiteral("-link") : requested;
}

QCoro::Task<bool> ask(const QString &host, const QString &name) {
    auto result = std::make_shared<bool>(false);
    Answered answered;
    answered.request.title = tr_(QStringLiteral("Import this profile?"));
    answered.request.text =
        trParams(QStringLiteral("@host wants to add the profile \"@name\" and make it the active one. Import it?"),
                 {{"host", host}, {"name", name}});
    answered.request.confirmLabel = tr_(QStringLiteral("Import"));
    answered.request.cancelLabel = tr_(QStringLiteral("Cancel"));
    answered.result = result;
    co_await answered;
    co_return *result;
}

}  // namespace linkconsent
