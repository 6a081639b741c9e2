#include "screen/plans/shop_parts.h"

#include "model/app_style.h"
#include "model/app_theme.h"
#include "screen/shell_card.h"
#include "screen/widgets/screen_style.h"
#include "translation/clash_translation.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace shop {

QWidget *topBar(QWidget *screen, const QString &titleKey) {
    const ThemeData &t = ThemeController::instance().current();
    const auto top = screens::backTitleBar(screen, QStringLiteral("shopTopBar"), QStringLiteral("backButton"),
                                           QStringLiteral("screenTitle"));
    QToolButton *back = top.back;
    back->setIcon(
        QIcon(screens::svgPixmap("assets/icons/arrow_forward.svg", 24, t.appBarIcon, screen->devicePixelRatioF())
                  .transformed(QTransform().scale(-1, 1))));
    back->setToolTip(QStringLiteral("Back"));
    screens::styleIconButton(back);
    QLabel *title = top.title;
    title->setText(tr_(titleKey));
    title->setFont(t.appBarTitle.font(t.fontFamily));
    title->setStyleSheet(sheets::text(t.appBarTitle));
    return top.bar;
}

QVBoxLayout *freshBody(QWidget *screen, QVBoxLayout *outer, QWidget *&body, const char *name) {
    if (body) {
        body->hide();
        body->deleteLater();
    }
    body = new QWidget(screen);
    body->setObjectName(QLatin1String(name));
    outer->addWidget(body, 1);
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    return col;
}

QWidget *card(QWidget *parent) { return new ShellCard(parent, 10); }

QPushButton *textButton(const QString &text, QWidget *parent, const char *objectName) {
    auto *b = new QPushButton(text, parent);
    b->setObjectName(objectName);
    b->setCursor(Qt::PointingHandCursor);
    b->setAutoDefault(false);
    b->setStyleSheet(sheets::shopTextButton());
    return b;
}

QVBoxLayout *scrollBody(QWidget *screen, QVBoxLayout *outer, QWidget **inner) {
    auto *scroll = new QScrollArea(screen);
    scroll->setObjectName("shopScroll");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(sheets::clearScroll());
    scroll->viewport()->setAutoFillBackground(false);
    auto *body = new QWidget;
    body->setAttribute(Qt::WA_TranslucentBackground);
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(24, 12, 24, 12);
    col->setSpacing(12);
    scroll->setWidget(body);
    body->setAutoFillBackground(false);
    outer->addWidget(scroll, 1);
    *inner = body;
    return col;
}

QLabel *loadingLabel(QWidget *parent, const char *objectName) {
    auto *l = new QLabel(tr_("Loading"), parent);
    l->setObjectName(objectName);
    l->setAlignment(Qt::AlignCenter);
    styleBody(l, true);
    return l;
}

void styleTitle(QLabel *label) {
    const ThemeData &t = ThemeController::instance().current();
    QFont f = t.primaryTitleMedium.font(t.fontFamily);
    label->setFont(f);
    label->setStyleSheet(sheets::text(t.primaryTitleMedium));
}

void styleBody(QLabel *label, bool muted) {
    const ThemeData &t = ThemeController::instance().current();
    label->setFont(t.primaryBodyMedium.font(t.fontFamily));
    QColor c = t.primaryBodyMedium.color;
    if (muted) c.setAlphaF(0.7);
    label->setStyleSheet(sheets::text(c));
}

}  // namespace shop
