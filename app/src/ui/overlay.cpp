#include "ui/overlay.h"
#include "ui/ui_style.h"

#include <QEvent>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace {

// A dark translucent pill with an icon per kind. For a busy message it covers the whole window
// (a tap anywhere dismisses it and nothing underneath is clickable); a toast covers only itself.
class OverlayView : public QWidget {
public:
    OverlayView(QWidget *window, std::function<void()> onTap) : QWidget(window), onTap_(std::move(onTap)) {
        setObjectName("overlayToast");
        setAttribute(Qt::WA_NoSystemBackground);
        spin_ = new QTimer(this);
        spin_->setInterval(16);
        connect(spin_, &QTimer::timeout, this, [this] {
            angle_ = (angle_ + 8) % 360;
            update();
        });
    }

    void present(Overlay::Kind kind, const QString &text) {
        kind_ = kind;
        text_ = text;
        kind == Overlay::Kind::Busy ? spin_->start() : spin_->stop();
        relayout();
        show();
        raise();
        update();
    }

    void conceal() {
        spin_->stop();
        hide();
    }

    void relayout() {
        QWidget *window = parentWidget();
        const QRect pill = pillRect(window->size());
        if (kind_ == Overlay::Kind::Busy) {
            setGeometry(window->rect());
            pill_ = pill;
        } else {
            setGeometry(pill);
            pill_ = rect();
        }
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (kind_ == Overlay::Kind::Busy) p.fillRect(rect(), uistyle::busyScrim());
        QPainterPath path;
        path.addRoundedRect(QRectF(pill_).adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
        p.fillPath(path, uistyle::glass());
        // A hairline keeps the pill apart from a dark page.
        p.strokePath(path, QPen(uistyle::glassEdge(), 1));

        const QRectF icon(pill_.left() + kPadX, pill_.center().y() - kIcon / 2.0, kIcon, kIcon);
        drawIcon(p, icon);

        p.setPen(Qt::white);
        p.setFont(textFont());
        const QRect textRect(int(icon.right()) + kGap, pill_.top() + kPadY,
                             pill_.right() - kPadX - int(icon.right()) - kGap, pill_.height() - 2 * kPadY);
        p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextWordWrap, text_);
    }

    void mousePressEvent(QMouseEvent *event) override {
        event->accept();
        onTap_();
    }

private:
    static constexpr int kRadius = 18, kPadX = 18, kPadY = 12, kIcon = 22, kGap = 10, kMinHeight = 48;

    QFont textFont() const {
        QFont f = font();
        f.setPixelSize(15);
        f.setWeight(QFont::Medium);
        return f;
    }

    QRect pillRect(const QSize &window) const {
        const QFontMetrics fm(textFont());
        const int maxText = qMax(120, int(window.width() * 0.7) - 2 * kPadX - kIcon - kGap);
        const QRect bounds = fm.boundingRect(QRect(0, 0, maxText, 10000), Qt::TextWordWrap, text_);
        const int w = bounds.width() + 2 * kPadX + kIcon + kGap + 2;
        const int h = qMax(kMinHeight, bounds.height() + 2 * kPadY);
        return QRect((window.width() - w) / 2, (window.height() - h) / 2, w, h);
    }

    void drawIcon(QPainter &p, const QRectF &r) {
        QColor accent;
        switch (kind_) {
        case Overlay::Kind::Success: accent = uistyle::successAccent(); break;
        case Overlay::Kind::Error: accent = uistyle::errorAccent(); break;
        case Overlay::Kind::Info: accent = uistyle::infoAccent(); break;
        default: accent = Qt::white; break;
        }
        if (kind_ == Overlay::Kind::Busy) {
            QPen track(uistyle::spinnerTrack(), 2.6);
            p.setPen(track);
            p.drawEllipse(r.adjusted(2, 2, -2, -2));
            QPen arc(Qt::white, 2.6, Qt::SolidLine, Qt::RoundCap);
            p.setPen(arc);
            p.drawArc(r.adjusted(2, 2, -2, -2), -angle_ * 16, 100 * 16);
            return;
        }
        p.setPen(Qt::NoPen);
        p.setBrush(accent);
        p.drawEllipse(r);
        QPen mark(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(mark);
        p.setBrush(Qt::NoBrush);
        const QPointF c = r.center();
        const qreal u = r.width() / 22.0;
        if (kind_ == Overlay::Kind::Success) {
            p.drawPolyline(
                QPolygonF{c + QPointF(-5 * u, 0.5 * u), c + QPointF(-1.5 * u, 4 * u), c + QPointF(5.5 * u, -3.5 * u)});
        } else if (kind_ == Overlay::Kind::Error) {
            p.drawLine(c + QPointF(-4 * u, -4 * u), c + QPointF(4 * u, 4 * u));
            p.drawLine(c + QPointF(4 * u, -4 * u), c + QPointF(-4 * u, 4 * u));
        } else {
            p.drawLine(c + QPointF(0, -1 * u), c + QPointF(0, 5 * u));
            p.setPen(QPen(Qt::white, 2.8, Qt::SolidLine, Qt::RoundCap));
            p.drawPoint(c + QPointF(0, -5 * u));
        }
    }

    std::function<void()> onTap_;
    Overlay::Kind kind_ = Overlay::Kind::None;
    QString text_;
    QRect pill_;
    QTimer *spin_ = nullptr;
    int angle_ = 0;
};

}  // namespace

Overlay &Overlay::instance() {
    static Overlay *overlay = new Overlay;  // lives to process end, like the window it draws on
    return *overlay;
}

Overlay::Overlay() {
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &Overlay::dismiss);
}

void Overlay::attach(QWidget *window) {
    if (window_ == window) return;
    if (window_) window_->removeEventFilter(this);
    delete view_.data();
    window_ = window;
    if (window_) window_->installEventFilter(this);
    // A message given before there was a window (start-up warnings) shows now, for its full time.
    if (window_ && kind_ != Kind::None) present(pendingMs_);
}

bool Overlay::eventFilter(QObject *watched, QEvent *event) {
    if (watched == window_ && event->type() == QEvent::Resize && view_ && view_->isVisible()) {
        static_cast<OverlayView *>(view_.data())->relayout();
    }
    return QObject::eventFilter(watched, event);
}

void Overlay::showInfo(const QString &text, int ms) { show(Kind::Info, text, ms); }
void Overlay::showSuccess(const QString &text, int ms) { show(Kind::Success, text, ms); }
void Overlay::showError(const QString &text, int ms) { show(Kind::Error, text, ms); }
void Overlay::showBusy(const QString &text) { show(Kind::Busy, text, -1); }

void Overlay::show(Kind kind, const QString &text, int ms) {
    kind_ = kind;
    text_ = text;
    ++serial_;
    timer_->stop();
    // Without a window the message waits for one; its time starts when it can be seen.
    pendingMs_ = ms;
    if (window_) present(ms);
    emit shown(kind, text);
}

void Overlay::present(int ms) {
    if (kind_ != Kind::Busy) timer_->start(ms <= 0 ? 2000 : ms);
    if (!view_) view_ = new OverlayView(window_, [this] { dismiss(); });
    static_cast<OverlayView *>(view_.data())->present(kind_, text_);
}

void Overlay::dismiss() {
    timer_->stop();
    if (kind_ == Kind::None) return;
    kind_ = Kind::None;
    text_.clear();
    if (view_) static_cast<OverlayView *>(view_.data())->conceal();
    emit dismissed();
}
