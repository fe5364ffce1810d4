#pragma once

#include "utils/hooks/hook_config.h"
#include "utils/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

// What became of a block that YAML could not read as written: read again with its values
// quoted, or dropped; `problem` says what was wrong with it.
struct FrontmatterIssue {
    enum class Kind { repaired, dropped };
    Kind kind = Kind::dropped;
    QString problem;
    bool operator==(const FrontmatterIssue&) const = default;
};

// The Markdown files with a leading "---" YAML block: skills, commands, agents, instructions.
// The frontmatter is a Json object in the block's key order; scalars keep their YAML kind.
struct SplitFrontmatterResult {
    QString body;
    Json frontmatter = Json::object();
    std::optional<FrontmatterIssue> issue;
};

enum class FrontmatterShell { bash, powershell };

// Never fails on malformed YAML: an unreadable block (after one repair attempt) gives an empty
// map and the body, and the result's issue tells. Only failures that are not YAML syntax errors
// propagate.
SplitFrontmatterResult splitFrontmatter(const QString& text);
// Records a repaired or dropped block in the diagnostic journal, naming the file; `fileKind`
// is "skill", "command" or "agent".
void recordFrontmatterIssue(const QString& fileKind, const QString& path, const FrontmatterIssue& issue);
// Double-quotes top-level "key: value" lines whose value holds YAML special characters.
QString quoteProblematicValues(const QString& yaml);

// The `paths` key: glob patterns with braces expanded, or nothing for "no path condition".
std::optional<QStringList> parseGlobPaths(const Json& value);
QStringList splitPathInFrontmatter(const Json& value);
QStringList expandBraces(const QString& pattern);

// Value readers; a value of the wrong kind reads as absent.
std::optional<QString> frontmatterOptStr(const Json& value);
bool parseBooleanFrontmatter(const Json& value);
QStringList frontmatterStrList(const Json& value);
QStringList parseAllowedTools(const Json& value);
std::optional<QString> coerceDescriptionToString(const Json& value);
QString extractDescriptionFromMarkdown(const QString& body, const QString& fallbackLabel);
std::optional<FrontmatterShell> parseShellFrontmatter(const Json& value);
// Event name -> groups; nothing when no event has a group or any group is unreadable.
std::optional<HooksConfig> parseFrontmatterHooks(const Json& value);

} // namespace tallisk
