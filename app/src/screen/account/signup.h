#pragma once
// The sign-up screen: e-mail, the e-mail code when the panel demands one, and a password of at
// least 8 characters. The panel's guest settings decide the code row; until they have arrived the
// screen fetches them, says so, and redraws when they come.

#include "screen/account/account_screen.h"

class QLabel;

class Signup : public account::AccountScreen {
    Q_OBJECT
public:
    explicit Signup(QWidget *parent = nullptr);
    MyTextField *emailField() const { return email_; }
    MyTextField *codeField() const { return code_; }
    MyPasswordTextField *passwordField() const { return password_; }
    MyButtonAgree *submitButton() const { return submit_; }
    account::SendCodeButton *sendButton() const { return send_; }
    QLabel *description() const { return description_; }
    // Whether the code row is part of the form now.
    bool showsCodeRow() const;
    void submit();

private:
    void applyConfig();
    void fetchConfig();
    MyTextField *email_;
    MyTextField *code_;
    MyPasswordTextField *password_;
    MyButtonAgree *submit_;
    account::SendCodeButton *send_;
    QWidget *codeRow_;
    QLabel *description_;
    QPushButton *retry_;
    bool fetching_ = false;
};
