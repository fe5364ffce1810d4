#pragma once

#include "skills/frontmatter.h"
#include "utils/json.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// The keys of an agent file's frontmatter as written; the loaders decide what they mean.
struct AgentFrontmatter {
    std::optional<QString> name;
    Json description;
    Json whenToUse;
    Json tools;
    Json skills;
    Json disallowedTools;
    Json model;
    Json background;
    Json maxTurns;
    Json effort;
    Json memory;
    Json mcpServers;
    Json hooks;
};

struct ParsedAgentFile {
    AgentFrontmatter frontmatter;
    QString body;
    // Set when the frontmatter had to be repaired or was dropped; the loader reports it.
    std::optional<FrontmatterIssue> frontmatterIssue;
};

// Throws FormatError when neither the frontmatter nor defaultName gives a name.
ParsedAgentFile parseAgentFile(const QString& text, const std::optional<QString>& defaultName = std::nullopt);

} // namespace tallisk
