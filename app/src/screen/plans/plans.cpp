#include "screen/plans/plans.h"

#include "bean/commerce_entity.h"
#include "foundation/service_registry.h"
#include "model/app_theme.h"
#include "screen/shell_card.h"
#include "service/v2board_service.h"
#include "translation/clash_translation.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

Plans::Plans(QWidget *parent) : QWidget(parent) {
    setObjectName("Plans");
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet("QScrollArea{background:transparent;}");
    auto *inner = new QWidget;
    inner->setAttribute(Qt::WA_TranslucentBackground);
    scroll->viewport()->setAutoFillBackground(false);
    list_ = new QVBoxLayout(inner);
    list_->setContentsMargins(24, 12, 24, 12);
    list_->setSpacing(12);
    scroll->setWidget(inner);
    inner->setAutoFillBackground(false);  // setWidget turned it on: the page shows through
    outer->addWidget(scroll);
    if (auto *v2 = ServiceRegistry::instance().find<V2boardService>())
        connect(v2, &V2boardService::plansListChanged, this, &Plans::rebuild);
    connect(&Localization::instance(), &Localization::localeChanged, this, &Plans::rebuild);
    connect(&ThemeController::instance(), &ThemeController::themeChanged, this, &Plans::rebuild);
    rebuild();
}

void Plans::rebuild() {
    while (QLayoutItem *item = list_->takeAt(0)) {
        if (QWidget *w = item->widget()) w->deleteLater();
        delete item;
    }
    shown_.clear();
    const ThemeData &t = ThemeController::instance().current();
    auto *title = new QLabel(tr_(QStringLiteral("套餐")));
    QFont tf = t.primaryDisplaySmall.font(t.fontFamily);
    tf.setPixelSize(22);
    title->setFont(tf);
    title->setStyleSheet(QStringLiteral("color:%1;padding-left:4px;").arg(t.primaryDisplaySmall.color.name()));
    list_->addWidget(title);
    auto *v2 = ServiceRegistry::instance().find<V2boardService>();
    const QList<PlanEntity> plans = v2 ? v2->plansList() : QList<PlanEntity>{};
    for (const PlanEntity &plan : plans) {
        const QString name = plan.name.isSet() ? plan.name.value() : QString();
        auto *card = new ShellCard;
        card->setMinimumHeight(72);
        auto *row = new QHBoxLayout(card);
        row->setContentsMargins(20, 14, 20, 14);
        auto *label = new QLabel(name, card);
        QFont nf = t.primaryTitleLarge.font(t.fontFamily);
        nf.setPixelSize(16);
        nf.setWeight(QFont::DemiBold);
        label->setFont(nf);
        label->setStyleSheet(QStringLiteral("color:%1;").arg(t.primaryTitleLarge.color.name()));
        row->addWidget(label, 1);
        if (plan.monthPrice.isSet() && plan.monthPrice.value() > 0) {
            auto *price = new QLabel(QStringLiteral("¥%1").arg(plan.monthPrice.value() / 100.0, 0, 'f', 2), card);
            QFont pf = nf;
            pf.setPixelSize(18);
            price->setFont(pf);
            price->setStyleSheet(QStringLiteral("color:%1;").arg(t.primary.name()));
            row->addWidget(price);
        }
        list_->addWidget(card);
        shown_ << name;
    }
    list_->addStretch(1);
}
