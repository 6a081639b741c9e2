#include "screen/page/user_center.h"

#include "foundation/service_registry.h"
#include "model/app_theme.h"
#include "screen/page/proxy.h"
#include "screen/page/setting.h"
#include "screen/screen_frame.h"
#include "screen/shell_card.h"
#include "service/v2board_service.h"
#include "translation/clash_translation.h"

#include <QLabel>
#include <QVBoxLayout>

UserCenter::UserCenter(QWidget *parent) : QWidget(parent) {
    setObjectName("UserCenter");
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(24, 12, 24, 12);
    col->setSpacing(12);
    heading_ = new QLabel(this);
    heading_->setObjectName("sectionTitle");
    col->addWidget(heading_);
    auto *account = new ShellCard(this);
    auto *accountCol = new QVBoxLayout(account);
    accountCol->setContentsMargins(20, 16, 20, 16);
    email_ = new QLabel(account);
    email_->setObjectName("email");
    email_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    accountCol->addWidget(email_);
    col->addWidget(account);
    proxy_ = new ShellTile("Proxy", "Choose Localhost", this);
    proxy_->setObjectName("proxyTile");
    setting_ = new ShellTile("Setting", {}, this);
    setting_->setObjectName("settingTile");
    col->addWidget(proxy_);
    col->addWidget(setting_);
    col->addStretch(1);
    connect(setting_, &QAbstractButton::clicked, this, &UserCenter::openSetting);
    connect(proxy_, &QAbstractButton::clicked, this, &UserCenter::openProxy);
    if (auto *v2 = ServiceRegistry::instance().find<V2boardService>())
        connect(v2, &V2boardService::emailChanged, this, &UserCenter::restyle);
    connect(&Localization::instance(), &Localization::localeChanged, this, &UserCenter::restyle);
    connect(&ThemeController::instance(), &ThemeController::themeChanged, this, &UserCenter::restyle);
    restyle();
}

void UserCenter::restyle() {
    const ThemeData &t = ThemeController::instance().current();
    heading_->setText(tr_("ACCOUNT"));
    QFont h = t.primaryBodySmall.font(t.fontFamily);
    h.setWeight(QFont::DemiBold);
    h.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    heading_->setFont(h);
    heading_->setStyleSheet(QStringLiteral("color:%1;padding-left:4px;").arg(t.primaryBodySmall.color.name(QColor::HexArgb)));
    auto *v2 = ServiceRegistry::instance().find<V2boardService>();
    email_->setText(v2 ? v2->email() : QString());
    QFont f = t.primaryTitleLarge.font(t.fontFamily);
    f.setPixelSize(16);
    f.setWeight(QFont::DemiBold);
    email_->setFont(f);
    email_->setStyleSheet(QStringLiteral("color:%1;").arg(t.primaryTitleLarge.color.name()));
}

void UserCenter::openSetting() { ScreenFrame::push(new Setting); }
void UserCenter::openProxy() { ScreenFrame::push(new Proxy); }
