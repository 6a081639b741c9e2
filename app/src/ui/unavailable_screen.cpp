#include "ui/unavailable_screen.h"

#include "ui/navigator.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

UnavailableScreen::UnavailableScreen(const QString &name, QWidget *parent) : QWidget(parent), name_(name) {
    setObjectName(QStringLiteral("unavailableScreen"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(40, 40, 40, 40);
    col->setSpacing(16);
    col->addStretch(1);
    auto *title = new QLabel(QCoreApplication::translate("Navigator", "This page is not available yet"), this);
    title->setObjectName(QStringLiteral("unavailableTitle"));
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    QFont f = title->font();
    f.setPixelSize(22);
    f.setWeight(QFont::DemiBold);
    title->setFont(f);
    // The name tells a reporter which screen it was.
    auto *detail = new QLabel(name, this);
    detail->setObjectName(QStringLiteral("unavailableName"));
    detail->setAlignment(Qt::AlignCenter);
    detail->setEnabled(false);
    back_ = new QPushButton(QCoreApplication::translate("Navigator", "Back"), this);
    back_->setObjectName(QStringLiteral("unavailableBack"));
    back_->setCursor(Qt::PointingHandCursor);
    back_->setMinimumWidth(160);
    connect(back_, &QPushButton::clicked, this, [] { Navigator::instance().pop(); });
    col->addWidget(title);
    col->addWidget(detail);
    col->addWidget(back_, 0, Qt::AlignHCenter);
    col->addStretch(2);
}
