#pragma once
// One instance per service type, registered after its init, found by type for the whole run.

#include <QObject>
#include <QStringList>

#include <memory>
#include <typeindex>
#include <utility>
#include <vector>

class Service : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Runs when the registry disposes the service (process end or a test's reset).
    virtual void onClose() {}
};

class ServiceRegistry {
public:
    static ServiceRegistry &instance();

    template <class T>
    T *put(std::unique_ptr<T> service) {
        static_assert(std::is_base_of_v<Service, T>);
        T *raw = service.get();
        putErased(std::type_index(typeid(T)), std::unique_ptr<Service>(service.release()),
                  QString::fromLatin1(T::staticMetaObject.className()));
        return raw;
    }

    template <class T>
    T *find() const {
        return static_cast<T *>(findErased(std::type_index(typeid(T))));
    }

    // Class names in registration order.
    QStringList order() const;
    // Disposes every service, last registered first, running each one's onClose.
    void clear();

private:
    struct Entry {
        std::type_index type;
        QString name;
        std::unique_ptr<Service> service;
    };
    void putErased(std::type_index type, std::unique_ptr<Service> service, QString name);
    Service *findErased(std::type_index type) const;
    std::vector<Entry> entries_;
};
