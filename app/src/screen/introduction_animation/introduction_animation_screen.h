#pragma once
// The signed-out place. The onboarding animation comes with its own screen; until then a calm
// welcome with the brand and the way to the login screen.

#include <QWidget>

class QLabel;
class QPushButton;

class IntroductionAnimationScreen : public QWidget {
    Q_OBJECT
public:
    explicit IntroductionAnimationScreen(QWidget *parent = nullptr);
    QPushButton *loginButton() const { return login_; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    void restyle();
    QLabel *brand_;
    QLabel *tagline_;
    QPushButton *login_;
};
