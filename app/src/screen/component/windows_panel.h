#pragma once
// The minimise, maximise/restore and close buttons at the right of the title bar.

#include <QAbstractButton>
#include <QWidget>

class WindowButton : public QAbstractButton {
    Q_OBJECT
public:
    enum Glyph { Minimise, Maximise, Close };
    WindowButton(Glyph glyph, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {40, 32}; }

protected:
    void paintEvent(QPaintEvent *) override;
    void enterEvent(QEnterEvent *) override { update(); }
    void leaveEvent(QEvent *) override { update(); }

private:
    Glyph glyph_;
};

class WindowsPanel : public QWidget {
    Q_OBJECT
public:
    explicit WindowsPanel(QWidget *parent = nullptr);
    WindowButton *minimiseButton() const { return min_; }
    WindowButton *maximiseButton() const { return max_; }
    WindowButton *closeButton() const { return close_; }

    void minimise();
    void toggleMaximise();
    // Hides the window (the program lives on in the tray); never quits.
    void hideWindow();

private:
    WindowButton *min_;
    WindowButton *max_;
    WindowButton *close_;
};
