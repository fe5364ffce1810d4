#include "services/mcp/mcp_tool_names.h"

#include <QtCore/QStringList>

#include <algorithm>

namespace tallisk {

namespace {

bool isNameChar(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
}

// What the replacement made of a name no rule can name: nothing but underscores, or a doubled
// one that the name did not have (a name in Chinese, say).
bool unnameable(const QString& name, const QString& tidied)
{
    const bool onlyUnderscores = std::all_of(tidied.begin(), tidied.end(), [](QChar c) { return c == u'_'; });
    return onlyUnderscores || (tidied.contains(QStringLiteral("__")) && !name.contains(QStringLiteral("__")));
}

// Each character beyond ASCII as "u" and its code point in hex, so that the name stays readable
// to the rules and names that differ stay apart.
QString spelledOut(const QString& name)
{
    QString out;
    for (char32_t c : name.toUcs4()) {
        if (c < 0x80)
            out += isNameChar(QChar(char16_t(c))) ? QChar(char16_t(c)) : QChar(u'_');
        else
            out += QStringLiteral("u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
    }
    return out;
}

} // namespace

QString normalizeNameForMcp(const QString& name)
{
    QString out = name;
    for (QChar& c : out) {
        if (!isNameChar(c))
            c = u'_';
    }
    if (!name.startsWith(QLatin1String(kHostedConnectorPrefix)))
        return !name.isEmpty() && unnameable(name, out) && spelledOut(name) != out ? spelledOut(name) : out;
    QString squeezed;
    squeezed.reserve(out.size());
    for (QChar c : out) {
        if (c == u'_' && squeezed.endsWith(u'_'))
            continue;
        squeezed += c;
    }
    if (squeezed.startsWith(u'_'))
        squeezed.remove(0, 1);
    if (squeezed.endsWith(u'_'))
        squeezed.chop(1);
    return squeezed;
}

QString mcpServerRuleName(const QString& serverName)
{
    return QStringLiteral("mcp__") + normalizeNameForMcp(serverName);
}

QString getMcpPrefix(const QString& serverName)
{
    return mcpServerRuleName(serverName) + QStringLiteral("__");
}

QString buildMcpToolName(const QString& serverName, const QString& toolName)
{
    return getMcpPrefix(serverName) + normalizeNameForMcp(toolName);
}

std::optional<McpNameInfo> mcpInfoFromString(const QString& toolName)
{
    const QStringList parts = toolName.split(QStringLiteral("__"));
    if (parts.size() < 2 || parts[0] != u"mcp" || parts[1].isEmpty())
        return std::nullopt;
    McpNameInfo info;
    info.serverName = parts[1];
    if (parts.size() > 2)
        info.toolName = parts.mid(2).join(QStringLiteral("__"));
    return info;
}

} // namespace tallisk
