#pragma once
// The last 60 s of upload and download as two lines over a light grid, with the peak written in
// the corner; redrawn on each traffic tick.

#include <QPointer>
#include <QWidget>

class TrafficHistory;

class TrafficGraph : public QWidget {
    Q_OBJECT
public:
    explicit TrafficGraph(TrafficHistory *history, QWidget *parent = nullptr);
    QSize sizeHint() const override;
    // The top of the scale: the peak rounded up to a 1-2-5 step (bytes per second).
    static double scaleTop(double peak);

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QPointer<TrafficHistory> history_;
};
