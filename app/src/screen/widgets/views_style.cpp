#include "screen/widgets/views_style.h"

#include "model/app_style.h"

#include "screen/widgets/screen_style.h"
#include "ui/navigator.h"

#include <QFontDatabase>
#include <QIcon>
#include <QLabel>
#include <QToolButton>
#include <QTransform>

namespace views {

ViewsStyle ViewsStyle::current() {
    const ThemeData &t = ThemeController::instance().current();
    ViewsStyle s;
    s.page = t.scaffoldBackground;
    s.panel = t.cardColor;
    s.text = t.onBackground;
    s.mutedText = t.dark ? QColor(0x9a, 0x96, 0xa8) : QColor(0x6b, 0x6b, 0x75);
    s.gridLine = t.dark ? QColor(0x33, 0x2d, 0x45) : QColor(0xdd, 0xdd, 0xe2);
    s.selection = t.dark ? QColor(0x3a, 0x2f, 0x5c) : QColor(0xdc, 0xe6, 0xfb);
    s.uploadLine = QColor(0xf5, 0x8a, 0x1f);
    s.downloadLine = QColor(0x2f, 0x80, 0xed);
    s.levelError = QColor(0xe0, 0x4f, 0x4f);
    s.levelWarning = QColor(0xd9, 0x8e, 0x04);
    s.levelInfo = s.text;
    s.levelDebug = s.mutedText;
    s.quotaBar = t.primaryColor;
    s.quotaTrack = s.gridLine;
    s.accent = t.primaryColor;
    s.onAccent = t.onPrimary;
    s.failure = s.levelError;
    s.body = t.bodyLarge.font(t.fontFamily);
    s.body.setPixelSize(13);
    s.body.setWeight(QFont::Normal);
    s.small = s.body;
    s.small.setPixelSize(11);
    s.mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    s.mono.setPixelSize(12);
    s.title = t.titleMedium.font(t.fontFamily);
    return s;
}

QColor ViewsStyle::level(LogLevel l) const {
    switch (l) {
    case LogLevel::Error: return levelError;
    case LogLevel::Warning: return levelWarning;
    case LogLevel::Debug: return levelDebug;
    case LogLevel::Info: break;
    }
    return levelInfo;
}

QString ViewsStyle::controlsSheet() const {
    return sheets::liveControls({panel, text, gridLine, accent, onAccent, mutedText, selection});
}

void styleTopBar(QWidget *page, QToolButton *back, QLabel *title, const QString &titleText) {
    const ThemeData &t = ThemeController::instance().current();
    QPalette pal = page->palette();
    pal.setColor(QPalette::Window, t.scaffoldBackground);
    page->setPalette(pal);
    page->setAutoFillBackground(true);
    title->setText(titleText);
    title->setFont(t.appBarTitle.font(t.fontFamily));
    title->setStyleSheet(sheets::text(t.appBarTitle));
    back->setIcon(
        QIcon(screens::svgPixmap("assets/icons/arrow_forward.svg", 24, t.appBarIcon, page->devicePixelRatioF())
                  .transformed(QTransform().scale(-1, 1))));
    screens::styleIconButton(back);
}

}  // namespace views
