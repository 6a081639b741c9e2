#include "screen/widgets/lottie_widget.h"

#include "foundation/log.h"

#include <QFile>
#include <QPainter>
#include <QTimer>

#include <rlottie.h>

LottieWidget::LottieWidget(const QString &resource, QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    QFile file(resource);
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray json = file.readAll();
        // The resource path is the cache key; an empty resource path keeps rlottie off the disk.
        animation_ = rlottie::Animation::loadFromData(json.toStdString(), resource.toStdString(), "", true);
    }
    if (!animation_) {
        debugLog("animation not loaded: " + resource);
        return;
    }
    timer_ = new QTimer(this);
    const double fps = animation_->frameRate() > 0 ? animation_->frameRate() : 30;
    timer_->setInterval(qMax(16, int(1000.0 / fps)));
    connect(timer_, &QTimer::timeout, this, [this] {
        renderFrame((frame_ + 1) % qMax(1, frameCount()));
        update();
    });
}

LottieWidget::~LottieWidget() = default;

int LottieWidget::frameCount() const { return animation_ ? int(animation_->totalFrame()) : 0; }

void LottieWidget::renderFrame(int frame) {
    frame_ = frame;
    if (!animation_ || width() <= 0 || height() <= 0) return;
    const qreal dpr = devicePixelRatioF();
    const QSize px(qRound(width() * dpr), qRound(height() * dpr));
    if (image_.size() != px) image_ = QImage(px, QImage::Format_ARGB32_Premultiplied);
    image_.fill(Qt::transparent);
    image_.setDevicePixelRatio(dpr);
    // keepAspectRatio: the picture fits the height and stays centred across the width.
    rlottie::Surface surface(reinterpret_cast<uint32_t *>(image_.bits()), size_t(px.width()), size_t(px.height()),
                             size_t(image_.bytesPerLine()));
    animation_->renderSync(size_t(frame), surface, true);
}

void LottieWidget::paintEvent(QPaintEvent *) {
    if (image_.isNull()) return;
    QPainter p(this);
    p.drawImage(QPoint(0, 0), image_);
}

void LottieWidget::showEvent(QShowEvent *) {
    renderFrame(frame_);
    if (timer_) timer_->start();
}

void LottieWidget::hideEvent(QHideEvent *) {
    if (timer_) timer_->stop();
}

void LottieWidget::resizeEvent(QResizeEvent *) { renderFrame(frame_); }
