#include "screen/page/controller_access.h"

#include "model/app_style.h"

#include "foundation/announcer.h"
#include "foundation/service_registry.h"
#include "screen/widgets/screen_style.h"
#include "screen/widgets/views_style.h"
#include "service/clash_service.h"
#include "translation/clash_translation.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

ControllerAccessPage::ControllerAccessPage(QWidget *parent) : QWidget(parent) {
    setObjectName("controllerAccessScreen");
    clash_ = ServiceRegistry::instance().find<ClashService>();
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    const auto top = screens::backTitleBar(this, QStringLiteral("controllerTopBar"), QStringLiteral("controllerBack"),
                                           QStringLiteral("controllerTitle"));
    back_ = top.back;
    title_ = top.title;
    outer->addWidget(top.bar);
    const views::ViewsStyle s = views::ViewsStyle::current();
    auto *body = new QVBoxLayout;
    body->setContentsMargins(s.margin * 2, s.margin, s.margin * 2, s.margin);
    body->setSpacing(s.spacing * 2);
    hint_ = new QLabel(this);
    hint_->setWordWrap(true);
    body->addWidget(hint_);
    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(s.spacing);
    grid->setVerticalSpacing(s.spacing);
    addressLabel_ = new QLabel(this);
    address_ = new QLineEdit(clash_ ? clash_->controllerAddress() : QString(), this);
    address_->setObjectName("controllerAddress");
    address_->setReadOnly(true);
    copyAddress_ = new QPushButton(this);
    copyAddress_->setObjectName("controllerCopyAddress");
    connect(copyAddress_, &QPushButton::clicked, this, [this] {
        Announcer::instance().copyText(address_->text());
        Announcer::instance().success(tr_("Copied"));
    });
    secretLabel_ = new QLabel(this);
    secret_ = new QLineEdit(this);
    secret_->setObjectName("controllerSecret");
    secret_->setReadOnly(true);
    secret_->setEchoMode(QLineEdit::Password);
    // The field holds nothing until asked: hidden means not in the widget tree either.
    reveal_ = new QPushButton(this);
    reveal_->setObjectName("controllerReveal");
    reveal_->setCheckable(true);
    connect(reveal_, &QPushButton::toggled, this, [this](bool on) {
        secret_->setText(on && clash_ ? clash_->controllerSecret() : QStringLiteral("••••••••••••••••"));
        secret_->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
        applyTexts();
    });
    secret_->setText(QStringLiteral("••••••••••••••••"));
    copySecret_ = new QPushButton(this);
    copySecret_->setObjectName("controllerCopySecret");
    connect(copySecret_, &QPushButton::clicked, this, [this] {
        if (!clash_) return;
        Announcer::instance().copyText(clash_->controllerSecret());
        Announcer::instance().success(tr_("Copied"));
    });
    grid->addWidget(addressLabel_, 0, 0);
    grid->addWidget(address_, 0, 1);
    grid->addWidget(copyAddress_, 0, 2);
    grid->addWidget(secretLabel_, 1, 0);
    grid->addWidget(secret_, 1, 1);
    grid->addWidget(reveal_, 1, 2);
    grid->addWidget(copySecret_, 1, 3);
    grid->setColumnStretch(1, 1);
    body->addLayout(grid);
    body->addStretch(1);
    outer->addLayout(body, 1);
    connect(&Localization::instance(), &Localization::localeChanged, this, &ControllerAccessPage::applyTexts);
    connect(&ThemeController::instance(), &ThemeController::themeChanged, this, &ControllerAccessPage::applyTheme);
    applyTheme();
}

void ControllerAccessPage::applyTexts() {
    title_->setText(tr_("Core controller"));
    hint_->setText(tr_("Core controller hint"));
    addressLabel_->setText(tr_("Address"));
    secretLabel_->setText(tr_("Secret"));
    reveal_->setText(reveal_->isChecked() ? tr_("Hide secret") : tr_("Show secret"));
    copyAddress_->setText(tr_("Copy"));
    copySecret_->setText(tr_("Copy"));
}

void ControllerAccessPage::applyTheme() {
    const views::ViewsStyle s = views::ViewsStyle::current();
    views::styleTopBar(this, back_, title_, tr_("Core controller"));
    setStyleSheet(s.controlsSheet());
    hint_->setFont(s.body);
    hint_->setStyleSheet(sheets::text(s.mutedText));
    applyTexts();
}
