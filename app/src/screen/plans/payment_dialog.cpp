#include "screen/plans/payment_dialog.h"

#include "model/app_style.h"

#include "foundation/detach.h"
#include "foundation/service_registry.h"
#include "screen/widgets/message_dialog.h"
#include "translation/clash_translation.h"
#include "tools/customlaunch.h"
#include "translation/fixed_texts.h"
#include "ui/modal_barrier.h"
#include "ui/overlay.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <qrencode.h>

#include <memory>

namespace screens {

QCoro::Task<ModalBarrier *> followPayment(QString tradeNo, QPointer<ModalBarrier> waiting, QPointer<QLabel> status) {
    QPointer<V2boardService> v2 = ServiceRegistry::instance().find<V2boardService>();
    if (!v2) co_return nullptr;
    const bool watched = !waiting.isNull();
    // A waiting dialog the user closes ends the wait; without one the wait runs to its end.
    // Named values: g++ 12 destroys a coroutine's temporary argument twice.
    std::function<bool()> keepGoing = [waiting, watched] { return !watched || !waiting.isNull(); };
    std::function<void(qint64)> onStatus = [status](qint64 state) {
        if (status && state == 1) status->setText(fixedtext::paidActivating());
    };
    const PaymentEnd end = co_await v2->followOrder(tradeNo, keepGoing, onStatus);
    if (end == PaymentEnd::Stopped || !v2) co_return nullptr;
    if (waiting) waiting->finish();
    QString title, body;
    switch (end) {
    case PaymentEnd::Paid:
        co_await v2->refreshAfterPayment();
        if (!v2) co_return nullptr;
        title = tr_("Payment received");
        body = v2->paidSummary();
        break;
    case PaymentEnd::Cancelled:
        title = tr_("Order cancelled");
        body = tr_("The order was cancelled and not paid.");
        startDetached(v2->getOrdersDetails(), QStringLiteral("getOrdersDetails"));
        break;
    case PaymentEnd::TimedOut:
        title = tr_("Payment not confirmed");
        body = trParams("No payment arrived within @minutes minutes. If you paid, check My Orders later.",
                        {{"minutes", QString::number(qMax(1, V2boardService::orderTimeLimitMs() / 60000))}});
        break;
    default:
        title = tr_("Payment not confirmed");
        body = tr_("The panel could not confirm this order. Check it under My Orders.");
        break;
    }
    ModalBarrier *result = openMessageDialog(QStringLiteral("paymentResult"), title, body, {{tr_("OK"), {}}});
    result->setProperty("tradeNo", tradeNo);
    result->setProperty("outcome", int(end));
    co_return result;
}

int paymentPollIntervalMs() { return V2boardService::orderPollIntervalMs(); }
void setPaymentPollIntervalForTesting(int ms) {
    V2boardService::setOrderFollowTimingForTesting(ms, V2boardService::orderTimeLimitMs());
}

QImage qrImage(const QString &text, int scale) {
    const QByteArray utf8 = text.toUtf8();
    std::unique_ptr<QRcode, void (*)(QRcode *)> code(QRcode_encodeString8bit(utf8.constData(), 0, QR_ECLEVEL_M),
                                                     QRcode_free);
    if (!code || scale < 1) return {};
    constexpr int kQuiet = 4;
    const int modules = code->width;
    const int side = (modules + 2 * kQuiet) * scale;
    QImage img(side, side, QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    for (int y = 0; y < modules; ++y)
        for (int x = 0; x < modules; ++x)
            if (code->data[y * modules + x] & 1) p.drawRect((x + kQuiet) * scale, (y + kQuiet) * scale, scale, scale);
    return img;
}

ModalBarrier *openPaymentDialog(const CheckoutOutcome &outcome) {
    const bool qr = outcome.kind == CheckoutOutcome::Kind::QrCode;
    QWidget *bodyHost = nullptr;
    QWidget *card = dialogCard(qr ? fixedtext::scanPay() : fixedtext::awaitingPayment(), &bodyHost);
    auto *body = new QVBoxLayout(bodyHost);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(10);
    auto *note = new QLabel(qr ? fixedtext::scanToPay()
                            : outcome.opened
                                ? fixedtext::paymentPageOpened()
                                : tr_(QStringLiteral("The payment page could not be opened: copy its address below")),
                            bodyHost);
    note->setObjectName("screenDialogBody");
    note->setWordWrap(true);
    body->addWidget(note);
    if (qr) {
        auto *image = new QLabel(bodyHost);
        image->setObjectName("paymentQr");
        const QImage code = qrImage(outcome.payload, 5);
        if (code.isNull()) image->setText(fixedtext::qrFailed());
        else image->setPixmap(QPixmap::fromImage(code));
        image->setAlignment(Qt::AlignCenter);
        body->addWidget(image);
    }
    auto *payload = new QLabel(outcome.payload, bodyHost);
    payload->setObjectName("paymentPayload");
    payload->setWordWrap(true);
    payload->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont small = payload->font();
    small.setPixelSize(12);
    payload->setFont(small);
    payload->setStyleSheet(sheets::paletteMid());
    body->addWidget(payload);
    auto *status = new QLabel(fixedtext::awaitingPaymentDots(), bodyHost);
    status->setObjectName("paymentStatus");
    body->addWidget(status);

    auto *barrier = new ModalBarrier(modalHost(), card, /*dismissible=*/true);
    barrier->setObjectName("paymentDialog");
    barrier->setProperty("tradeNo", outcome.tradeNo);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    auto addButton = [&](const QString &text, const char *name, std::function<void()> run) {
        auto *b = new QPushButton(text, card);
        b->setObjectName(name);
        b->setAutoDefault(false);
        b->setCursor(Qt::PointingHandCursor);
        QObject::connect(b, &QPushButton::clicked, barrier, std::move(run));
        row->addWidget(b);
        return b;
    };
    const QString text = outcome.payload;
    addButton(fixedtext::copy(), "paymentCopy", [text] {
        if (auto *clip = QGuiApplication::clipboard()) clip->setText(text);
        Overlay::instance().showInfo(fixedtext::copiedShort());
    });
    // An address the launcher refused would only be refused again.
    if (!qr && outcome.opened)
        addButton(fixedtext::reopen(), "paymentReopen", [text] {
            const QUrl address(text);  // a named value: g++ 12 destroys a coroutine's temporary argument twice
            startDetached(customLaunch(address), QStringLiteral("customLaunch"));
        });
    QPushButton *close = addButton(fixedtext::close(), "paymentClose", [barrier] { barrier->finish(); });
    static_cast<QVBoxLayout *>(card->layout())->addLayout(row);

    const QString tradeNo = outcome.tradeNo;
    barrier->open();
    QPointer<ModalBarrier> waiting(barrier);
    QPointer<QLabel> statusLine(status);
    startDetached(followPayment(tradeNo, waiting, statusLine), QStringLiteral("followPayment"));
    close->setFocus();
    return barrier;
}

}  // namespace screens
