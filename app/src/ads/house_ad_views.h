#pragma once
// How house ads look: the banner and the full-window ad, painted from their creative.

#include <QPointer>
#include <QWidget>

class HouseBannerAd;
class HouseFullScreenAd;

// The 320 x 50 banner.
class HouseBannerView : public QWidget {
    Q_OBJECT
public:
    HouseBannerView(HouseBannerAd *ad, QWidget *parent);

protected:
    void paintEvent(QPaintEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void showEvent(QShowEvent *) override;

private:
    QPointer<HouseBannerAd> ad_;
};

// The full-window interstitial or rewarded ad over the main window.
class HouseFullScreenView : public QWidget {
    Q_OBJECT
public:
    HouseFullScreenView(HouseFullScreenAd *ad, QWidget *host);
    QString countdownText() const;
    int secondsLeft() const { return secondsLeft_; }

protected:
    void paintEvent(QPaintEvent *) override;
    void keyPressEvent(QKeyEvent *) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void tick();
    QPointer<HouseFullScreenAd> ad_;
    class QLabel *countdown_ = nullptr;
    int secondsLeft_ = 0;
};
