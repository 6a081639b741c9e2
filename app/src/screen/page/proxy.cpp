#include "screen/page/proxy.h"

#include <QLabel>
#include <QVBoxLayout>

Proxy::Proxy(QWidget *parent) : QWidget(parent) {
    auto *layout = new QVBoxLayout(this);
    auto *label = new QLabel(QStringLiteral("Proxy"), this);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
}
