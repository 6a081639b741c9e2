#include "screen/community/page_scaffold.h"

#include "model/app_style.h"
#include "model/app_theme.h"
#include "screen/widgets/screen_style.h"
#include "translation/clash_translation.h"
#include "ui/navigator.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

PageScaffold::PageScaffold(const QString &titleKey, const QString &objectName, QWidget *parent)
    : QWidget(parent), titleKey_(titleKey) {
    setObjectName(objectName);
    setAutoFillBackground(true);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    const auto top = screens::backTitleBar(this, QStringLiteral("topBar"), QStringLiteral("backButton"),
                                           QStringLiteral("pageTitle"));
    back_ = top.back;
    title_ = top.title;
    outer->addWidget(top.bar);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("pageBody");
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll_, 1);
    connect(&ThemeController::instance(), &ThemeController::themeChanged, this, &PageScaffold::rebuild);
    connect(&Localization::instance(), &Localization::localeChanged, this, &PageScaffold::rebuild);
}

void PageScaffold::applyTopBar() {
    const ThemeData &t = ThemeController::instance().current();
    QPalette pal = palette();
    pal.setColor(QPalette::Window, t.scaffoldBackground);
    setPalette(pal);
    title_->setText(tr_(titleKey_));
    title_->setFont(t.appBarTitle.font(t.fontFamily));
    title_->setStyleSheet(sheets::text(t.appBarTitle));
    back_->setIcon(QIcon(screens::svgPixmap("assets/icons/arrow_forward.svg", 24, t.appBarIcon, devicePixelRatioF())
                             .transformed(QTransform().scale(-1, 1))));
    back_->setToolTip(QStringLiteral("Back"));
    screens::styleIconButton(back_);
}

void PageScaffold::rebuild() {
    applyTopBar();
    const int scrollPos = scroll_->verticalScrollBar()->value();
    // The old body may be delivering the tap that caused this rebuild.
    if (QWidget *old = scroll_->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    body_ = new QWidget;
    body_->setObjectName("pageContent");
    auto *col = new QVBoxLayout(body_);
    col->setContentsMargins(10, 10, 10, 10);
    col->setSpacing(10);
    buildBody(col);
    scroll_->setWidget(body_);
    scroll_->verticalScrollBar()->setValue(scrollPos);
}

void PageScaffold::keyPressEvent(QKeyEvent *e) {
    if (e->key() == Qt::Key_Escape && isTopScreen(this)) {
        Navigator::instance().pop();
        return;
    }
    QWidget::keyPressEvent(e);
}

QWidget *PageScaffold::card(QWidget *parent) {
    auto *c = new screens::Card(parent, 10);
    c->setColor(cardColorFromPreferences());
    return c;
}

QLabel *PageScaffold::label(const QString &text, QWidget *parent, bool muted, int pixelSize) {
    const ThemeData &t = ThemeController::instance().current();
    auto *l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    QFont f = (muted ? t.primaryBodySmall : t.primaryTitleMedium).font(t.fontFamily);
    f.setPixelSize(pixelSize);
    l->setFont(f);
    const QColor c = muted ? t.primaryBodySmall.color : t.primaryTitleLarge.color;
    l->setStyleSheet(sheets::text(c));
    return l;
}

QPushButton *PageScaffold::textButton(const QString &text, const QString &objectName, QWidget *parent) {
    auto *b = new QPushButton(text, parent);
    b->setObjectName(objectName);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(sheets::pageTextButton());
    return b;
}

void PageScaffold::addLoading(QVBoxLayout *col, const QString &text) {
    col->addStretch(1);
    auto *l = label(text, body_, true);
    l->setObjectName("loading");
    l->setAlignment(Qt::AlignCenter);
    col->addWidget(l);
    col->addStretch(1);
}

void PageScaffold::addRetry(QVBoxLayout *col, const QString &message, const QString &buttonText,
                            const QString &objectName, std::function<void()> retry) {
    col->addStretch(1);
    if (!message.isEmpty()) {
        auto *l = label(message, body_, true);
        l->setObjectName("failure");
        l->setAlignment(Qt::AlignCenter);
        l->setWordWrap(true);
        col->addWidget(l);
    }
    auto *b = textButton(buttonText, objectName, body_);
    connect(b, &QPushButton::clicked, this, std::move(retry));
    col->addWidget(b, 0, Qt::AlignHCenter);
    col->addStretch(1);
}
