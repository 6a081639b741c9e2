#pragma once
// The custom title bar: round app icon, the brand name in the middle, the window buttons; a drag
// anywhere on it moves the window.

#include "ui/window_drag.h"

#include <QWidget>

class QLabel;
class WindowsPanel;

class AppIcon : public QWidget {
    Q_OBJECT
public:
    explicit AppIcon(QWidget *parent = nullptr);
    static constexpr int kRadius = 20;
    static constexpr int kMargin = 12;

protected:
    void paintEvent(QPaintEvent *) override;
};

class DeskOptions : public QWidget {
    Q_OBJECT
public:
    explicit DeskOptions(QWidget *parent = nullptr);
    QString brandText() const;
    WindowsPanel *windowsPanel() const { return panel_; }
    // The line the bar writes at each rebuild ("current mode: rule").
    static QString modeLogLine();

protected:
    void mousePressEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void mouseDoubleClickEvent(QMouseEvent *e) override;

private:
    void rebuild();
    void restyle();
    QLabel *brand_;
    WindowsPanel *panel_;
    WindowDrag drag_;
};
