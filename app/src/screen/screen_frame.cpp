#include "screen/screen_frame.h"

#include "model/app_theme.h"
#include "screen/component/desk_options.h"
#include "screen/widgets/screen_style.h"
#include "ui/navigator.h"

#include <QPainter>
#include <QPainterPath>
#include <QKeyEvent>
#include <QVBoxLayout>

ScreenFrame::ScreenFrame(QWidget *screen, QWidget *parent) : QWidget(parent), screen_(screen) {
    setObjectName(QStringLiteral("frame:") + screen->metaObject()->className());
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addWidget(new DeskOptions(this));
    col->addWidget(screen, 1);
    connect(&ThemeController::instance(), &ThemeController::themeChanged, this, [this] { update(); });
}

void ScreenFrame::keyPressEvent(QKeyEvent *e) {
    // Escape reaches here when the screen inside did not use it.
    if (e->key() == Qt::Key_Escape && Navigator::instance().top() == this) {
        Navigator::instance().pop();
        return;
    }
    QWidget::keyPressEvent(e);
}

ScreenFrame *ScreenFrame::push(QWidget *screen) {
    auto *frame = new ScreenFrame(screen);
    Navigator::instance().push(frame);
    return frame;
}

void ScreenFrame::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ThemeData &t = ThemeController::instance().current();
    QWidget *w = window();
    QPainterPath path;
    if (w->isMaximized()) path.addRect(QRectF(rect()));
    else path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    p.fillPath(path, t.scaffoldBackground);
    if (!w->isMaximized()) {
        p.setPen(QPen(screens::hairline(t.dark), 1));
        p.drawPath(path);
    }
}
