#pragma once
// What the navigator shows for a screen name it cannot build: says so plainly and offers the way
// back, instead of an empty page the user cannot leave.

#include <QString>
#include <QWidget>

class QPushButton;

class UnavailableScreen : public QWidget {
    Q_OBJECT
public:
    explicit UnavailableScreen(const QString &name, QWidget *parent = nullptr);
    QString name() const { return name_; }
    QPushButton *backButton() const { return back_; }

private:
    QString name_;
    QPushButton *back_;
};
