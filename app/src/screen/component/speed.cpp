#include "screen/component/speed.h"

#include "foundation/service_registry.h"
#include "model/app_style.h"
#include "model/app_theme.h"
#include "service/clash_service.h"
#include "translation/clash_translation.h"

#include <QHBoxLayout>
#include <QLabel>

#include <cmath>

QString SpeedWidget::formatRate(double kbPerSecond) {
    if (!std::isfinite(kbPerSecond) || kbPerSecond < 0) kbPerSecond = 0;
    return QString::number(kbPerSecond, 'f', 1);
}

SpeedItem::SpeedItem(const QString &labelKey, QWidget *parent) : QWidget(parent), key_(labelKey) {
    setObjectName(labelKey == QLatin1String("Download") ? "download" : "upload");
    // 150 x 50 at least; wider when the label, the rate and the unit need it, rather than cut.
    setFixedHeight(50);
    setMinimumWidth(150);
    setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(20, 0, 20, 0);
    row->setSpacing(4);
    label_ = new QLabel(this);
    rate_ = new QLabel(SpeedWidget::formatRate(0), this);
    unit_ = new QLabel(QStringLiteral("KB/s"), this);
    rate_->setObjectName("rate");
    row->addStretch();
    row->addWidget(label_);
    row->addWidget(rate_);
    row->addWidget(unit_);
    row->addStretch();
    restyle();
    connect(&Localization::instance(), &Localization::localeChanged, this, &SpeedItem::restyle);
    connect(&ThemeController::instance(), &ThemeController::themeChanged, this, &SpeedItem::restyle);
}

void SpeedItem::restyle() {
    const ThemeData &t = ThemeController::instance().current();
    label_->setText(tr_(key_));
    label_->setFont(t.primaryBodyMedium.font(t.fontFamily));
    label_->setStyleSheet(sheets::text(t.primaryBodyMedium));
    QFont big = t.primaryTitleLarge.font(t.fontFamily);
    big.setPixelSize(20);
    rate_->setFont(big);
    rate_->setStyleSheet(sheets::text(t.primaryTitleLarge));
    unit_->setFont(t.primaryBodySmall.font(t.fontFamily));
    unit_->setStyleSheet(sheets::text(t.primaryBodySmall));
}

void SpeedItem::setRate(double kbPerSecond) { rate_->setText(SpeedWidget::formatRate(kbPerSecond)); }
QString SpeedItem::labelText() const { return label_->text(); }
QString SpeedItem::rateText() const { return rate_->text(); }

SpeedWidget::SpeedWidget(QWidget *parent) : QWidget(parent) {
    setObjectName("speedWidget");
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    download_ = new SpeedItem("Download", this);
    upload_ = new SpeedItem("Upload", this);
    // Equal space around each item.
    row->addStretch(1);
    row->addWidget(download_);
    row->addStretch(2);
    row->addWidget(upload_);
    row->addStretch(1);
    if (auto *clash = ServiceRegistry::instance().find<ClashService>()) {
        download_->setRate(clash->downloadRate());
        upload_->setRate(clash->uploadRate());
        connect(clash, &ClashService::downloadRateChanged, download_,
                [this, clash] { download_->setRate(clash->downloadRate()); });
        connect(clash, &ClashService::uploadRateChanged, upload_,
                [this, clash] { upload_->setRate(clash->uploadRate()); });
    }
}
