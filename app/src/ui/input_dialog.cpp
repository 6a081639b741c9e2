#include "ui/input_dialog.h"

#include "model/app_style.h"
#include "model/app_theme.h"
#include "translation/fixed_texts.h"
#include "ui/modal_barrier.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

void showInputDialog(const InputDialogRequest &request) {
    auto result = std::make_shared<QString>();

    auto *card = new QWidget;
    card->setObjectName("inputDialogCard");
    card->setAttribute(Qt::WA_StyledBackground);
    card->setMinimumWidth(360);
    card->setStyleSheet(sheets::inputCard(card->objectName(), QStringLiteral("inputDialogTitle")));
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(24, 20, 24, 12);
    layout->setSpacing(16);
    auto *heading = new QLabel(request.title, card);
    heading->setObjectName("inputDialogTitle");
    QFont headingFont = heading->font();
    headingFont.setPixelSize(20);
    headingFont.setWeight(QFont::DemiBold);
    heading->setFont(headingFont);
    heading->setWordWrap(true);
    heading->setVisible(!request.title.isEmpty());
    layout->addWidget(heading);
    auto *field = new QLineEdit(card);
    field->setObjectName("inputDialogField");
    layout->addWidget(field);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(fixedtext::cancel(), card);
    cancel->setObjectName("inputDialogCancel");
    cancel->setFlat(true);
    cancel->setAutoDefault(false);
    auto *ok = new QPushButton(fixedtext::confirm(), card);
    ok->setObjectName("inputDialogOk");
    ok->setFlat(true);
    ok->setAutoDefault(false);
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    layout->addLayout(buttons);

    auto *barrier = new ModalBarrier(modalHost(), card, /*dismissible=*/true);
    barrier->setObjectName("inputDialog");
    if (!request.title.isEmpty()) barrier->setWindowTitle(request.title);

    QObject::connect(field, &QLineEdit::textEdited, barrier, [result](const QString &t) { *result = t; });
    QObject::connect(cancel, &QPushButton::clicked, barrier, [result, barrier] {
        result->clear();
        barrier->finish();
    });
    QObject::connect(ok, &QPushButton::clicked, barrier, [result, barrier, onText = request.onText] {
        if (onText) onText(*result);
        barrier->finish();
    });
    // Enter in the field acts as "确定", the usual desktop expectation for a one-field dialog.
    QObject::connect(field, &QLineEdit::returnPressed, ok, &QPushButton::click);

    if (request.onClosed) {
        QObject::connect(
            barrier, &ModalBarrier::closed, barrier, [result, onClosed = request.onClosed] { onClosed(*result); },
            Qt::SingleShotConnection);
    }
    barrier->open();
}
