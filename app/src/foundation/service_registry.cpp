#include "foundation/service_registry.h"

#include <stdexcept>

ServiceRegistry &ServiceRegistry::instance() {
    static ServiceRegistry registry;
    return registry;
}

void ServiceRegistry::putErased(std::type_index type, std::unique_ptr<Service> service, QString name) {
    for (const auto &e : entries_) {
        if (e.type == type) throw std::logic_error("service registered twice: " + name.toStdString());
    }
    entries_.push_back(Entry{type, std::move(name), std::move(service)});
}

Service *ServiceRegistry::findErased(std::type_index type) const {
    for (const auto &e : entries_) {
        if (e.type == type) return e.service.get();
    }
    return nullptr;
}

QStringList ServiceRegistry::order() const {
    QStringList names;
    for (const auto &e : entries_) names << e.name;
    return names;
}

void ServiceRegistry::clear() {
    while (!entries_.empty()) {
        auto entry = std::move(entries_.back());
        entries_.pop_back();
        entry.service->onClose();
    }
}
