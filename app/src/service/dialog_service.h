#pragma once

#include "foundation/service_registry.h"

#include <QCoroTask>
#include <QString>

#include <functional>

// Modal dialogs the services and screens share.
class DialogService : public Service {
    Q_OBJECT
public:
    using Service::Service;
    QCoro::Task<> init();

    // One-field text dialog with "取消" and "确定". "确定" calls onText with the text; "取消" and a
    // tap outside do not. Completes with the text when the dialog closes ("" after "取消").
    QCoro::Task<QString> inputDialog(std::function<void(const QString &)> onText, const QString &title);
};
