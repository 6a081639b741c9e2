#pragma once
// The last minute of the traffic tick (one up/down pair a second, in bytes per second), oldest
// first, for the graph on home.

#include <QObject>
#include <QVector>

class TrafficHistory : public QObject {
    Q_OBJECT
public:
    static constexpr int kSeconds = 60;
    explicit TrafficHistory(QObject *parent = nullptr);

    void add(double upBytesPerSec, double downBytesPerSec);
    void clear();
    // Exactly kSeconds values each, zero where nothing was measured yet.
    QVector<double> up() const { return ordered(up_); }
    QVector<double> down() const { return ordered(down_); }
    int samples() const { return count_; }
    // The largest value of either series (0 when all are zero).
    double peak() const;

signals:
    void changed();

private:
    QVector<double> ordered(const QVector<double> &ring) const;
    QVector<double> up_, down_;
    int next_ = 0;
    int count_ = 0;
};
