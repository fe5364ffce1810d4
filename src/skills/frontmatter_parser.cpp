/*
 * Reads an agent file by splitting off its frontmatter and copying the known keys into a struct.
 * Only the name is checked and trimmed; the other values pass through as raw Json.
 */
#include "skills/frontmatter_parser.h"

#include "skills/frontmatter.h"
#include "utils/failures.h"

namespace tallisk {

ParsedAgentFile parseAgentFile(const QString& text, const std::optional<QString>& defaultName)
{
    const SplitFrontmatterResult split = splitFrontmatter(text);
    const Json& fm = split.frontmatter;
    // A missing key reads as null, the same as a key without a value. The contains test is needed
    // because indexing a const Json object with an absent key is undefined.
    const auto key = [&fm](const char* k) { return fm.contains(k) ? fm[k] : Json(); };
    ParsedAgentFile parsed;
    parsed.body = split.body;
    parsed.frontmatterIssue = split.issue;
    AgentFrontmatter& f = parsed.frontmatter;
    f.name = frontmatterOptStr(key("name"));
    // A blank or non-text name counts as absent, so the default replaces it too.
    if (!f.name && defaultName && !defaultName->trimmed().isEmpty())
        f.name = defaultName->trimmed();
    if (!f.name) {
        QString message = QStringLiteral("Agent file must declare a \"name\" (or a default name)");
        // The name may be in a block that could not be read: say so, or the cause stays hidden.
        if (split.issue && split.issue->kind == FrontmatterIssue::Kind::dropped)
            message += QStringLiteral("; its frontmatter could not be read: ") + split.issue->problem;
        throw FormatError(message);
    }
    f.description = key("description");
    f.whenToUse = key("when-to-use");
    f.tools = key("tools");
    f.skills = key("skills");
    f.disallowedTools = key("disallowedTools");
    f.model = key("model");
    f.background = key("background");
    f.maxTurns = key("maxTurns");
    f.effort = key("effort");
    f.memory = key("memory");
    f.mcpServers = key("mcpServers");
    f.hooks = key("hooks");
    return parsed;
}

} // namespace tallisk
