#include "foundation/log.h"

#include <QDebug>

namespace {
std::function<void(const QString &)> &sinkSlot() {
    static std::function<void(const QString &)> sink;
    return sink;
}
}  // namespace

void debugLog(const QString &line) {
    qDebug().noquote() << line;
    if (auto &sink = sinkSlot()) sink(line);
}

void setDebugLogSink(std::function<void(const QString &)> sink) { sinkSlot() = std::move(sink); }
