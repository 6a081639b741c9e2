#pragma once
// A full-window screen pushed over the main view keeps the custom title bar (the only way to
// move, minimise or hide the frameless window); Escape goes back.

#include <QWidget>

class ScreenFrame : public QWidget {
    Q_OBJECT
public:
    explicit ScreenFrame(QWidget *screen, QWidget *parent = nullptr);
    QWidget *screen() const { return screen_; }
    // Pushes `screen` framed onto the navigator.
    static ScreenFrame *push(QWidget *screen);

protected:
    void paintEvent(QPaintEvent *) override;
    void keyPressEvent(QKeyEvent *e) override;

private:
    QWidget *screen_;
};
