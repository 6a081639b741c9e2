#include "ui/confirm_dialog.h"

#include "model/app_style.h"
#include "model/app_theme.h"
#include "ui/modal_barrier.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

void showConfirmDialog(const ConfirmDialogRequest &request) {
    auto answer = std::make_shared<bool>(false);

    auto *card = new QWidget;
    card->setObjectName("confirmDialogCard");
    card->setAttribute(Qt::WA_StyledBackground);
    card->setMinimumWidth(360);
    card->setStyleSheet(sheets::confirmCard(card->objectName()));
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(24, 20, 24, 12);
    layout->setSpacing(16);
    auto *heading = new QLabel(request.title, card);
    heading->setObjectName("confirmDialogTitle");
    QFont headingFont = heading->font();
    headingFont.setPixelSize(20);
    headingFont.setWeight(QFont::DemiBold);
    heading->setFont(headingFont);
    heading->setWordWrap(true);
    layout->addWidget(heading);
    // Plain text: the host and name come from a link and must not be read as markup.
    auto *text = new QLabel(request.text, card);
    text->setObjectName("confirmDialogText");
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    layout->addWidget(text);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(request.cancelLabel, card);
    cancel->setObjectName("confirmDialogCancel");
    cancel->setFlat(true);
    cancel->setAutoDefault(false);
    cancel->setDefault(true);
    auto *ok = new QPushButton(request.confirmLabel, card);
    ok->setObjectName("confirmDialogOk");
    ok->setFlat(true);
    ok->setAutoDefault(false);
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    layout->addLayout(buttons);

    auto *barrier = new ModalBarrier(modalHost(), card, /*dismissible=*/true);
    barrier->setObjectName("confirmDialog");
    barrier->setWindowTitle(request.title);
    QObject::connect(cancel, &QPushButton::clicked, barrier, [barrier] { barrier->finish(); });
    QObject::connect(ok, &QPushButton::clicked, barrier, [answer, barrier] {
        *answer = true;
        barrier->finish();
    });
    QObject::connect(
        barrier, &ModalBarrier::closed, barrier,
        [answer, onAnswer = request.onAnswer] {
            if (onAnswer) onAnswer(*answer);
        },
        Qt::SingleShotConnection);
    barrier->open();
}
