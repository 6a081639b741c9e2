#pragma once

#include <QWidget>

// Placeholder until the screen itself lands; the shell already hosts it by this name.
class Setting : public QWidget {
    Q_OBJECT
public:
    explicit Setting(QWidget *parent = nullptr);
};
