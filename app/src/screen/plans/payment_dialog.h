#pragma once
// The dialog shown while an order waits for its payment: a scannable QR code of the panel's
// payload (with the text to copy), or a note that the payment page was opened. While it is open
// it asks the panel for the order's status; when the order is paid, cancelled or given up, it
// closes and the result dialog says which (a payment also shows the plan's new expiry).

#include "service/v2board_service.h"
#include "translation/fixed_texts.h"

#include <QCoroTask>
#include <QImage>
#include <QPointer>
#include <QString>

class ModalBarrier;
class QLabel;

namespace screens {

// The QR code of `text`: `scale` pixels a module, black on white, with a quiet zone of four
// modules. A null image when the text cannot be encoded.
QImage qrImage(const QString &text, int scale = 6);

// Opens the dialog for a checkout whose kind is PaymentPage or QrCode; returns its barrier
// (object name "paymentDialog").
ModalBarrier *openPaymentDialog(const CheckoutOutcome &outcome);

// Follows the order until its payment ends, then opens the result dialog (object name
// "paymentResult") and returns it. With a waiting dialog, closing that dialog ends the wait
// quietly (null); without one (paid at checkout) the wait runs to the panel's answer.
QCoro::Task<ModalBarrier *> followPayment(QString tradeNo, QPointer<ModalBarrier> waiting, QPointer<QLabel> status);

// Milliseconds between two status checks (tests shorten it).
int paymentPollIntervalMs();
void setPaymentPollIntervalForTesting(int ms);

}  // namespace screens
