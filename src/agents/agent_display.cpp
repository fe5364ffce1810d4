/*
 * Turns agent definitions into what a page lists: groups by source with override marks, and short
 * texts for source, model and file. resolveAgentOverrides takes the two lists that
 * loadAgentDefinitions returns and compares them by agent type. Fixed labels go through I(), while
 * model names and file paths are shown as they are.
 */
#include "agents/agent_display.h"

#include "utils/i18n/i18n.h"

#include <QtCore/QHash>
#include <QtCore/QSet>

#include <algorithm>

namespace tallisk {

const QList<SubagentSource>& agentSourceGroups()
{
    static const QList<SubagentSource> order{SubagentSource::user, SubagentSource::project, SubagentSource::policy,
                                             SubagentSource::plugin, SubagentSource::builtIn};
    return order;
}

QList<AgentDisplayGroup> resolveAgentOverrides(const QList<SubagentDefinition>& all,
                                               const QList<SubagentDefinition>& active)
{
    QHash<QString, SubagentSource> activeSource;
    for (const SubagentDefinition& d : active)
        activeSource.insert(d.agentType, d.source);
    QHash<int, QList<AgentDisplayEntry>> bySource;
    QSet<QString> seen;
    for (const SubagentDefinition& d : all) {
        // The zero character keeps type and source name apart, so two different pairs cannot join
        // into the same key. Of several definitions with the same type and source, the first is
        // listed.
        const QString key = d.agentType + QChar(0) + subagentSourceName(d.source);
        if (seen.contains(key))
            continue;
        seen.insert(key);
        AgentDisplayEntry entry{d, std::nullopt};
        const auto it = activeSource.constFind(d.agentType);
        // A type missing from active gets no mark, just like a definition whose own source is the
        // active one.
        if (it != activeSource.cend() && *it != d.source)
            entry.overriddenBy = *it;
        bySource[int(d.source)].append(std::move(entry));
    }
    QList<AgentDisplayGroup> groups;
    for (SubagentSource source : agentSourceGroups()) {
        // value() gives an empty list for a source without entries, so its group is still appended
        // and callers can index groups by their place in the order.
        QList<AgentDisplayEntry> entries = bySource.value(int(source));
        // Stable, so types that differ in letter case alone keep their load order.
        std::stable_sort(entries.begin(), entries.end(), [](const AgentDisplayEntry& a, const AgentDisplayEntry& b) {
            return a.definition.agentType.toLower() < b.definition.agentType.toLower();
        });
        groups.append(AgentDisplayGroup{source, std::move(entries)});
    }
    return groups;
}

QString agentSourceLabel(SubagentSource source)
{
    switch (source) {
    case SubagentSource::builtIn: return I(QStringLiteral("Built-in"));
    case SubagentSource::user: return I(QStringLiteral("User"));
    case SubagentSource::project: return I(QStringLiteral("Project"));
    case SubagentSource::plugin: return I(QStringLiteral("Plugin"));
    case SubagentSource::policy: return I(QStringLiteral("Managed"));
    }
    return {};
}

QString agentModelDisplay(const std::optional<QString>& model)
{
    if (!model || model->isEmpty())
        return I(QStringLiteral("Inherit (default)"));
    // Exact match: "INHERIT" would be shown as it stands. Agent files do not get here with either,
    // as buildAgentDefinition leaves the model unset for both.
    if (*model == QLatin1String("inherit"))
        return I(QStringLiteral("Inherit"));
    return *model;
}

QString agentFilePathDisplay(const SubagentDefinition& d)
{
    if (d.source == SubagentSource::builtIn)
        return I(QStringLiteral("Built-in"));
    // The part before the first colon: "tools:reviewer" gives "tools". A type without a colon is
    // shown whole.
    if (d.source == SubagentSource::plugin)
        return I(QStringLiteral("Plugin: {name}"), {{QStringLiteral("name"), d.agentType.section(u':', 0, 0)}});
    // The file name may differ from the type, which comes from the frontmatter. Subfolders are not
    // shown.
    return QStringLiteral("agents/") + d.fileName.value_or(d.agentType) + QStringLiteral(".md");
}

} // namespace tallisk
