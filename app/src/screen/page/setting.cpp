#include "screen/page/setting.h"

#include <QLabel>
#include <QVBoxLayout>

Setting::Setting(QWidget *parent) : QWidget(parent) {
    auto *layout = new QVBoxLayout(this);
    auto *label = new QLabel(QStringLiteral("Setting"), this);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
}
