#include "screen/widgets/message_dialog.h"

#include "model/app_style.h"
#include "model/app_theme.h"
#include "ui/modal_barrier.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace screens {

QWidget *dialogCard(const QString &title, QWidget **bodyHost) {
    const ThemeData &t = ThemeController::instance().current();
    auto *card = new QWidget;
    card->setObjectName("screenDialogCard");
    card->setAttribute(Qt::WA_StyledBackground);
    card->setMinimumWidth(380);
    card->setMaximumWidth(460);
    card->setStyleSheet(
        sheets::messageCard(card->objectName(), QStringLiteral("#screenDialogTitle, #screenDialogBody, QRadioButton")));
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(24, 20, 24, 12);
    layout->setSpacing(14);
    auto *heading = new QLabel(title, card);
    heading->setObjectName("screenDialogTitle");
    QFont f = t.primaryTitleLarge.font(t.fontFamily);
    f.setPixelSize(20);
    f.setWeight(QFont::DemiBold);
    heading->setFont(f);
    heading->setWordWrap(true);
    layout->addWidget(heading);
    auto *body = new QWidget(card);
    body->setObjectName("screenDialogBodyHost");
    layout->addWidget(body, 1);
    *bodyHost = body;
    return card;
}

ModalBarrier *openMessageDialog(const QString &objectName, const QString &title, const QString &body,
                                const QList<DialogAction> &actions) {
    QWidget *bodyHost = nullptr;
    QWidget *card = dialogCard(title, &bodyHost);
    auto *bodyLayout = new QVBoxLayout(bodyHost);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(bodyHost);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(sheets::clearScroll());
    auto *text = new QLabel(body);
    text->setObjectName("screenDialogBody");
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont bf = text->font();
    bf.setPixelSize(15);
    text->setFont(bf);
    scroll->setWidget(text);
    scroll->setMaximumHeight(240);
    bodyLayout->addWidget(scroll);

    auto *barrier = new ModalBarrier(modalHost(), card, /*dismissible=*/true);
    barrier->setObjectName(objectName);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    QPushButton *last = nullptr;
    for (const DialogAction &a : actions) {
        auto *b = new QPushButton(a.text, card);
        b->setAutoDefault(false);
        b->setCursor(Qt::PointingHandCursor);
        QObject::connect(b, &QPushButton::clicked, barrier, [barrier, run = a.run] {
            if (run) run();
            barrier->finish();
        });
        row->addWidget(b);
        last = b;
    }
    static_cast<QVBoxLayout *>(card->layout())->addLayout(row);
    barrier->open();
    if (last) last->setFocus();
    return barrier;
}

}  // namespace screens
