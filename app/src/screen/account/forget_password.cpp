#include "screen/account/forget_password.h"

#include "service/v2board_service.h"
#include "translation/clash_translation.h"

#include <QLineEdit>
#include <QVBoxLayout>

ForgetPassword::ForgetPassword(QWidget *parent) : AccountScreen(parent) {
    setObjectName("ForgetPassword");
    addHeader(tr_("ForgetPassword"));
    email_ = addEmailField(QStringLiteral("resetEmail"), QStringLiteral("请输入有效的Email"));
    addFixedSpacer(10);
    code_ = makeCodeField(QStringLiteral("resetCode"));
    send_ = new account::SendCodeButton(QStringLiteral("发送"), this);
    send_->setObjectName("resetSend");
    addCodeRow(code_, send_);
    form().add(code_);
    addFixedSpacer(10);
    password_ = new MyPasswordTextField(QStringLiteral("长度不小于8"), true, {}, [](const QString &text) -> std::optional<QString> {
        if (text.size() >= 8) return std::nullopt;
        return QStringLiteral("长度不小于8");
    });
    password_->edit()->setObjectName("resetPassword");
    column()->addWidget(password_);
    form().add(password_);
    addFixedSpacer(30);
    submit_ = new MyButtonAgree(QStringLiteral("重置密码"), [this] { submit(); });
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
