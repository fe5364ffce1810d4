#pragma once

#include <QtCore/QString>

#include <optional>

namespace tallisk {

class ToolNames {
public:
    // Lower-case aliases ("bash", "read", "webfetch") to the canonical tool name; none otherwise.
    static std::optional<QString> ccToolNameToQv(const QString& name);
};

} // namespace tallisk
