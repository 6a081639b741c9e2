#include "ads/house_ad_views.h"

#include "ads/house_ads.h"
#include "model/app_style.h"
#include "model/app_theme.h"
#include "translation/clash_translation.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSvgRenderer>
#include <QTimer>
#include <QVBoxLayout>

namespace {
using namespace colors::ads;

void paintPicture(QPainter &p, const QString &path, const QRectF &r) {
    QSvgRenderer svg(path);
    if (svg.isValid()) svg.render(&p, r);
}
}  // namespace

HouseBannerView::HouseBannerView(HouseBannerAd *ad, QWidget *parent) : QWidget(parent), ad_(ad) {
    setObjectName("houseBanner");
    setFixedSize(ad->size());
    setCursor(Qt::PointingHandCursor);
    connect(ad, &HouseBannerAd::creativeChanged, this, [this] {
        update();
        if (isVisible() && ad_) ad_->viewShown();
    });
}

void HouseBannerView::showEvent(QShowEvent *) {
    if (ad_) ad_->viewShown();
}

void HouseBannerView::mouseReleaseEvent(QMouseEvent *) {
    if (ad_) ad_->open();
}

void HouseBannerView::paintEvent(QPaintEvent *) {
    if (!ad_ || !ad_->isLoaded()) return;
    const HouseCreative &c = ad_->creative();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QLinearGradient g(r.topLeft(), r.topRight());
    const bool plans = c.kind == HouseCreative::Kind::Plans;
    g.setColorAt(0, QColor::fromRgba(plans ? kPlansFrom : kNoticeFrom));
    g.setColorAt(1, QColor::fromRgba(plans ? kPlansTo : kNoticeTo));
    QPainterPath path;
    path.addRoundedRect(r, 8, 8);
    p.fillPath(path, g);
    paintPicture(p, ad_->picture(), QRectF(8, 7, 36, 36));
    const ThemeData &t = ThemeController::instance().current();
    QFont title = t.primaryTitleMedium.font(t.fontFamily);
    title.setPixelSize(13);
    title.setWeight(QFont::DemiBold);
    QFont small = title;
    small.setPixelSize(11);
    small.setWeight(QFont::Normal);
    const int textLeft = 52;
    const int actionWidth = 72;
    p.setPen(QColor::fromRgba(kOnAd));
    p.setFont(title);
    p.drawText(QRect(textLeft, 6, width() - textLeft - actionWidth - 6, 20), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(title).elidedText(c.title, Qt::ElideRight, width() - textLeft - actionWidth - 6));
    p.setFont(small);
    p.setPen(QColor::fromRgba(kSubtitle));
    p.drawText(QRect(textLeft, 26, width() - textLeft - actionWidth - 6, 18), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(small).elidedText(c.subtitle, Qt::ElideRight, width() - textLeft - actionWidth - 6));
    const QRectF action(width() - actionWidth - 8, 13, actionWidth, 24);
    QPainterPath pill;
    pill.addRoundedRect(action, 12, 12);
    p.fillPath(pill, QColor::fromRgba(kAction));
    p.setPen(QColor::fromRgba(kActionText));
    p.drawText(action, Qt::AlignCenter, c.action);
    // The mark that says this is an ad.
    QFont tiny = small;
    tiny.setPixelSize(9);
    p.setFont(tiny);
    const QRectF mark(2, 2, QFontMetrics(tiny).horizontalAdvance(ad_->label()) + 6, 12);
    QPainterPath markPath;
    markPath.addRoundedRect(mark, 3, 3);
    p.fillPath(markPath, QColor::fromRgba(kMark));
    p.setPen(QColor::fromRgba(kOnAd));
    p.drawText(mark, Qt::AlignCenter, ad_->label());
}

HouseFullScreenView::HouseFullScreenView(HouseFullScreenAd *ad, QWidget *host) : QWidget(host), ad_(ad) {
    setObjectName(ad->kind() == FullScreenAd::Kind::Rewarded ? "houseRewarded" : "houseInterstitial");
    setGeometry(host->rect());
    host->installEventFilter(this);
    setFocusPolicy(Qt::StrongFocus);
    const QJsonObject &texts = ad->assets().texts;
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(48, 40, 48, 40);
    col->setSpacing(14);
    auto *top = new QHBoxLayout;
    auto *label = new QLabel(texts.value("label").toString(), this);
    label->setObjectName("adLabel");
    label->setStyleSheet(sheets::adLabel());
    top->addWidget(label);
    top->addStretch(1);
    auto *close = new QPushButton(texts.value("close").toString() + QStringLiteral("  ✕"), this);
    close->setObjectName("adClose");
    close->setCursor(Qt::PointingHandCursor);
    close->setStyleSheet(sheets::adClose());
    connect(close, &QPushButton::clicked, ad, &HouseFullScreenAd::closed);
    top->addWidget(close);
    col->addLayout(top);
    col->addStretch(2);
    const ThemeData &t = ThemeController::instance().current();
    const QList<HouseCreative> &all = ad->creatives();
    const HouseCreative &lead = all.first();
    auto *title = new QLabel(lead.title, this);
    title->setObjectName("adTitle");
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    QFont tf = t.primaryTitleLarge.font(t.fontFamily);
    tf.setPixelSize(30);
    tf.setWeight(QFont::Bold);
    title->setFont(tf);
    title->setStyleSheet(sheets::text(QColor::fromRgba(kOnAd)));
    col->addSpacing(150);  // room for the picture painted above the title
    col->addWidget(title);
    QFont bf = t.primaryBodySmall.font(t.fontFamily);
    bf.setPixelSize(16);
    for (const HouseCreative &c : all) {
        auto *line = new QLabel(
            (c.kind == HouseCreative::Kind::Notice ? c.title + QStringLiteral(": ") : QString()) + c.subtitle, this);
        line->setObjectName(c.kind == HouseCreative::Kind::Notice ? "adNotice" : "adPlans");
        line->setAlignment(Qt::AlignCenter);
        line->setWordWrap(true);
        line->setTextFormat(Qt::PlainText);
        line->setFont(bf);
        line->setStyleSheet(sheets::text(QColor::fromRgba(kBody)));
        col->addWidget(line);
    }
    col->addSpacing(10);
    auto *actions = new QHBoxLayout;
    actions->addStretch(1);
    for (const HouseCreative &c : all) {
        auto *b = new QPushButton(c.action, this);
        b->setObjectName(c.kind == HouseCreative::Kind::Notice ? "adNoticeAction" : "adPlansAction");
        b->setCursor(Qt::PointingHandCursor);
        const bool main = c.kind == HouseCreative::Kind::Plans;
        b->setStyleSheet(sheets::adAction(main));
        const QString target = c.target;
        connect(b, &QPushButton::clicked, ad, [ad, target] { ad->clicked(target); });
        actions->addWidget(b);
    }
    actions->addStretch(1);
    col->addLayout(actions);
    if (ad->kind() == FullScreenAd::Kind::Rewarded) {
        secondsLeft_ = HouseFullScreenAd::rewardSeconds();
        countdown_ = new QLabel(this);
        countdown_->setObjectName("adCountdown");
        countdown_->setAlignment(Qt::AlignCenter);
        countdown_->setStyleSheet(sheets::text(QColor::fromRgba(kCountdown)));
        countdown_->setText(countdownText());
        col->addWidget(countdown_);
        auto *timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, &HouseFullScreenView::tick);
        timer->start(1000);
        if (secondsLeft_ <= 0) QTimer::singleShot(0, this, &HouseFullScreenView::tick);
    }
    col->addStretch(3);
}

QString HouseFullScreenView::countdownText() const {
    if (!ad_) return {};
    const QJsonObject &texts = ad_->assets().texts;
    if (secondsLeft_ <= 0) return houseads::assetText(texts, "rewarded", "earned");
    return houseads::assetText(texts, "rewarded", "counting").replace("@seconds", QString::number(secondsLeft_));
}

void HouseFullScreenView::tick() {
    if (secondsLeft_ > 0) --secondsLeft_;
    if (countdown_) countdown_->setText(countdownText());
    if (secondsLeft_ <= 0 && ad_) ad_->rewardEarned();
}

void HouseFullScreenView::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, width(), height());
    g.setColorAt(0, QColor::fromRgba(kFullScreenFrom));
    g.setColorAt(1, QColor::fromRgba(kFullScreenTo));
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 12, 12);
    p.fillPath(path, g);
    if (ad_) {
        const qreal size = 130;
        const QList<QWidget *> titles = findChildren<QWidget *>("adTitle");
        const qreal y = titles.isEmpty() ? height() * 0.25 : titles.first()->y() - size - 14;
        paintPicture(p, ad_->assets().picture, QRectF((width() - size) / 2, y, size, size));
    }
}

void HouseFullScreenView::keyPressEvent(QKeyEvent *e) {
    if (e->key() == Qt::Key_Escape && ad_) {
        ad_->closed();
        return;
    }
    QWidget::keyPressEvent(e);
}

bool HouseFullScreenView::eventFilter(QObject *watched, QEvent *event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}
