#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

class ToolNames {
public:
    // Lower-case aliases ("bash", "read", "webfetch") to the canonical tool name; none otherwise.
    static std::optional<QString> ccToolNameToQv(const QString& name);
    // A short past-tense verb for the chat ("Grep" gives "searched"); other names unchanged.
    static QString userFacingToolName(const QString& name);
    // The tools that drive a shared browser page, in their fixed order.
    static const QStringList& browserToolNames();
    static bool isBrowserToolName(const QString& name);
};

} // namespace tallisk
