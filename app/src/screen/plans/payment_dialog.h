#pragma once
// The dialog shown while an order waits for its payment: a scannable QR code of the panel's
// payload (with the text to copy), or a note that the payment page was opened. While it is open
// it asks the panel for the order's status and closes once the order is paid.

#include "service/v2board_service.h"
#include "translation/fixed_texts.h"

#include <QImage>
#include <QString>

class ModalBarrier;

namespace screens {

// The QR code of `text`: `scale` pixels a module, black on white, with a quiet zone of four
// modules. A null image when the text cannot be encoded.
QImage qrImage(const QString &text, int scale = 6);

// Opens the dialog for a checkout whose kind is PaymentPage or QrCode; returns its barrier
// (object name "paymentDialog").
ModalBarrier *openPaymentDialog(const CheckoutOutcome &outcome);

// Milliseconds between two status checks (tests shorten it).
int paymentPollIntervalMs();
void setPaymentPollIntervalForTesting(int ms);

inline const QString kPaidNotice = fixedtext::paidNotice();
inline const QString kOrderCancelledNotice = fixedtext::orderCancelled();

}  // namespace screens
