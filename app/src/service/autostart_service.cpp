#include "service/autostart_service.h"

#include <QCoreApplication>

AutostartService::AutostartService(std::unique_ptr<LaunchAtStartup> backend, QObject *parent)
    : Service(parent), backend_(backend ? std::move(backend) : LaunchAtStartup::create()) {}

QCoro::Task<> AutostartService::init() {
    backend_->setup(QCoreApplication::applicationName(), QCoreApplication::applicationFilePath());
    isEnabled.set(backend_->isEnabled());
    co_return;
}
