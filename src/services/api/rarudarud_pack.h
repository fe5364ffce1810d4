#pragma once

#include "utils/json.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// The packed request of the messages API: an optional system text and the messages as sent.
// The packer fills it; callers put their own system text in.
struct RarudarudPack {
    std::optional<QString> system;
    Json messages = Json::array();
};

} // namespace tallisk
