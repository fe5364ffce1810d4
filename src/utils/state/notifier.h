#pragma once

#include <QtCore/QObject>

#include <concepts>
#include <utility>

namespace tallisk {

// The signal half of Notifier<T>; moc cannot handle a template.
class NotifierBase : public QObject {
    Q_OBJECT
public:
    explicit NotifierBase(QObject* parent = nullptr);
    ~NotifierBase() override;

Q_SIGNALS:
    void changed();
};

// Holds a value and emits changed when it is set to a different one (every set, for types
// without ==).
template <typename T>
class Notifier : public NotifierBase {
public:
    explicit Notifier(T initial = T()) : value_(std::move(initial)) {}

    const T& value() const noexcept { return value_; }

    void set(T value)
    {
        if constexpr (std::equality_comparable<T>) {
            if (value == value_)
                return;
        }
        value_ = std::move(value);
        // Last statement: a listener may dispose of this notifier.
        Q_EMIT changed();
    }

private:
    T value_;
};

} // namespace tallisk
