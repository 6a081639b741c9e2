#pragma once
// Live download and upload rates of the core, in KB/s with one decimal.

#include <QWidget>

class QLabel;

class SpeedItem : public QWidget {
    Q_OBJECT
public:
    // `labelKey` is "Download" or "Upload".
    explicit SpeedItem(const QString &labelKey, QWidget *parent = nullptr);
    void setRate(double kbPerSecond);
    QString labelText() const;
    QString rateText() const;
    QSize sizeHint() const override { return QWidget::sizeHint().expandedTo({150, 50}); }

private:
    void restyle();
    QString key_;
    QLabel *label_;
    QLabel *rate_;
    QLabel *unit_;
};

class SpeedWidget : public QWidget {
    Q_OBJECT
public:
    explicit SpeedWidget(QWidget *parent = nullptr);
    // "12.5": one decimal, never another unit; idle shows "0.0".
    static QString formatRate(double kbPerSecond);
    SpeedItem *downloadItem() const { return download_; }
    SpeedItem *uploadItem() const { return upload_; }

private:
    SpeedItem *download_;
    SpeedItem *upload_;
};
