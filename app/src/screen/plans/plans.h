#pragma once
// The second tab. For now: the panel's plans as cards with their monthly price; buying comes with
// the plans screens themselves.

#include <QWidget>

class QVBoxLayout;

class Plans : public QWidget {
    Q_OBJECT
public:
    explicit Plans(QWidget *parent = nullptr);
    // Names shown, in order.
    QStringList shownPlans() const { return shown_; }

private:
    void rebuild();
    QVBoxLayout *list_;
    QStringList shown_;
};
