#include "screen/account/signup.h"

#include "model/app_theme.h"
#include "service/v2board_service.h"
#include "translation/clash_translation.h"
#include "translation/fixed_texts.h"

#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

Signup::Signup(QWidget *parent) : AccountScreen(parent) {
    setObjectName("Signup");
    addHeader(tr_("SignUp"));
    description_ = new QLabel(this);
    description_->setObjectName("signupDescription");
    description_->setWordWrap(true);
    description_->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    column()->addWidget(description_);
    retry_ = new QPushButton(tr_("Try again"), this);
    retry_->setObjectName("signupRetry");
    retry_->setCursor(Qt::PointingHandCursor);
    retry_->setAutoDefault(false);
    retry_->hide();
    column()->addWidget(retry_, 0, Qt::AlignLeading);
    addFixedSpacer(8);
    connect(retry_, &QPushButton::clicked, this, &Signup::fetchConfig);

    email_ = addEmailField(QStringLiteral("signupEmail"), fixedtext::enterValidEmail());
    addFixedSpacer(10);
    code_ = makeCodeField(QStringLiteral("signupCode"));
    send_ = new account::SendCodeButton(tr_("Send"), this);
    send_->setObjectName("signupSend");
    codeRow_ = addCodeRow(code_, send_);
    form().add(code_);
    addFixedSpacer(10);
    const QString passwordRule = tr_("The password length must be no less than 8.");
    password_ =
        new MyPasswordTextField(passwordRule, true, {}, [passwordRule](const QString &text) -> std::optional<QString> {
            if (text.size() >= 8) return std::nullopt;  // UTF-16 code units, blanks included
            return passwordRule;
        });
    password_->edit()->setObjectName("signupPassword");
    column()->addWidget(password_);
    form().add(password_);
    addFixedSpacer(10);
    submit_ = new MyButtonAgree(tr_("SignUp"), [this] { submit(); });
    submit_->setObjectName("signupSubmit");
    column()->addWidget(submit_);
    column()->addStretch(1);

    connect(send_, &QPushButton::clicked, this, [this] { send_->send(panel(), email_->text()); });
    connect(password_->edit(), &QLineEdit::returnPressed, this, &Signup::submit);
    if (V2boardService *v2 = panel()) connect(v2, &V2boardService::guestCommConfigChanged, this, &Signup::applyConfig);
    applyConfig();
    if (!panel() || !panel()->guestCommConfig().isEmailVerify.isSet()) fetchConfig();
    applyTheme();
}

bool Signup::showsCodeRow() const { return !codeRow_->isHidden(); }

void Signup::applyConfig() {
    V2boardService *v2 = panel();
    const GuestCommConfigEntity config = v2 ? v2->guestCommConfig() : GuestCommConfigEntity();
    const qint64 *verify = config.isEmailVerify.ifSet();
    const QString *about = config.appDescription.ifSet();
    // Without the settings the screen cannot know whether a code is needed: no guessing, no sending.
    const bool known = verify != nullptr;
    if (known) description_->setText(about ? *about : QString());
    else if (fetching_) description_->setText(tr_("Loading") + QStringLiteral("…"));
    else description_->setText(tr_("The sign-up settings could not be loaded."));
    description_->setVisible(!description_->text().isEmpty());
    retry_->setVisible(!known && !fetching_);
    codeRow_->setVisible(known && *verify == 1);
    submit_->setEnabled(known && !submit_->isBusy());
}

void Signup::fetchConfig() {
    V2boardService *v2 = panel();
    if (!v2 || fetching_) return;
    fetching_ = true;
    applyConfig();
    QCoro::connect(v2->getGuestCommConfig(), this, [this] {
        fetching_ = false;
        applyConfig();
    });
}

void Signup::submit() {
    if (submit_->isBusy() || !submit_->isEnabled()) return;
    if (!form().validate()) return;
    V2boardService *v2 = panel();
    if (!v2) return;
    const QString code = showsCodeRow() ? code_->text() : QString();
    submit_->busyWhile(v2->sigUp(email_->text(), password_->text(), code));
}
