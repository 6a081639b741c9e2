#include "service/dialog_service.h"

#include "foundation/announcer.h"

#include <QCoreApplication>

#include <coroutine>
#include <memory>

QCoro::Task<> DialogService::init() { co_return; }

namespace {
// Waits for the dialog's close. The coroutine resumes from the event loop, never from inside the
// close callback: callers often drop the task, so the coroutine frame dies as soon as it
// finishes, and it must not die while the code that closed the dialog is still running.
struct AfterClosed {
    InputDialogRequest request;
    std::shared_ptr<QString> result;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle) {
        request.onClosed = [handle, out = result](const QString &text) {
            *out = text;
            QMetaObject::invokeMethod(
                qApp, [handle] { handle.resume(); }, Qt::QueuedConnection);
        };
        // Nobody to show it: nothing to wait for.
        return Announcer::instance().inputDialog(std::move(request));
    }
    void await_resume() const noexcept {}
};
}  // namespace

QCoro::Task<QString> DialogService::inputDialog(std::function<void(const QString &)> onText, const QString &title) {
    auto result = std::make_shared<QString>();
    // A named awaiter: GCC 12 mishandles class temporaries inside a co_await expression.
    AfterClosed closed;
    closed.request.title = title;
    closed.request.onText = std::move(onText);
    closed.result = result;
    co_await closed;
    co_return *result;
}
