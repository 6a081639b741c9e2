#include "ui/loading_dialog.h"

#include "model/app_style.h"

#include "ui/modal_barrier.h"
#include "ui/ui_style.h"

#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

namespace {
// A small rounded card with a spinning arc above an optional caption.
class LoadingCard : public QWidget {
public:
    explicit LoadingCard(const QString &text) {
        setObjectName("loadingCard");
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(28, 76, 28, 22);
        if (!text.isEmpty()) {
            auto *label = new QLabel(text, this);
            label->setAlignment(Qt::AlignCenter);
            label->setWordWrap(true);
            label->setStyleSheet(sheets::busyText());
            layout->addWidget(label);
        }
        setMinimumSize(120, text.isEmpty() ? 110 : 120);
        auto *timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this] {
            angle_ = (angle_ + 8) % 360;
            update();
        });
        timer->start(16);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(uistyle::glassSolid());
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
        const QRectF ring(width() / 2.0 - 18, 22, 36, 36);
        p.setPen(QPen(uistyle::spinnerTrack(), 3.5));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(ring);
        p.setPen(QPen(Qt::white, 3.5, Qt::SolidLine, Qt::RoundCap));
        p.drawArc(ring, -angle_ * 16, 100 * 16);
    }

private:
    int angle_ = 0;
};
}  // namespace

LoadingDialogStack &LoadingDialogStack::instance() {
    static LoadingDialogStack *stack = new LoadingDialogStack;
    return *stack;
}

void LoadingDialogStack::open(const QString &text) {
    auto *barrier = new ModalBarrier(modalHost(), new LoadingCard(text), /*dismissible=*/false);
    barrier->setObjectName("loadingDialog");
    barrier->open();
    dialogs_.emplace_back(barrier);
}

void LoadingDialogStack::close() {
    while (!dialogs_.empty()) {
        QPointer<QWidget> d = dialogs_.back();
        dialogs_.pop_back();
        if (d) {
            static_cast<ModalBarrier *>(d.data())->finish();
            return;
        }
    }
}

int LoadingDialogStack::count() const {
    int n = 0;
    for (const auto &d : dialogs_) {
        if (d && !d->isHidden()) ++n;
    }
    return n;
}

QWidget *LoadingDialogStack::top() const {
    for (auto it = dialogs_.rbegin(); it != dialogs_.rend(); ++it) {
        if (*it && !(*it)->isHidden()) return *it;
    }
    return nullptr;
}
