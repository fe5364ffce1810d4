#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

struct SubagentDefinition;

// The parent's tools that a new subagent receives, in the parent's order. MCP tools skip the
// fixed lists and the allowed list but not the disallowed one; an allowed list of none or the
// single "*" allows every tool; a disallowed "*" takes every tool away, MCP tools too.
QStringList filterToolNamesForSubagent(const QStringList& disallowed, const std::optional<QStringList>& allowed,
                                       const QStringList& parentTools, bool isAsync, bool isBuiltIn);

// The same from a definition's tools, disallowed tools and source.
QStringList filterToolNamesForSubagent(const SubagentDefinition& definition, const QStringList& parentTools, bool isAsync);

} // namespace tallisk
