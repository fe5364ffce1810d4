/*
 * Finds connected MCP servers that bring browser automation of their own, and remembers which set
 * of them an account no longer wants to hear about. Detection is a plain function over one
 * connection snapshot. The notifier runs it again whenever the settings or the snapshot change,
 * and yields an empty list while the feature is off. A dismissal is stored as one signature per
 * account.
 */
#include "app/state/mcp/browser_mcp_conflicts.h"
#include "platform/account_stores.h"

#include "app/state/mcp/mcp_providers.h"
#include "app/state/settings_providers.h"
#include "platform/app_preferences.h"
#include "platform/preference_store.h"
#include "services/mcp/mcp_connection_manager.h"
#include "tool.h"
#include "utils/state/state_container.h"

#include <QtCore/QSet>

#include <algorithm>

namespace tallisk {

namespace {

const QString kFeature = QStringLiteral("browser_agent");

bool browserLikeName(const QString& name)
{
    // Short common words count only as the whole name, so "chrome" matches and "chrome-extension"
    // does not. "playwright" and "puppeteer" count anywhere in the name, as in "Playwright-Extra".
    static const QSet<QString> exact = {"playwright", "playwright-mcp", "puppeteer", "puppeteer-mcp", "browser",
                                        "browser-mcp", "chrome-devtools", "chrome", "selenium"};
    const QString lower = name.toLower();
    return exact.contains(lower) || lower.contains(QLatin1String("playwright")) || lower.contains(QLatin1String("puppeteer"));
}

} // namespace

QList<BrowserMcpConflict> detectBrowserMcpConflicts(const McpConnectionsSnapshot& snapshot)
{
    QSet<QString> withBrowserTools;
    for (const std::shared_ptr<AiTool>& tool : *snapshot.tools) {
        const QString name = tool->name();
        if (!name.startsWith(QLatin1String("mcp__")))
            continue;
        // "mcp__tools__browser_navigate" leaves "tools__browser_navigate"; the separator is at 5,
        // so the server is "tools" and the tool "browser_navigate". A position of -1 means no
        // separator and 0 an empty server name, and both are skipped.
        const QString rest = name.mid(5);
        const qsizetype split = rest.indexOf(QLatin1String("__"));
        if (split <= 0)
            continue;
        if (rest.mid(split + 2).startsWith(QLatin1String("browser_")))
            withBrowserTools.insert(rest.left(split));
    }
    QList<BrowserMcpConflict> out;
    // Status is checked here and not while the tools are gathered, so a tool in the list never
    // makes a server that is not connected a conflict.
    for (const McpConnectionState& s : snapshot.states)
        if (s.status == McpConnectionStatus::connected && (withBrowserTools.contains(s.name) || browserLikeName(s.name)))
            out << BrowserMcpConflict{s.name};
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.serverName < b.serverName; });
    return out;
}

BrowserMcpConflictsNotifier::BrowserMcpConflictsNotifier(Notifier<std::optional<UserSettings>>* settings,
                                                         Notifier<std::shared_ptr<const McpConnectionsSnapshot>>* snapshots)
    : settings_(settings), snapshots_(snapshots)
{
    set(compute());
    QObject::connect(settings_, &NotifierBase::changed, this, [this] { set(compute()); });
    if (snapshots_)
        QObject::connect(snapshots_, &NotifierBase::changed, this, [this] { set(compute()); });
}

QList<BrowserMcpConflict> BrowserMcpConflictsNotifier::compute() const
{
    // A null snapshot source and a source with a null value both count as not known; the settings
    // source must not be null.
    const std::optional<UserSettings>& s = settings_->value();
    if (!s || !s->enabledFeatureIds.contains(kFeature) || !snapshots_ || !snapshots_->value())
        return {};
    return detectBrowserMcpConflicts(*snapshots_->value());
}

const Provider<BrowserMcpConflictsNotifier> browserMcpConflictsProvider(QStringLiteral("browserMcpConflictsProvider"), [](StateContainer& c) {
    Notifier<std::optional<UserSettings>>* settings = &c.read(userSettingsProvider);
    return BrowserMcpConflictsNotifier(settings, &c.read(mcpSnapshotProvider));
});

QString BrowserConflictDismissal::signature(const QStringList& serverNames)
{
    QStringList sorted = serverNames;
    std::sort(sorted.begin(), sorted.end());
    return sorted.join(u',');
}

Task<bool> BrowserConflictDismissal::isDismissed(QString userId, QStringList serverNames)
{
    const std::optional<QString> stored = accountPreferences(userId).getString(kKey);
    // Compares the whole set: after "chrome" was dismissed, "chrome,playwright" is reported again.
    co_return stored && *stored == signature(serverNames);
}

Task<void> BrowserConflictDismissal::dismiss(QString userId, QStringList serverNames)
{
    // One key holds one signature, so a new dismissal replaces the one before.
    accountPreferences(userId).setString(kKey, signature(serverNames));
    co_return;
}

} // namespace tallisk
