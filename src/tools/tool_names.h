#pragma once

#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

class ToolNames {
public:
    // Lower-case aliases ("bash", "read", "webfetch") to the canonical tool name; none otherwise.
    static std::optional<QString> ccToolNameToQv(const QString& name);
    // The canonical names of an allowed-tools list (a skill's, a slash command's); names
    // outside the alias table are dropped.
    static QSet<QString> canonicalToolNames(const QStringList& names);
    // A short past-tense verb for the chat ("Grep" gives "searched"); other names unchanged.
    static QString userFacingToolName(const QString& name);
    // The tools that drive a shared browser page, in their fixed order.
    static const QStringList& browserToolNames();
    static bool isBrowserToolName(const QString& name);
};

} // namespace tallisk
