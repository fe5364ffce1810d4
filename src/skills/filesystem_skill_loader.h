#pragma once

#include "skills/prompt_command.h"
#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QString>

namespace tallisk {

class SkillRegistry;

// Reads the user's and a project's `skills` and `commands` folders into a registry. The walk
// runs on a worker; registration happens on the caller's thread. A missing folder is no error;
// an unreadable folder or file, or a file that is not UTF-8, is left out and recorded in the
// diagnostic journal ("skills.file_skipped"), as is frontmatter that was repaired or dropped.
class FilesystemSkillLoader {
public:
    explicit FilesystemSkillLoader(SkillRegistry& registry) : registry_(registry) {}

    Task<void> loadUser(QString userId);
    Task<void> loadProject(QString userId, QString projectId);

    // The records of one skills folder and one commands folder, in registration order.
    static QList<PromptCommand> readSkillsFolder(const QString& root, CommandSource source);
    static QList<PromptCommand> readCommandsFolder(const QString& root, CommandSource source);

private:
    Task<void> load(QString skillsRoot, QString commandsRoot, CommandSource source);
    SkillRegistry& registry_;
};

// Sets the record's prompt builder to resolveSkillPrompt over its own fields.
void attachStandardPromptBuilder(PromptCommand& skill, std::optional<QString> baseDirectory, bool executeShell = true);

} // namespace tallisk
