#pragma once
// The program's single window: frameless, its content the navigator's screen stack. With
// prevent-close on, the close button only hides it (the program lives on in the tray).

#include "ui/window_drag.h"

#include <QWidget>

class MainWindow : public QWidget {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // The window of this run, or null before it exists.
    static MainWindow *current();

    void setPreventClose(bool on) { preventClose_ = on; }
    bool preventClose() const { return preventClose_; }

signals:
    // A close request that prevent-close turned into hiding the window.
    void closeRequested();

protected:
    void closeEvent(QCloseEvent *event) override;
    // Without a system title bar, a drag from any spot no child takes moves the window.
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    bool preventClose_ = false;
    WindowDrag drag_;
};
