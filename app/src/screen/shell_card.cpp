#include "screen/shell_card.h"

#include "model/app_theme.h"
#include "screen/widgets/screen_style.h"
#include "translation/clash_translation.h"

#include <QPainter>

ShellCard::ShellCard(QWidget *parent, int radius) : QWidget(parent), radius_(radius) {
    connect(&ThemeController::instance(), &ThemeController::themeChanged, this, [this] { update(); });
}

void ShellCard::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(cardColorFromPreferences());
    p.drawRoundedRect(QRectF(rect()), radius_, radius_);
}

ShellTile::ShellTile(const QString &titleKey, const QString &captionKey, QWidget *parent)
    : QAbstractButton(parent), titleKey_(titleKey), captionKey_(captionKey) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setMinimumHeight(64);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(tr_(titleKey));
    connect(&ThemeController::instance(), &ThemeController::themeChanged, this, [this] { update(); });
    connect(&Localization::instance(), &Localization::localeChanged, this, [this] { update(); });
}

void ShellTile::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ThemeData &t = ThemeController::instance().current();
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor card = cardColorFromPreferences();
    if (isDown()) card = t.dark ? card.lighter(135) : card.darker(108);
    else if (underMouse()) card = t.dark ? card.lighter(120) : card.darker(104);
    p.setPen(hasFocus() ? QPen(t.primary, 1.5) : Qt::NoPen);
    p.setBrush(card);
    p.drawRoundedRect(r, 16, 16);
    QFont title = t.primaryTitleLarge.font(t.fontFamily);
    title.setPixelSize(16);
    title.setWeight(QFont::DemiBold);
    p.setFont(title);
    p.setPen(t.primaryTitleLarge.color);
    const QRectF text = r.adjusted(20, 0, -44, 0);
    if (captionKey_.isEmpty()) {
        p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft, tr_(titleKey_));
    } else {
        p.drawText(text.adjusted(0, 12, 0, 0), Qt::AlignTop | Qt::AlignLeft, tr_(titleKey_));
        QFont small = t.primaryBodySmall.font(t.fontFamily);
        small.setWordSpacing(0);  // the style's tight spacing runs short captions together
        p.setFont(small);
        p.setPen(t.primaryBodySmall.color);
        p.drawText(text.adjusted(0, 0, 0, -12), Qt::AlignBottom | Qt::AlignLeft, tr_(captionKey_));
    }
    // Chevron.
    p.setPen(QPen(QColor::fromRgba(screens::colors::kInactiveIcon), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF c(r.right() - 24, r.center().y());
    p.drawPolyline(QPolygonF(QList<QPointF>{c + QPointF(-3, -6), c + QPointF(3, 0), c + QPointF(-3, 6)}));
}
