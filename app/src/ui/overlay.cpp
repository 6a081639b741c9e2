#include "ui/overlay.h"

#include <QLabel>
#include <QTimer>
#include <QWidget>

Overlay &Overlay::instance() {
    static Overlay *overlay = new Overlay;  // lives to process end, like the window it draws on
    return *overlay;
}

Overlay::Overlay() {
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &Overlay::dismiss);
}

void Overlay::attach(QWidget *window) { window_ = window; }

void Overlay::showInfo(const QString &text, int ms) { show(Kind::Info, text, ms); }
void Overlay::showSuccess(const QString &text, int ms) { show(Kind::Success, text, ms); }
void Overlay::showError(const QString &text, int ms) { show(Kind::Error, text, ms); }
void Overlay::showBusy(const QString &text) { show(Kind::Busy, text, -1); }

void Overlay::show(Kind kind, const QString &text, int ms) {
    kind_ = kind;
    text_ = text;
    ++serial_;
    timer_->stop();
    if (kind != Kind::Busy) timer_->start(ms <= 0 ? 2000 : ms);
    if (window_) {
        if (!view_) {
            auto *label = new QLabel(window_);
            label->setObjectName("overlayToast");
            label->setAlignment(Qt::AlignCenter);
            label->setWordWrap(true);
            view_ = label;
        }
        auto *label = static_cast<QLabel *>(view_.data());
        label->setText(text);
        label->adjustSize();
        label->move((window_->width() - label->width()) / 2, window_->height() / 2 - label->height() / 2);
        label->raise();
        label->show();
    }
    emit shown(kind, text);
}

void Overlay::dismiss() {
    timer_->stop();
    if (kind_ == Kind::None) return;
    kind_ = Kind::None;
    text_.clear();
    if (view_) view_->hide();
    emit dismissed();
}
