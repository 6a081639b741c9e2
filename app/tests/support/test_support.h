#pragma once
// Shared helpers for the client's tests.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>

#include <functional>

namespace pmtest {
// Spins the event loop until `done` returns true or `timeoutMs` passes; returns done().
inline bool waitFor(const std::function<bool()> &done, int timeoutMs = 5000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}
// A fresh temporary folder for this test process (removed at exit).
QString tempDir();
// Makes every request for a screen nothing registered fail the running test (the default).
void failOnMissingScreen();
}  // namespace pmtest
