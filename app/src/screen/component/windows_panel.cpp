#include "screen/component/windows_panel.h"

#include "model/app_theme.h"
#include "screen/shell_support.h"
#include "screen/widgets/screen_style.h"
#include "translation/clash_translation.h"

#include <QHBoxLayout>
#include <QPainter>

WindowButton::WindowButton(Glyph glyph, QWidget *parent) : QAbstractButton(parent), glyph_(glyph) {
    setCursor(Qt::PointingHandCursor);
    // Title-bar buttons take no keyboard focus (as native ones): the first focus of the window
    // belongs to its content.
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(sizeHint());
    setAttribute(Qt::WA_Hover);
}

void WindowButton::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ThemeData &t = ThemeController::instance().current();
    const bool hot = underMouse() || hasFocus();
    const QRectF r = QRectF(rect()).adjusted(3, 2, -3, -2);
    if (isDown() || hot) {
        QColor bg = glyph_ == Close ? QColor::fromRgba(screens::colors::kWindowClose) : screens::ink(t.dark);
        bg.setAlphaF(glyph_ == Close ? (isDown() ? 0.75 : 0.9) : (isDown() ? 0.16 : 0.08));
        p.setPen(Qt::NoPen);
        p.setBrush(bg);
        p.drawRoundedRect(r, 8, 8);
    }
    if (hasFocus()) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(t.primary, 1.5));
        p.drawRoundedRect(r.adjusted(0.75, 0.75, -0.75, -0.75), 8, 8);
    }
    QColor fg = QColor::fromRgba(t.dark ? screens::colors::kTitleGlyphDark : screens::colors::kSideBar);
    if (glyph_ == Close && hot) fg = Qt::white;
    p.setPen(QPen(fg, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    const QPointF c = r.center();
    switch (glyph_) {
    case Minimise: p.drawLine(QPointF(c.x() - 5, c.y() + 4), QPointF(c.x() + 5, c.y() + 4)); break;
    case Maximise: p.drawRoundedRect(QRectF(c.x() - 5, c.y() - 5, 10, 10), 1.5, 1.5); break;
    case Close:
        p.drawLine(QPointF(c.x() - 5, c.y() - 5), QPointF(c.x() + 5, c.y() + 5));
        p.drawLine(QPointF(c.x() + 5, c.y() - 5), QPointF(c.x() - 5, c.y() + 5));
        break;
    }
}

WindowsPanel::WindowsPanel(QWidget *parent) : QWidget(parent) {
    setObjectName("windowsPanel");
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 8, 0);
    row->setSpacing(2);
    min_ = new WindowButton(WindowButton::Minimise, this);
    max_ = new WindowButton(WindowButton::Maximise, this);
    close_ = new WindowButton(WindowButton::Close, this);
    min_->setObjectName("minimise");
    max_->setObjectName("maximise");
    close_->setObjectName("close");
    for (auto *b : {min_, max_, close_}) row->addWidget(b);
    connect(min_, &QAbstractButton::clicked, this, &WindowsPanel::minimise);
    connect(max_, &QAbstractButton::clicked, this, &WindowsPanel::toggleMaximise);
    connect(close_, &QAbstractButton::clicked, this, &WindowsPanel::hideWindow);
    connect(&ThemeController::instance(), &ThemeController::themeChanged, this, [this] { update(); });
}

void WindowsPanel::minimise() { window()->showMinimized(); }

void WindowsPanel::toggleMaximise() {
    QWidget *w = window();
    if (w->isMaximized()) w->showNormal();
    else w->showMaximized();
}

void WindowsPanel::hideWindow() { shell::hideWindow(window()); }
