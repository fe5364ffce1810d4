#pragma once

#include "skills/prompt_command.h"
#include "utils/error.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// A skill file that cannot become a skill (no name); loaders skip such a file.
class SkillFormatError : public Error {
public:
    explicit SkillFormatError(const QString& message) : Error(ErrorKind::parse, message, QStringLiteral("format")) {}
};

// The interpreted frontmatter keys of a skill or command file.
struct SkillFrontmatter {
    QString name;
    QString description;
    std::optional<QString> descriptionZh;
    bool hasUserSpecifiedDescription = false;
    std::optional<QString> whenToUse;
    QStringList allowedTools;
    QString context = QStringLiteral("inline");
    std::optional<QString> argumentHint;
    QStringList arguments;
    QStringList activationConditions;
    bool userInvocable = true;
    bool disableModelInvocation = false;
    std::optional<QString> model;
    QStringList platforms{QStringLiteral("desktop")};
    QStringList domains;
    std::optional<QString> version;
    std::optional<HooksConfig> hooks;
    std::optional<QStringList> paths;
    std::optional<EffortValue> effort;
    std::optional<QString> agent;
    std::optional<FrontmatterShell> shell;
};

struct ParsedSkillFile {
    SkillFrontmatter frontmatter;
    QString body;
    // Set when the frontmatter had to be repaired or was dropped; the loader reports it.
    std::optional<FrontmatterIssue> frontmatterIssue;
};

// Throws SkillFormatError when the file names no skill and no default name is given.
ParsedSkillFile parseSkillFile(const QString& text, const std::optional<QString>& defaultName = std::nullopt,
                               const QString& descriptionFallbackLabel = QStringLiteral("Skill"));

// The record of a parsed file, with the frontmatter copied; the caller sets origin and builder.
PromptCommand promptCommandFromFile(const ParsedSkillFile& file, const QString& registryName);

// The prompt of one invocation. Embedded shell commands are expanded before the arguments
// are filled in, so nothing the caller passes as arguments is ever run.
Task<QString> resolveSkillPrompt(QStringList argumentNames, QString arguments, std::optional<QString> baseDirectory,
                                 SkillInvokeContext context, std::optional<LoadedFrom> loadedFrom, QString content,
                                 bool executeShell = true);

// ${QV_USER_SKILLS_DIR} and ${QV_PROJECT_SKILLS_DIR} (and their DOVIVO_ twins) for a signed-in
// user; the text unchanged without one.
QString substituteSkillDirVars(const QString& text, const SkillInvokeContext& context);

} // namespace tallisk
