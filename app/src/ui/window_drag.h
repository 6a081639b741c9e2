#pragma once
// Moving a window without a system title bar. The move starts once the pointer has travelled a
// drag distance with the button held, never at the press: a window manager handed a move after a
// quick click has already ended keeps moving the window until the next click, which it takes.

#include <QPoint>

#include <functional>

class QMouseEvent;
class QWidget;
class QWindow;

class WindowDrag {
public:
    // Each takes the event (true) or leaves it to the widget.
    bool press(QWidget *widget, QMouseEvent *event);
    bool move(QWidget *widget, QMouseEvent *event);
    bool release(QMouseEvent *event);

    // Stands in for the platform's move (which the offscreen platform lacks); empty restores it.
    static void setSystemMoveForTesting(std::function<bool(QWindow *)> move);

private:
    bool armed_ = false;   // a press that may still become a drag
    bool manual_ = false;  // the platform cannot move the window: it follows the pointer here
    QPoint pressAt_;
    QPoint offset_;
};
