#pragma once
// "Start without waiting": runs a task whose result nobody awaits; a failure reaches the log only.

#include "foundation/log.h"

#include <QCoroTask>
#include <QString>

#include <exception>

namespace shell {
template <class T>
void detach(QCoro::Task<T> &&task, const QString &what) {
    auto run = [](QCoro::Task<T> t, QString label) -> QCoro::Task<> {
        try {
            co_await t;
        } catch (const std::exception &e) {
            debugLog(label + " failed: " + QString::fromUtf8(e.what()));
        }
    };
    run(std::move(task), what);
}
}  // namespace shell
