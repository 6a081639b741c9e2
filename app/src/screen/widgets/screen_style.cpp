#include "screen/widgets/screen_style.h"

#include "service/node_order.h"
#include "translation/clash_translation.h"
#include <algorithm>
#include <cmath>

#include "model/app_style.h"
#include "model/app_theme.h"
#include "translation/fixed_texts.h"
#include "ui/navigator.h"

#include <QEnterEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
#include <QToolButton>

// The library is static: its resources register only when asked to.
static void initScreenResources() { Q_INIT_RESOURCE(screens); }

namespace screens {

QColor ink(bool dark, int alpha) { return dark ? QColor(255, 255, 255, alpha) : QColor(0, 0, 0, alpha); }

QColor hairline(bool dark) { return dark ? QColor(255, 255, 255, 28) : QColor(0, 0, 0, 36); }

double contrastRatio(const QColor &a, const QColor &b) {
    const auto luminance = [](const QColor &c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QString css(QRgb rgb) { return QColor::fromRgb(rgb).name(); }

QString asset(const QString &name) {
    static const bool registered = (initScreenResources(), true);
    Q_UNUSED(registered);
    return QStringLiteral(":/screens/") + name;
}

QPixmap svgPixmap(const QString &name, int width, const QColor &tint, qreal dpr) {
    QSvgRenderer renderer(asset(name));
    const QSize def = renderer.defaultSize().isValid() ? renderer.defaultSize() : QSize(1, 1);
    const int height = qMax(1, qRound(width * qreal(def.height()) / def.width()));
    QPixmap pm(QSize(width, height) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p, QRectF(0, 0, width, height));
    if (tint.isValid()) {
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(QRectF(0, 0, width, height), tint);
    }
    return pm;
}

QFont nsscFont(qreal pixelSize, int weight) {
    QFont f(AppTheme::resolvedFamily(QStringLiteral("nssc")));
    f.setPixelSize(qRound(pixelSize));
    f.setWeight(QFont::Weight(weight));
    return f;
}

void applyElevation(QWidget *w, int elevation) {
    auto *shadow = new QGraphicsDropShadowEffect(w);
    shadow->setBlurRadius(elevation * 2.5);
    shadow->setOffset(0, elevation / 2.0);
    shadow->setColor(ink(false, 60));
    w->setGraphicsEffect(shadow);
}

void styleIconButton(QWidget *button) {
    button->setStyleSheet(sheets::iconButton(qMin(button->width(), button->height()) / 2));
}

Card::Card(QWidget *parent, qreal radius) : QWidget(parent), radius_(radius) {
    setAttribute(Qt::WA_StyledBackground, false);
}

void Card::setColor(const QColor &c) {
    color_ = c;
    update();
}

void Card::setClickable(bool on) {
    clickable_ = on;
    setCursor(on ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setFocusPolicy(on ? Qt::StrongFocus : Qt::NoFocus);
}

void Card::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = qMin(radius_, qMin(r.width(), r.height()) / 2);
    QColor fill = color_;
    if (clickable_ && (hover_ || pressed_)) {
        const bool darkFill = fill.lightnessF() < 0.5;
        fill = darkFill ? fill.lighter(pressed_ ? 150 : 125) : fill.darker(pressed_ ? 112 : 105);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(r, radius, radius);
    if (hasFocus()) {
        p.setPen(QPen(ThemeController::instance().current().primary, 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(r.adjusted(1, 1, -1, -1), radius, radius);
    }
}

void Card::enterEvent(QEnterEvent *) {
    hover_ = true;
    update();
}

void Card::leaveEvent(QEvent *) {
    hover_ = false;
    pressed_ = false;
    update();
}

void Card::mousePressEvent(QMouseEvent *e) {
    if (!clickable_ || e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
    pressed_ = true;
    update();
}

void Card::mouseReleaseEvent(QMouseEvent *e) {
    if (!clickable_ || e->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(e);
    const bool was = pressed_;
    pressed_ = false;
    update();
    if (was && rect().contains(e->position().toPoint())) emit clicked();
}

void Card::keyPressEvent(QKeyEvent *e) {
    if (clickable_ && (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space)) {
        emit clicked();
        return;
    }
    QWidget::keyPressEvent(e);
}

LatencyLook latencyLook(int ms) {
    using namespace colors;
    // The core's 504 (timeout) and 503 (error) apart.
    if (ms == kDelayTimeout) return {tr_("Timeout"), QColor::fromRgba(kChosenPeriod)};
    if (ms < 0) return {fixedtext::unknown(), QColor::fromRgba(kWarn)};
    if (ms == 0) return {QString(), QColor::fromRgba(kMuted)};
    const QString text = QString::number(ms) + QStringLiteral("ms");
    if (ms <= 100) return {text, QColor::fromRgba(kGood)};
    if (ms <= 500) return {text, QColor::fromRgba(kLatencyFair)};
    if (ms <= 1000) return {text, QColor::fromRgba(kSelection)};
    return {text, QColor::fromRgba(kChosenPeriod)};
}

BackTitleBar backTitleBar(QWidget *screen, const QString &barName, const QString &backName, const QString &titleName) {
    auto *bar = new QWidget(screen);
    bar->setObjectName(barName);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 8, 16, 8);
    auto *back = new QToolButton(bar);
    back->setObjectName(backName);
    back->setAutoRaise(true);
    back->setCursor(Qt::PointingHandCursor);
    back->setFixedSize(40, 40);
    back->setIconSize(QSize(24, 24));
    QObject::connect(back, &QToolButton::clicked, screen, [screen] {
        if (isTopScreen(screen)) Navigator::instance().pop();
    });
    row->addWidget(back);
    auto *title = new QLabel(bar);
    title->setObjectName(titleName);
    row->addWidget(title, 1);
    return {bar, back, title};
}

}  // namespace screens
