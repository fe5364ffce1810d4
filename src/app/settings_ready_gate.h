#pragma once

#include "utils/state/state_subscription.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>

class QAbstractButton;
class QStackedLayout;

namespace tallisk {

class StateContainer;
class UserSettingsController;

// Keeps the main page from being built before the user's settings are loaded: a progress page
// until then (a retry page while the first load fails), the page after.
class SettingsReadyGate : public QWidget {
    Q_OBJECT
public:
    SettingsReadyGate(StateContainer& container, std::function<QWidget*()> child, QWidget* parent = nullptr);

    bool ready() const { return child_ != nullptr; }
    QWidget* child() const { return child_; }
    bool failed() const;
    QAbstractButton* retryButton() const { return retry_; }

private:
    void sync();

    StateContainer& container_;
    std::function<QWidget*()> build_;
    QStackedLayout* stack_;
    QWidget* loading_;
    QWidget* failed_;
    QAbstractButton* retry_;
    std::weak_ptr<UserSettingsController> controller_;
    QPointer<QWidget> child_;
};

} // namespace tallisk
