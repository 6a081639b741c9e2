#include "screen/component/desk_options.h"

#include "foundation/log.h"
#include "foundation/service_registry.h"
#include "model/app_style.h"
#include "model/app_theme.h"
#include "screen/component/windows_panel.h"
#include "screen/shell_support.h"
#include "service/clash_service.h"
#include "translation/clash_translation.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
#include <QWindow>

AppIcon::AppIcon(QWidget *parent) : QWidget(parent) {
    setObjectName("appIcon");
    setFixedSize(2 * (kRadius + kMargin), 2 * (kRadius + kMargin));
    setAttribute(Qt::WA_TransparentForMouseEvents);  // a drag on the icon moves the window too
}

void AppIcon::paintEvent(QPaintEvent *) {
    shell::initShellResources();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF circle(kMargin, kMargin, 2 * kRadius, 2 * kRadius);
    QPainterPath clip;
    clip.addEllipse(circle);
    p.setClipPath(clip);
    QSvgRenderer svg(QStringLiteral(":/assets/images/rocket.svg"));
    svg.render(&p, circle);
}

DeskOptions::DeskOptions(QWidget *parent) : QWidget(parent) {
    setObjectName("deskOptions");
    setAttribute(Qt::WA_StyledBackground, false);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto *icon = new AppIcon(this);
    brand_ = new QLabel(this);
    brand_->setObjectName("brand");
    brand_->setAlignment(Qt::AlignCenter);
    brand_->setAttribute(Qt::WA_TransparentForMouseEvents);
    brand_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    panel_ = new WindowsPanel(this);
    row->addWidget(icon);
    // The panel is wider than the icon; balance them so the brand sits in the true middle.
    row->addSpacing(qMax(0, panel_->sizeHint().width() - icon->width()));
    row->addWidget(brand_, 1);
    row->addWidget(panel_);
    restyle();
    rebuild();
    connect(&Localization::instance(), &Localization::localeChanged, this, &DeskOptions::restyle);
    connect(&ThemeController::instance(), &ThemeController::themeChanged, this, &DeskOptions::restyle);
    if (auto *clash = ServiceRegistry::instance().find<ClashService>())
        connect(clash, &ClashService::coreConfigChanged, this, &DeskOptions::rebuild);
}

QString DeskOptions::brandText() const { return brand_->text(); }

QString DeskOptions::modeLogLine() {
    QString mode = QStringLiteral("Direct");
    if (auto *clash = ServiceRegistry::instance().find<ClashService>()) {
        if (clash->coreConfig() && clash->coreConfig()->mode) mode = *clash->coreConfig()->mode;
    }
    return QStringLiteral("current mode: ") + mode;
}

void DeskOptions::rebuild() { debugLog(modeLogLine()); }

void DeskOptions::restyle() {
    const ThemeData &t = ThemeController::instance().current();
    brand_->setText(tr_("Tessamund"));
    QFont f = t.primaryTitleLarge.font(t.fontFamily);
    f.setPixelSize(18);
    f.setWeight(QFont::DemiBold);
    f.setLetterSpacing(QFont::PercentageSpacing, 104);
    brand_->setFont(f);
    brand_->setStyleSheet(sheets::clearText(t.primaryTitleLarge.color));
}

void DeskOptions::mousePressEvent(QMouseEvent *e) {
    if (!drag_.press(this, e)) QWidget::mousePressEvent(e);
}

void DeskOptions::mouseMoveEvent(QMouseEvent *e) {
    if (!drag_.move(this, e)) QWidget::mouseMoveEvent(e);
}

void DeskOptions::mouseReleaseEvent(QMouseEvent *e) {
    if (!drag_.release(e)) QWidget::mouseReleaseEvent(e);
}

void DeskOptions::mouseDoubleClickEvent(QMouseEvent *e) {
    // Title bars maximise and restore on a double click on every desktop.
    if (e->button() == Qt::LeftButton) panel_->toggleMaximise();
}
