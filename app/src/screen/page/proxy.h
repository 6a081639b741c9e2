#pragma once

#include <QWidget>

// Placeholder until the screen itself lands; the shell already hosts it by this name.
class Proxy : public QWidget {
    Q_OBJECT
public:
    explicit Proxy(QWidget *parent = nullptr);
};
