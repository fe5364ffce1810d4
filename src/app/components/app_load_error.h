#pragma once

#include <QtWidgets/QWidget>

#include <exception>
#include <functional>

namespace tallisk {

// The standard view of a screen whose data failed to load, with a retry button.
class AppLoadError : public QWidget {
    Q_OBJECT
public:
    AppLoadError(const QString& errorText, std::function<void()> onRetry, QWidget* parent = nullptr);
    AppLoadError(std::exception_ptr error, std::function<void()> onRetry, QWidget* parent = nullptr);
    static QString messageFor(const QString& errorText);
    QString message() const { return message_; }

private:
    QString message_;
};


} // namespace tallisk
