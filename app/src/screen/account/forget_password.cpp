#include "screen/account/forget_password.h"

#include "service/v2board_service.h"
#include "translation/clash_translation.h"
#include "translation/fixed_texts.h"

#include <QLineEdit>
#include <QVBoxLayout>

ForgetPassword::ForgetPassword(QWidget *parent) : AccountScreen(parent) {
    setObjectName("ForgetPassword");
    addHeader(tr_("ForgetPassword"));
    email_ = addEmailField(QStringLiteral("resetEmail"), fixedtext::enterValidEmail());
    addFixedSpacer(10);
    code_ = makeCodeField(QStringLiteral("resetCode"));
    send_ = new account::SendCodeButton(fixedtext::send(), this);
    send_->setObjectName("resetSend");
    addCodeRow(code_, send_);
    form().add(code_);
    addFixedSpacer(10);
    password_ =
        new MyPasswordTextField(fixedtext::atLeastEight(), true, {}, [](const QString &text) -> std::optional<QString> {
            if (text.size() >= 8) return std::nullopt;
            return fixedtext::atLeastEight();
        });
    password_->edit()->setObjectName("resetPassword");
    column()->addWidget(password_);
    form().add(password_);
    addFixedSpacer(30);
    submit_ = new MyButtonAgree(fixedtext::resetPassword(), [this] { submit(); });
    submit_->setObjectName("resetSubmit");
    column()->addWidget(submit_);
    column()->addStretch(1);
    connect(send_, &QPushButton::clicked, this, [this] { send_->send(panel(), email_->text()); });
    connect(password_->edit(), &QLineEdit::returnPressed, this, &ForgetPassword::submit);
    applyTheme();
}

void ForgetPassword::submit() {
    if (submit_->isBusy()) return;  // one reset at a time
    if (!form().validate()) return;
    V2boardService *v2 = panel();
    if (!v2) return;
    submit_->busyWhile(v2->forgetPassword(email_->text(), password_->text(), code_->text()));
}
