#pragma once

#include "utils/state/state_subscription.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <functional>

class QStackedLayout;

namespace tallisk {

class StateContainer;

// Keeps the main page from being built before the user's settings are loaded: a progress page
// until then, the page after.
class SettingsReadyGate : public QWidget {
    Q_OBJECT
public:
    SettingsReadyGate(StateContainer& container, std::function<QWidget*()> child, QWidget* parent = nullptr);

    bool ready() const { return child_ != nullptr; }
    QWidget* child() const { return child_; }

private:
    void sync();

    StateContainer& container_;
    std::function<QWidget*()> build_;
    QStackedLayout* stack_;
    QWidget* loading_;
    QPointer<QWidget> child_;
};

} // namespace tallisk
