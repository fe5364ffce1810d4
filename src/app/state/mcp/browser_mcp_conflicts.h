#pragma once

#include "app/state/model_providers.h"
#include "utils/async/task.h"
#include "utils/settings/user_settings.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"

#include <QtCore/QList>
#include <QtCore/QStringList>

#include <memory>
#include <optional>

namespace tallisk {

struct McpConnectionsSnapshot;

// A connected MCP server that drives a browser of its own.
struct BrowserMcpConflict {
    QString serverName;
    bool operator==(const BrowserMcpConflict&) const = default;
};

// The connected servers that offer "browser_" tools or are named like browser automation
// servers, sorted by name.
QList<BrowserMcpConflict> detectBrowserMcpConflicts(const McpConnectionsSnapshot& snapshot);

// The conflicts while the integrated browser agent is enabled; empty otherwise and while the
// MCP snapshot is not known.
class BrowserMcpConflictsNotifier : public Notifier<QList<BrowserMcpConflict>> {
public:
    BrowserMcpConflictsNotifier(Notifier<std::optional<UserSettings>>* settings,
                                Notifier<std::shared_ptr<const McpConnectionsSnapshot>>* snapshots);

private:
    QList<BrowserMcpConflict> compute() const;
    Notifier<std::optional<UserSettings>>* settings_;
    Notifier<std::shared_ptr<const McpConnectionsSnapshot>>* snapshots_;
};

extern const Provider<BrowserMcpConflictsNotifier> browserMcpConflictsProvider;

// The one set of conflicting servers the account asked not to be reminded of, in its preference
// "browser_mcp_conflict_dismissed".
class BrowserConflictDismissal {
public:
    BrowserConflictDismissal() = delete;
    static inline const QString kKey = QStringLiteral("browser_mcp_conflict_dismissed");
    // The names sorted and joined with ",".
    static QString signature(const QStringList& serverNames);
    static Task<bool> isDismissed(QString userId, QStringList serverNames);
    static Task<void> dismiss(QString userId, QStringList serverNames);
};

} // namespace tallisk
