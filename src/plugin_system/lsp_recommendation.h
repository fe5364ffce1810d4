#pragma once

#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

// A marketplace plugin that would bring a language server for a file type.
struct LspPluginRecommendation {
    QString pluginId;
    QString pluginName;
    QString marketplaceName;
    std::optional<QString> description;
    QStringList extensions; // lower case, with their dot
    QString command;
    bool operator==(const LspPluginRecommendation&) const = default;
};

struct LspServerSummary {
    QString command;
    QStringList extensions;
};
// The first server's command and every server's extensions of a catalog entry's "lspServers";
// none for a path (not followed) or without a command and an extension.
std::optional<LspServerSummary> extractLspInfo(const Json& lspServers);

// Where the user's answers to recommendations go. It keeps none of them: nothing is ever
// disabled or never suggested, and the updates have no lasting effect.
class LspRecommendationStore {
public:
    Task<bool> isDisabled() const;
    Task<QStringList> neverPlugins() const;
    Task<void> disable();
    Task<void> addToNeverSuggest(QString pluginId);
    Task<void> incrementIgnoredCount();
};
LspRecommendationStore& lspRecommendationStore();

// Plugins of the user's cached catalogs (nothing is fetched) with a language server for the
// file's extension, not installed yet, whose command this machine has.
Task<QList<LspPluginRecommendation>> getMatchingLspPlugins(QString userId, QString filePath);

// Whether the command is found on this machine; each answer is kept for the process.
Task<bool> isBinaryInstalled(QString command);

} // namespace tallisk
