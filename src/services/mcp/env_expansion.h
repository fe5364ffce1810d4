#pragma once

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

struct ExpandResult {
    QString expanded;
    QStringList missingVars; // in order of appearance, repeats kept

    bool operator==(const ExpandResult&) const = default;
};

// Replaces ${NAME} and ${NAME:-default} in one pass. The source of values is overrides when
// given, otherwise the process environment, never both; an unresolved reference without a
// default stays as written and its name is reported.
ExpandResult expandEnvVarsInString(const QString& text, const std::optional<QMap<QString, QString>>& overrides = std::nullopt);

} // namespace tallisk
