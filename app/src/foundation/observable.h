#pragma once
// A holder of one value whose observers hear when the value is replaced. Changing a field inside a
// held record does not notify; call refresh() for that.

#include <QObject>

#include <concepts>
#include <utility>

class ObservableBase : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Notifies the observers without replacing the value.
    void refresh() { emit changed(); }

signals:
    void changed();
};

template <class T>
class Observable : public ObservableBase {
public:
    explicit Observable(T initial = T{}, QObject *parent = nullptr)
        : ObservableBase(parent), value_(std::move(initial)) {}

    const T &value() const { return value_; }
    const T &operator()() const { return value_; }

    // Replacing with an equal value is not a change (when T can be compared).
    void set(T value) {
        if constexpr (std::equality_comparable<T>) {
            if (value == value_) return;
        }
        value_ = std::move(value);
        emit changed();
    }
    Observable &operator=(T value) {
        set(std::move(value));
        return *this;
    }

    // Calls `fn(value)` on every change while `context` lives.
    template <class F>
    QMetaObject::Connection observe(QObject *context, F fn) {
        return QObject::connect(this, &ObservableBase::changed, context, [this, fn] { fn(value_); });
    }

private:
    T value_;
};
