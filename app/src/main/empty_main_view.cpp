#include "main/empty_main_view.h"

#include "model/app_theme.h"
#include "translation/clash_translation.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

EmptyMainView::EmptyMainView(QWidget *parent) : QWidget(parent) {
    setObjectName("emptyMainView");
    auto *layout = new QVBoxLayout(this);
    layout->addStretch(3);
    layout->addSpacing(120);  // room for the mark painted above the name
    brand_ = new QLabel(this);
    brand_->setAlignment(Qt::AlignCenter);
    caption_ = new QLabel(this);
    caption_->setAlignment(Qt::AlignCenter);
    layout->addWidget(brand_);
    layout->addSpacing(6);
    layout->addWidget(caption_);
    layout->addStretch(4);
    retranslate();
    restyle();
    connect(&Localization::instance(), &Localization::localeChanged, this, &EmptyMainView::retranslate);
    connect(&ThemeController::instance(), &ThemeController::themeChanged, this, &EmptyMainView::restyle);
}

void EmptyMainView::retranslate() {
    brand_->setText(tr_("Tessamund"));
    caption_->setText(tr_("load......"));
}

void EmptyMainView::restyle() {
    const ThemeData &t = ThemeController::instance().current();
    auto style = [&t](QLabel *label, const TextStyle &s) {
        label->setFont(s.font(t.fontFamily));
        QPalette p = label->palette();
        p.setColor(QPalette::WindowText, s.color);
        label->setPalette(p);
    };
    style(brand_, t.primaryDisplaySmall);
    style(caption_, t.primaryBodyMedium);
    update();
}

void EmptyMainView::paintEvent(QPaintEvent *) {
    const ThemeData &t = ThemeController::instance().current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), t.scaffoldBackground);
    // A soft card with a ring: the spot where the connect button of the home page will stand.
    const QPointF c(width() / 2.0, brand_->geometry().top() - 80);
    p.setPen(Qt::NoPen);
    p.setBrush(t.cardColor);
    p.drawEllipse(c, 64, 64);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(t.primary, 6, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(QRectF(c.x() - 40, c.y() - 40, 80, 80), 120 * 16, 300 * 16);
    p.drawLine(c + QPointF(0, -48), c + QPointF(0, -18));
}
