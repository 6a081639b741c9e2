#include "ui/modal_barrier.h"

#include "ui/main_window.h"
#include "ui/ui_style.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

QWidget *modalHost() {
    if (auto *w = MainWindow::current()) return w;
    return QApplication::activeWindow();
}

ModalBarrier::ModalBarrier(QWidget *host, QWidget *card, bool dismissible)
    : QWidget(host), host_(host), card_(card), dismissible_(dismissible) {
    card_->setParent(this);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setFocusPolicy(Qt::StrongFocus);
    if (host_) {
        setGeometry(host_->rect());
        host_->installEventFilter(this);
    } else {
        setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
        setWindowModality(Qt::ApplicationModal);
        setAttribute(Qt::WA_TranslucentBackground);
        const QSize hint = card_->sizeHint();
        resize(qMax(hint.width(), card_->minimumWidth()) + 48, hint.height() + 48);
    }
}

void ModalBarrier::open() {
    layoutCard();
    show();
    raise();
    activateWindow();
    if (QWidget *first = card_->nextInFocusChain(); first && card_->isAncestorOf(first)) {
        first->setFocus();
    } else {
        setFocus();
    }
}

void ModalBarrier::finish() {
    if (finished_) return;
    finished_ = true;
    if (host_) host_->removeEventFilter(this);
    hide();
    emit closed();
    // One more turn of the loop, so queued listeners of closed() still find the barrier alive.
    QTimer::singleShot(0, this, &QObject::deleteLater);
}

void ModalBarrier::layoutCard() {
    const QSize hint = card_->sizeHint();
    const int w = qMin(qMax(hint.width(), card_->minimumWidth()), width() - 32);
    const int h = qMin(card_->hasHeightForWidth() ? card_->heightForWidth(w) : hint.height(), height() - 32);
    card_->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
}

void ModalBarrier::resizeEvent(QResizeEvent *) { layoutCard(); }

bool ModalBarrier::eventFilter(QObject *watched, QEvent *event) {
    if (watched == host_ && event->type() == QEvent::Resize) setGeometry(host_->rect());
    return QWidget::eventFilter(watched, event);
}

void ModalBarrier::paintEvent(QPaintEvent *) {
    if (!host_) return;  // a top-level barrier has nothing under it to dim
    QPainter p(this);
    p.fillRect(rect(), uistyle::scrim());
}

void ModalBarrier::mousePressEvent(QMouseEvent *event) {
    if (card_->geometry().contains(event->position().toPoint())) return;
    emit barrierTapped();
    if (dismissible_) finish();
}

void ModalBarrier::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Escape) {
        if (dismissible_) finish();
        return;
    }
    QWidget::keyPressEvent(event);
}
