#include "ui/main_window.h"

#include "ui/navigator.h"

#include <QCloseEvent>
#include <QMouseEvent>
#include <QWindow>
#include <QPointer>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {
QPointer<MainWindow> g_current;
}

MainWindow::MainWindow(QWidget *parent) : QWidget(parent) {
    g_current = this;
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(Navigator::instance().host());
}

MainWindow::~MainWindow() {
    // The navigator's host is our child and dies with us; the navigator re-creates one on demand.
    if (g_current == this) g_current = nullptr;
}

MainWindow *MainWindow::current() { return g_current; }

void MainWindow::closeEvent(QCloseEvent *event) {
    if (!preventClose_) {
        QWidget::closeEvent(event);
        return;
    }
    event->ignore();
    hide();
    emit closeRequested();
}

void MainWindow::mousePressEvent(QMouseEvent *event) {
    if (!drag_.press(this, event)) QWidget::mousePressEvent(event);
}

void MainWindow::mouseMoveEvent(QMouseEvent *event) {
    if (!drag_.move(this, event)) QWidget::mouseMoveEvent(event);
}

void MainWindow::mouseReleaseEvent(QMouseEvent *event) {
    if (!drag_.release(event)) QWidget::mouseReleaseEvent(event);
}
