#pragma once
// Starting a task nobody awaits: its frame lives until it ends, and a failure reaches the log
// instead of vanishing.

#include "foundation/log.h"

#include <QCoroTask>
#include <QString>

#include <exception>

template <class T>
void startDetached(QCoro::Task<T> &&task, const QString &what) {
    auto run = [](QCoro::Task<T> t, QString label) -> QCoro::Task<> {
        try {
            co_await t;
        } catch (const std::exception &e) { debugLog(label + " failed: " + QString::fromUtf8(e.what())); }
    };
    run(std::move(task), what);
}
