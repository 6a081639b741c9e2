#include "screen/introduction_animation/introduction_animation_screen.h"

#include "model/app_theme.h"
#include "screen/shell_support.h"
#include "translation/clash_translation.h"
#include "ui/navigator.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSvgRenderer>
#include <QVBoxLayout>

IntroductionAnimationScreen::IntroductionAnimationScreen(QWidget *parent) : QWidget(parent) {
    setObjectName("IntroductionAnimationScreen");
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(48, 0, 48, 64);
    col->setSpacing(14);
    col->addStretch(3);
    col->addSpacing(150);  // the rocket is painted here
    brand_ = new QLabel(this);
    brand_->setAlignment(Qt::AlignCenter);
    tagline_ = new QLabel(this);
    tagline_->setAlignment(Qt::AlignCenter);
    tagline_->setWordWrap(true);
    col->addWidget(brand_);
    col->addWidget(tagline_);
    col->addSpacing(24);
    login_ = new QPushButton(this);
    login_->setObjectName("login");
    login_->setCursor(Qt::PointingHandCursor);
    login_->setMinimumHeight(48);
    login_->setMinimumWidth(220);
    col->addWidget(login_, 0, Qt::AlignHCenter);
    col->addStretch(4);
    connect(login_, &QPushButton::clicked, this, [] { Navigator::instance().pushNamed("LoginPage"); });
    connect(&Localization::instance(), &Localization::localeChanged, this, &IntroductionAnimationScreen::restyle);
    connect(&ThemeController::instance(), &ThemeController::themeChanged, this, &IntroductionAnimationScreen::restyle);
    restyle();
}

void IntroductionAnimationScreen::restyle() {
    const ThemeData &t = ThemeController::instance().current();
    brand_->setText(tr_("Tessamund"));
    QFont b = t.primaryDisplaySmall.font(t.fontFamily);
    b.setPixelSize(34);
    brand_->setFont(b);
    brand_->setStyleSheet(QStringLiteral("color:%1;").arg(t.primaryDisplaySmall.color.name()));
    const bool zh = Localization::instance().languageCode() == QLatin1String("zh");
    tagline_->setText(zh ? QStringLiteral("一键连接，全球节点，随时切换") : QStringLiteral("One tap to connect. Nodes worldwide, switch any time."));
    tagline_->setFont(t.primaryBodyMedium.font(t.fontFamily));
    tagline_->setStyleSheet(QStringLiteral("color:%1;").arg(t.primaryBodyMedium.color.name(QColor::HexArgb)));
    login_->setText(tr_("Login"));
    QFont lf = t.primaryTitleLarge.font(t.fontFamily);
    lf.setPixelSize(16);
    lf.setWeight(QFont::DemiBold);
    login_->setFont(lf);
    const QString primary = t.primary.name();
    login_->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:white;border:none;border-radius:24px;padding:0 32px;}"
                                         "QPushButton:hover{background:%2;}QPushButton:pressed{background:%3;}"
                                         "QPushButton:focus{border:2px solid %4;}")
                              .arg(primary, t.primary.lighter(112).name(), t.primary.darker(115).name(),
                                   QString::fromLatin1(t.dark ? "#E3F2FD" : "#0D47A1")));
    update();
}

void IntroductionAnimationScreen::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ThemeData &t = ThemeController::instance().current();
    const int size = 132;
    const QPointF centre(width() / 2.0, brand_->geometry().top() - 24 - size / 2.0);
    // A soft halo behind the rocket.
    QRadialGradient halo(centre, size * 1.1);
    QColor c = t.primary;
    c.setAlphaF(t.dark ? 0.28 : 0.16);
    halo.setColorAt(0, c);
    c.setAlphaF(0);
    halo.setColorAt(1, c);
    p.setPen(Qt::NoPen);
    p.setBrush(halo);
    p.drawEllipse(centre, size * 1.1, size * 1.1);
    shell::initShellResources();
    QSvgRenderer svg(QStringLiteral(":/assets/images/rocket.svg"));
    svg.render(&p, QRectF(centre.x() - size / 2.0, centre.y() - size / 2.0, size, size));
}
