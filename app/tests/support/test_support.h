#pragma once
// Shared helpers for the client's tests: bounded waits, the private temporary folder and running
// coroutines to their end.

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QString>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace pmtest {
// Spins the event loop until `done` returns true or `timeoutMs` passes; returns done().
inline bool waitFor(const std::function<bool()> &done, int timeoutMs = 5000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeoutMs) { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); }
    return done();
}
// A fresh temporary folder for this test process (removed at exit).
QString tempDir();

// Runs a task to its end (bounded); true when it ended.
bool run(QCoro::Task<> task, int timeoutMs = 30000);

// Runs a task to its end and hands back its value; a task that does not end fails the test.
template <class T>
std::optional<T> runValue(QCoro::Task<T> task, int timeoutMs = 15000) {
    auto state = std::make_shared<std::pair<bool, std::optional<T>>>();
    auto wrapper = [](QCoro::Task<T> t, std::shared_ptr<std::pair<bool, std::optional<T>>> s) -> QCoro::Task<> {
        s->second = co_await std::move(t);
        s->first = true;
    }(std::move(task), state);
    EXPECT_TRUE(waitFor([&] { return state->first; }, timeoutMs)) << "task did not finish";
    return state->second;
}

// As runValue, for a caller that wants the value itself (a default one when the task did not end).
template <class T>
T runResult(QCoro::Task<T> task, int timeoutMs = 20000) {
    return runValue(std::move(task), timeoutMs).value_or(T{});
}
}  // namespace pmtest
