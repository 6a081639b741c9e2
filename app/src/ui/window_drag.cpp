#include "ui/window_drag.h"

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

namespace {
std::function<bool(QWindow *)> &systemMove() {
    static std::function<bool(QWindow *)> move;
    return move;
}
}  // namespace

void WindowDrag::setSystemMoveForTesting(std::function<bool(QWindow *)> move) { systemMove() = std::move(move); }

bool WindowDrag::press(QWidget *widget, QMouseEvent *event) {
    if (event->button() != Qt::LeftButton || !widget) return false;
    armed_ = true;
    manual_ = false;
    pressAt_ = event->globalPosition().toPoint();
    offset_ = pressAt_ - widget->window()->frameGeometry().topLeft();
    event->accept();
    return true;
}

bool WindowDrag::move(QWidget *widget, QMouseEvent *event) {
    if (!(event->buttons() & Qt::LeftButton) || !widget) {
        armed_ = manual_ = false;
        return false;
    }
    QWidget *window = widget->window();
    if (manual_) {
        window->move(event->globalPosition().toPoint() - offset_);
        event->accept();
        return true;
    }
    if (!armed_) return false;
    if ((event->globalPosition().toPoint() - pressAt_).manhattanLength() < QApplication::startDragDistance()) {
        event->accept();
        return true;
    }
    armed_ = false;
    QWindow *handle = window->windowHandle();
    const bool moved = handle && (systemMove() ? systemMove()(handle) : handle->startSystemMove());
    if (!moved) {
        manual_ = true;
        window->move(event->globalPosition().toPoint() - offset_);
    }
    event->accept();
    return true;
}

bool WindowDrag::release(QMouseEvent *event) {
    const bool mine = armed_ || manual_;
    armed_ = manual_ = false;
    if (mine) event->accept();
    return mine;
}
