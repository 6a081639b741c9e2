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

namespace {
int g_pollMs = 3000;

// One status check at a time; the dialog may close while it is under way.
QCoro::Task<> pollOnce(QPointer<ModalBarrier> barrier, QPointer<QLabel> status, QString tradeNo,
                       std::shared_ptr<bool> busy) {
    auto *v2 = ServiceRegistry::instance().find<V2boardService>();
    if (!v2) co_return;
    *busy = true;
    const std::optional<qint64> state = co_await v2->checkOrder(tradeNo);
    *busy = false;
    if (!barrier || !state) co_return;
    if (*state == 3 || *state == 4) {
        barrier->finish();
        Overlay::instance().showSuccess(kPaidNotice, 3000);
        startDetached(v2->refreshAfterPayment(), QStringLiteral("refreshAfterPayment"));
    } else if (*state == 1) {
        if (status) status->setText(fixedtext::paidActivating());
    } else if (*state == 2) {
        barrier->finish();
        Overlay::instance().showInfo(kOrderCancelledNotice);
        startDetached(v2->getOrdersDetails(), QStringLiteral("getOrdersDetails"));
    }
}
}  // namespace

int paymentPollIntervalMs() { return g_pollMs; }
void setPaymentPollIntervalForTesting(int ms) { g_pollMs = ms > 0 ? ms : 3000; }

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

    auto *timer = new QTimer(barrier);
    auto busy = std::make_shared<bool>(false);
    QPointer<ModalBarrier> guard(barrier);
    QPointer<QLabel> statusGuard(status);
    const QString tradeNo = outcome.tradeNo;
    QObject::connect(timer, &QTimer::timeout, barrier, [guard, statusGuard, tradeNo, busy] {
        if (!*busy) startDetached(pollOnce(guard, statusGuard, tradeNo, busy), QStringLiteral("checkOrder"));
    });
    timer->start(paymentPollIntervalMs());
    barrier->open();
    close->setFocus();
    return barrier;
}

}  // namespace screens
