#pragma once
// A modal layer over the main window: a dimmed backdrop with one centred card. It covers the whole
// window, so nothing underneath takes clicks while it is open. Without a window to cover it is an
// application-modal top-level window of its own.

#include <QPointer>
#include <QWidget>

class ModalBarrier : public QWidget {
    Q_OBJECT
public:
    // `host` may be null. `dismissible`: a tap outside the card or Escape closes the barrier.
    ModalBarrier(QWidget *host, QWidget *card, bool dismissible);

    QWidget *card() const { return card_; }
    void open();
    // Hides and deletes the barrier; emits closed() once.
    void finish();

signals:
    void barrierTapped();
    void closed();

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *) override;

private:
    void layoutCard();
    QPointer<QWidget> host_;
    QWidget *card_;
    bool dismissible_;
    bool finished_ = false;
};

// The window modal layers and the overlay draw over: the main window when there is one, else the
// active window (may be null).
QWidget *modalHost();
