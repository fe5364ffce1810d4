#pragma once

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <functional>

namespace tallisk::detail {

// One watch of one provider; shared by the container and the watch's subscription.
struct StateWatcher {
    std::function<void()> onChange;
    QPointer<QObject> context;
    bool hasContext = false;
    bool active = true;

    bool alive() const { return active && onChange && (!hasContext || context); }
};

} // namespace tallisk::detail
