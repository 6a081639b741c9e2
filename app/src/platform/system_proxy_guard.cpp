#include "platform/system_proxy_guard.h"

#include "foundation/log.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>

#if defined(Q_OS_WIN)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {
SystemProxyGuard *g_guard = nullptr;
#if !defined(Q_OS_WIN)
int g_pipe[2] = {-1, -1};

void onSignal(int sig) {
    // Only async-signal-safe work here: the event loop picks the signal number up.
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
}
#else
BOOL WINAPI onConsoleEvent(DWORD type) {
    if (!g_guard) return FALSE;
    // Console events arrive on their own thread; the clean-up runs on the UI thread.
    QMetaObject::invokeMethod(
        g_guard, [] { g_guard->run(0); }, Qt::BlockingQueuedConnection);
    (void)type;
    return FALSE;
}
#endif
}  // namespace

SystemProxyGuard *SystemProxyGuard::instance() { return g_guard; }

void SystemProxyGuard::install(std::function<void()> cleanUp) {
    if (g_guard) {
        g_guard->cleanUp_ = std::move(cleanUp);
        return;
    }
    g_guard = new SystemProxyGuard(std::move(cleanUp));
}

SystemProxyGuard::SystemProxyGuard(std::function<void()> cleanUp)
    : QObject(QCoreApplication::instance()), cleanUp_(std::move(cleanUp)) {
#if !defined(Q_OS_WIN)
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_pipe) == 0) {
        ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
        notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, [this] {
            unsigned char b = 0;
            if (::read(g_pipe[0], &b, 1) == 1) run(b);
        });
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
    }
#else
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#endif
}

void SystemProxyGuard::run(int reason) {
    reason_ = reason;
    if (!done_) {
        done_ = true;
        debugLog(QStringLiteral("brenvik: ending on signal %1, removing the system proxy").arg(reason));
        if (cleanUp_) cleanUp_();
    }
    if (reason == 0) return;  // session end: the session manager ends the process itself
#if !defined(Q_OS_WIN)
    // End the way the signal would have, so the parent sees the real cause.
    std::fflush(nullptr);
    signal(reason, SIG_DFL);
    raise(reason);
#endif
}
