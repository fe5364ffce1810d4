#pragma once

#include "utils/hooks/hook_event.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// The help texts of one event on the hooks settings page (English source texts).
struct HookEventDoc {
    QString when;
    std::optional<QString> matcherHint; // none: the event has no matcher
    QString behavior;
    bool operator==(const HookEventDoc&) const = default;
};

HookEventDoc hookEventDoc(HookEvent event);

} // namespace tallisk
