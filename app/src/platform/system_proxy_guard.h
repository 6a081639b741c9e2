#pragma once
// Runs a clean-up (removing the system proxy) when the process is told to end from outside:
// SIGTERM, SIGINT, SIGHUP, or the desktop session ending. Without it a proxy pointing at a dead
// core would cut the whole desktop off.

#include <QObject>

#include <functional>

class QSocketNotifier;

class SystemProxyGuard : public QObject {
    Q_OBJECT
public:
    // `cleanUp` runs once, on the UI thread, synchronously, before the process ends.
    static void install(std::function<void()> cleanUp);
    static SystemProxyGuard *instance();

    // The signal (or 0 for session end) that triggered the clean-up; tests read it.
    int lastReason() const { return reason_; }
    // Runs the clean-up once; for a signal number, then ends the process by that signal.
    void run(int reason);
    // The desktop session is ending (the GUI hears it from the session manager).
    static void sessionEnding() {
        if (instance()) instance()->run(0);
    }

private:
    explicit SystemProxyGuard(std::function<void()> cleanUp);
    std::function<void()> cleanUp_;
    bool done_ = false;
    int reason_ = -1;
    QSocketNotifier *notifier_ = nullptr;
};
