/*
 * Answers what a definition permits and which definitions can be started. filterAgentTools puts
 * every name through agentGrantsTool, so the single check and the filtered list agree. The
 * registry scans its list in order with case-sensitive comparison; find also returns internal
 * types, which isSpawnable and spawnableTypes leave out.
 */
#include "agents/subagent_definition.h"

namespace tallisk {

QString subagentSourceName(SubagentSource source)
{
    switch (source) {
    case SubagentSource::builtIn: return QStringLiteral("builtIn");
    case SubagentSource::user: return QStringLiteral("user");
    case SubagentSource::project: return QStringLiteral("project");
    case SubagentSource::plugin: return QStringLiteral("plugin");
    case SubagentSource::policy: return QStringLiteral("policy");
    }
    // Reached only for a value outside the enumerators; gives a null QString.
    return {};
}

bool agentGrantsTool(const SubagentDefinition& d, const QString& toolName)
{
    // Denial is tested first, so it wins: with tools {Read, Edit} and disallowedTools {Edit}, Edit
    // is refused and Read granted.
    if (d.disallowedTools.contains(QLatin1String(SubagentDefinition::kAllTools)) || d.disallowedTools.contains(toolName))
        return false;
    return !d.tools || d.tools->contains(toolName);
}

QStringList filterAgentTools(const SubagentDefinition& d, const QStringList& available)
{
    QStringList out;
    for (const QString& name : available)
        if (agentGrantsTool(d, name))
            out << name;
    return out;
}

std::optional<QString> resolveModel(const SubagentDefinition& d, const QString& requestedModel)
{
    if (!requestedModel.isEmpty())
        return requestedModel;
    // An empty model or any casing, such as "Inherit", falls through to nullopt.
    if (d.model && !d.model->isEmpty() && d.model->compare(QLatin1String("inherit"), Qt::CaseInsensitive) != 0)
        return d.model;
    return std::nullopt;
}

std::optional<SubagentDefinition> SubagentRegistry::find(const QString& agentType) const
{
    for (const SubagentDefinition& d : definitions_)
        if (d.agentType == agentType)
            return d;
    return std::nullopt;
}

bool SubagentRegistry::isSpawnable(const QString& agentType) const
{
    for (const SubagentDefinition& d : definitions_)
        if (d.agentType == agentType && !d.description.isEmpty())
            return true;
    return false;
}

QStringList SubagentRegistry::spawnableTypes() const
{
    QStringList out;
    for (const SubagentDefinition& d : definitions_)
        if (!d.description.isEmpty())
            out << d.agentType;
    return out;
}

} // namespace tallisk
