#include "service/traffic_history.h"

#include <algorithm>

TrafficHistory::TrafficHistory(QObject *parent) : QObject(parent), up_(kSeconds, 0.0), down_(kSeconds, 0.0) {}

void TrafficHistory::add(double upBytesPerSec, double downBytesPerSec) {
    up_[next_] = qMax(0.0, upBytesPerSec);
    down_[next_] = qMax(0.0, downBytesPerSec);
    next_ = (next_ + 1) % kSeconds;
    count_ = qMin(count_ + 1, kSeconds);
    emit changed();
}

void TrafficHistory::clear() {
    up_.fill(0);
    down_.fill(0);
    next_ = count_ = 0;
    emit changed();
}

QVector<double> TrafficHistory::ordered(const QVector<double> &ring) const {
    QVector<double> out;
    out.reserve(kSeconds);
    for (int i = 0; i < kSeconds; ++i) out << ring[(next_ + i) % kSeconds];
    return out;
}

double TrafficHistory::peak() const {
    return qMax(*std::max_element(up_.begin(), up_.end()), *std::max_element(down_.begin(), down_.end()));
}
