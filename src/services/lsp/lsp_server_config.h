#pragma once

#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <utility>

namespace tallisk {

enum class LspTransport { stdio, socket };

// One language server of a plugin's configuration.
struct LspServerConfig {
    QString command;
    QStringList args;
    // Extension with its dot to language identifier, in the order written.
    QList<std::pair<QString, QString>> extensionToLanguage;
    LspTransport transport = LspTransport::stdio;
    QMap<QString, QString> env;
    std::optional<Json> initializationOptions;
    std::optional<Json> settings;
    std::optional<QString> workspaceFolder;
    std::optional<int> startupTimeout;
    std::optional<int> shutdownTimeout;
    std::optional<bool> restartOnCrash;
    std::optional<int> maxRestarts;
    std::optional<QString> scope;
    std::optional<QString> source;
    bool operator==(const LspServerConfig&) const = default;

    // The language of a lower-case extension, or none.
    std::optional<QString> languageFor(const QString& extension) const;
    // Reads the JSON form; a member of the wrong type is a FormatError.
    static LspServerConfig fromJson(const Json& json);
};

} // namespace tallisk
