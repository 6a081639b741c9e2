#pragma once
// The sign-in screen: e-mail and password, validated together on "登录", then the panel login.
// Links lead on to the password reset and the sign-up.

#include "screen/account/account_screen.h"

class LoginPage : public account::AccountScreen {
    Q_OBJECT
public:
    explicit LoginPage(QWidget *parent = nullptr);
    MyTextField *emailField() const { return email_; }
    MyPasswordTextField *passwordField() const { return password_; }
    MyButtonAgree *submitButton() const { return submit_; }
    void submit();

protected:
    void applyTheme() override;

private:
    MyTextField *email_;
    MyPasswordTextField *password_;
    MyButtonAgree *submit_;
    QPushButton *forgot_;
    QPushButton *signup_;
};
