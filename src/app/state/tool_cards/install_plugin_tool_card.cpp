#include "app/state/tool_cards/install_plugin_tool_card.h"

#include "plugin_system/plugin_components.h"
#include "utils/i18n/i18n.h"

namespace tallisk {

namespace {

const Json& pluginResultData(const Json& r)
{
    static const Json empty = Json::object();
    if (r.is_object() && r.contains("data") && r["data"].is_object())
        return r["data"];
    return r.is_object() ? r : empty;
}

ToolCardResult installCard(const Json& d)
{
    if (d.contains("ok") && d["ok"] == false)
        return ToolCardResult::withSummary(I(QStringLiteral("Install failed")), true);
    const QString name = jsonString(d, "name");
    // What it runs once enabled is named, not only the folder it came from.
    // Counted from the lists, in the interface language; a result written before they were
    // kept has only the tool's own text.
    QString runs;
    if (d.contains("components") && d["components"].is_object()) {
        const Json& c = d["components"];
        const auto count = [&c](const char* key) { return c.contains(key) && c[key].is_array() ? qsizetype(c[key].size()) : qsizetype(0); };
        const bool listed = c.contains("hooks") || c.contains("mcp_servers") || c.contains("lsp_servers") || c.contains("agents");
        runs = listed ? pluginRunsShown(count("hooks"), count("mcp_servers"), count("lsp_servers"), count("agents")) : jsonString(c, "runs");
    }
    const QString shown = name.isEmpty() ? I(QStringLiteral("plugin")) : name;
    return ToolCardResult::withSummary(runs.isEmpty() ? I(QStringLiteral("Installed {name}"), {{QStringLiteral("name"), shown}})
                                                      : I(QStringLiteral("Installed {name} (runs {runs})"), {{QStringLiteral("name"), shown}, {QStringLiteral("runs"), runs}}));
}

} // namespace

std::optional<ToolCardResult> InstallPluginToolCard::buildToolResultCard(const Json& resultMap, bool) const
{
    return installCard(pluginResultData(resultMap));
}

std::optional<ToolCardResult> InstallPluginToolCard::buildToolUseErrorMessage(const Json&, bool) const
{
    return ToolCardResult::withSummary(I(QStringLiteral("Install failed")), true);
}

} // namespace tallisk
