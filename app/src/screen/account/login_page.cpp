#include "screen/account/login_page.h"

#include "model/app_theme.h"
#include "service/v2board_service.h"
#include "translation/clash_translation.h"
#include "translation/fixed_texts.h"
#include "ui/navigator.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QVBoxLayout>

LoginPage::LoginPage(QWidget *parent) : AccountScreen(parent) {
    setObjectName("LoginPage");
    addHeader(tr_("Login"));
    email_ = addEmailField(QStringLiteral("loginEmail"), QStringLiteral("Please enter a valid email address"));
    addWindowSpacer(0.03);
    password_ = new MyPasswordTextField(tr_("Password"), true, {}, [](const QString &text) -> std::optional<QString> {
        if (!text.isEmpty()) return std::nullopt;
        return fixedtext::fillThisField();
    });
    password_->edit()->setObjectName("loginPassword");
    column()->addWidget(password_);
    form().add(password_);
    addWindowSpacer(0.03);
    submit_ = new MyButtonAgree(fixedtext::login(), [this] { submit(); });
    submit_->setObjectName("loginSubmit");
    column()->addWidget(submit_);
    addFixedSpacer(30);
    auto *links = new QHBoxLayout;
    forgot_ = new QPushButton(fixedtext::forgotPassword(), this);
    forgot_->setObjectName("loginForgot");
    signup_ = new QPushButton(fixedtext::signUpNow(), this);
    signup_->setObjectName("loginToSignup");
    for (QPushButton *b : {forgot_, signup_}) {
        b->setCursor(Qt::PointingHandCursor);
        b->setAutoDefault(false);
    }
    links->addStretch(1);
    links->addWidget(forgot_);
    links->addStretch(1);
    links->addWidget(signup_);
    links->addStretch(1);
    column()->addLayout(links);
    column()->addStretch(1);
    connect(forgot_, &QPushButton::clicked, this,
            [] { Navigator::instance().pushNamed(QStringLiteral("ForgetPassword")); });
    connect(signup_, &QPushButton::clicked, this, [] { Navigator::instance().pushNamed(QStringLiteral("Signup")); });
    connect(email_->edit(), &QLineEdit::returnPressed, this, [this] { password_->edit()->setFocus(); });
    connect(password_->edit(), &QLineEdit::returnPressed, this, &LoginPage::submit);
    // After a reset the service brings this screen back: the address stays, the old password goes.
    if (V2boardService *v2 = panel()) {
        // The address of the last sign-in is filled in; the password is what is left to type.
        if (!v2->email().isEmpty()) {
            email_->setText(v2->email());
            setInitialFocus(password_->edit());
        }
        connect(v2, &V2boardService::passwordResetDone, this, [this](const QString &email) {
            email_->setText(email);
            password_->setText(QString());
            password_->edit()->setFocus();
        });
    }
    applyTheme();
}

void LoginPage::submit() {
    if (submit_->isBusy()) return;  // one sign-in at a time
    if (!form().validate()) return;
    V2boardService *v2 = panel();
    if (!v2) return;
    submit_->busyWhile(v2->login(email_->text(), password_->text()));
}

void LoginPage::applyTheme() {
    AccountScreen::applyTheme();
    const QFont f = account::largeTitleFont();
    forgot_->setFont(f);
    signup_->setFont(f);
}
