#pragma once
// The password-reset screen: e-mail, the code mailed by the panel and a new password of at least
// 8 characters, all checked together on "重置密码".

#include "screen/account/account_screen.h"

class ForgetPassword : public account::AccountScreen {
    Q_OBJECT
public:
    explicit ForgetPassword(QWidget *parent = nullptr);
    MyTextField *emailField() const { return email_; }
    MyTextField *codeField() const { return code_; }
    MyPasswordTextField *passwordField() const { return password_; }
    MyButtonAgree *submitButton() const { return submit_; }
    account::SendCodeButton *sendButton() const { return send_; }
    void submit();

private:
    MyTextField *email_;
    MyTextField *code_;
    MyPasswordTextField *password_;
    MyButtonAgree *submit_;
    account::SendCodeButton *send_;
};
