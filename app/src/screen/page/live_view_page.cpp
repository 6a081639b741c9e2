#include "screen/page/live_view_page.h"

#include "foundation/service_registry.h"
#include "model/app_theme.h"
#include "screen/widgets/screen_style.h"
#include "screen/widgets/views_style.h"
#include "service/clash_service.h"
#include "service/controller_feed.h"
#include "translation/clash_translation.h"

#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

LiveViewPage::LiveViewPage(const QString &name, const char *titleKey, FeedHold acquire, FeedHold release,
                           QWidget *parent)
    : QWidget(parent), titleKey_(titleKey), acquire_(acquire), release_(release) {
    setObjectName(name + QStringLiteral("Screen"));
    clash_ = ServiceRegistry::instance().find<ClashService>();
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    const auto top = screens::backTitleBar(this, name + QStringLiteral("TopBar"), name + QStringLiteral("Back"),
                                           name + QStringLiteral("Title"));
    back_ = top.back;
    title_ = top.title;
    outer->addWidget(top.bar);
    const views::ViewsStyle s = views::ViewsStyle::current();
    body_ = new QVBoxLayout;
    body_->setContentsMargins(s.margin, 0, s.margin, s.margin);
    body_->setSpacing(s.spacing);
    outer->addLayout(body_, 1);
}

LiveViewPage::~LiveViewPage() { stopFeed(); }

void LiveViewPage::follow() {
    connect(&Localization::instance(), &Localization::localeChanged, this, &LiveViewPage::retranslate);
    connect(&ThemeController::instance(), &ThemeController::themeChanged, this, &LiveViewPage::applyTheme);
    applyTheme();
}

void LiveViewPage::stopFeed() {
    if (feeding_ && clash_) (clash_->controllerFeed()->*release_)();
    feeding_ = false;
}

void LiveViewPage::showEvent(QShowEvent *) {
    if (!feeding_ && clash_) {
        feeding_ = true;
        feedStarting();
        (clash_->controllerFeed()->*acquire_)();
    }
}

void LiveViewPage::hideEvent(QHideEvent *) { stopFeed(); }

void LiveViewPage::retranslate() {
    title_->setText(tr_(titleKey_));
    applyTexts();
}

void LiveViewPage::applyTheme() {
    const views::ViewsStyle s = views::ViewsStyle::current();
    views::styleTopBar(this, back_, title_, tr_(titleKey_));
    setStyleSheet(s.controlsSheet());
    restyle();
    applyTexts();
}
