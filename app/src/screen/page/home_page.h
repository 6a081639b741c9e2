#pragma once

#include <QWidget>

// Placeholder until the screen itself lands; the shell already hosts it by this name.
class HomePage : public QWidget {
    Q_OBJECT
public:
    explicit HomePage(QWidget *parent = nullptr);
};
