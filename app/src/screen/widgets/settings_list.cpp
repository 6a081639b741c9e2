#include "screen/widgets/settings_list.h"

#include "model/app_style.h"
#include "model/app_theme.h"
#include "screen/widgets/screen_style.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>

ToggleSwitch::ToggleSwitch(QWidget *parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFixedSize(sizeHint());
}

void ToggleSwitch::paintEvent(QPaintEvent *) {
    const ThemeData &t = ThemeController::instance().current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track(3, 6, width() - 6, height() - 12);
    QColor on = t.primaryColor;
    QColor off = QColor::fromRgba(t.dark ? screens::colors::kSwitchTrackOffDark : screens::colors::kOff);
    QColor fill = isChecked() ? on : off;
    if (hover_) fill = fill.lighter(108);
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? QColor(fill.red(), fill.green(), fill.blue(), 140) : fill);
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const qreal r = height() / 2.0 - 3;
    const QPointF c(isChecked() ? width() - r - 3 : r + 3, height() / 2.0);
    p.setBrush(screens::ink(false, 40));
    p.drawEllipse(c + QPointF(0, 1), r, r);
    p.setBrush(isChecked() ? on : (t.dark ? QColor::fromRgba(screens::colors::kSwitchKnobOffDark) : QColor(Qt::white)));
    p.drawEllipse(c, r, r);
    if (hasFocus()) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(t.primary, 1.5));
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), height() / 2.0 - 1, height() / 2.0 - 1);
    }
}

void ToggleSwitch::enterEvent(QEnterEvent *) {
    hover_ = true;
    update();
}

void ToggleSwitch::leaveEvent(QEvent *) {
    hover_ = false;
    update();
}

SettingsTile::SettingsTile(const QString &title, const QString &value, QWidget *parent) : QWidget(parent) {
    setUp(title);
    const ThemeData &t = ThemeController::instance().current();
    value_ = new QLabel(value, this);
    value_->setObjectName("tileValue");
    value_->setFont(screens::nsscFont(15));
    value_->setStyleSheet(sheets::text(t.primaryBodyMedium));
    layout()->addWidget(value_);
    chevron_ = new QLabel(this);
    chevron_->setPixmap(
        screens::svgPixmap("assets/icons/chevron.svg", 20, t.primaryBodyMedium.color, devicePixelRatioF()));
    layout()->addWidget(chevron_);
    setCursor(Qt::PointingHandCursor);
}

SettingsTile::SettingsTile(const QString &title, bool on, QWidget *parent) : QWidget(parent) {
    setUp(title);
    toggle_ = new ToggleSwitch(this);
    toggle_->setObjectName("tileSwitch");
    toggle_->setChecked(on);
    toggle_->setAccessibleName(title);
    layout()->addWidget(toggle_);
    connect(toggle_, &ToggleSwitch::clicked, this, [this](bool v) { emit toggled(v); });
}

void SettingsTile::setUp(const QString &title) {
    const ThemeData &t = ThemeController::instance().current();
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::StrongFocus);
    setMinimumHeight(54);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(20, 6, 16, 6);
    row->setSpacing(12);
    title_ = new QLabel(title, this);
    title_->setObjectName("tileTitle");
    title_->setFont(screens::nsscFont(16));
    title_->setStyleSheet(sheets::text(t.primaryTitleLarge));
    row->addWidget(title_, 1);
    setAccessibleName(title);
}

QString SettingsTile::title() const { return title_->text(); }
QString SettingsTile::value() const { return value_ ? value_->text() : QString(); }

void SettingsTile::paintEvent(QPaintEvent *) {
    QPainter p(this);
    const ThemeData &t = ThemeController::instance().current();
    if (hover_ || hasFocus()) {
        QColor c = t.primaryTitleLarge.color;
        c.setAlpha(hasFocus() ? 26 : 14);
        p.fillRect(rect(), c);
    }
    QColor line = t.primaryTitleLarge.color;
    line.setAlpha(20);
    p.fillRect(QRect(20, height() - 1, width() - 20, 1), line);
}

void SettingsTile::enterEvent(QEnterEvent *) {
    hover_ = true;
    update();
}

void SettingsTile::leaveEvent(QEvent *) {
    hover_ = false;
    update();
}

void SettingsTile::mouseReleaseEvent(QMouseEvent *e) {
    if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
    // A tap anywhere on a switch tile flips the switch, as on the switch itself.
    if (toggle_) toggle_->click();
    else emit tapped();
}

void SettingsTile::keyPressEvent(QKeyEvent *e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space) {
        if (toggle_) toggle_->click();
        else emit tapped();
        return;
    }
    QWidget::keyPressEvent(e);
}

QWidget *settingsSection(const QString &title, QWidget *parent) {
    auto *l = new QLabel(title, parent);
    l->setObjectName("sectionTitle");
    l->setFont(screens::nsscFont(14, QFont::DemiBold));
    l->setStyleSheet(sheets::sectionTitle());
    return l;
}
