#include "ui/loading_dialog.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QVBoxLayout>

LoadingDialogStack &LoadingDialogStack::instance() {
    static LoadingDialogStack *stack = new LoadingDialogStack;
    return *stack;
}

void LoadingDialogStack::open(const QString &text) {
    auto *dialog = new QDialog(QApplication::activeWindow());
    dialog->setModal(true);
    dialog->setWindowFlag(Qt::FramelessWindowHint);
    auto *layout = new QVBoxLayout(dialog);
    layout->addWidget(new QLabel(text.isEmpty() ? QStringLiteral("…") : text, dialog));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    dialogs_.emplace_back(dialog);
}

void LoadingDialogStack::close() {
    while (!dialogs_.empty()) {
        QPointer<QDialog> d = dialogs_.back();
        dialogs_.pop_back();
        if (d) {
            d->close();
            return;
        }
    }
}
