#pragma once

#include "skills/prompt_command.h"
#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>

namespace tallisk {

class SkillRegistry;

// Reads the user's and a project's `skills` and `commands` folders into a registry. The walk
// runs on a worker; registration happens on the caller's thread. A missing folder is no error;
// an unreadable folder or file, or a file that is not UTF-8, is left out and recorded in the
// diagnostic journal ("skills.file_skipped"), as is frontmatter that was repaired or dropped.
// A file or folder the walk left out, and why, for the notice the user reads.
struct SkippedSkillFile {
    enum class Reason { unreadable, tooLarge, notUtf8, linkOutside, tooDeep };
    QString path;
    Reason reason = Reason::unreadable;
    bool operator==(const SkippedSkillFile&) const = default;
};
using SkippedSkillFiles = std::function<void(const QList<SkippedSkillFile>&)>;

class FilesystemSkillLoader {
public:
    // onSkipped, when set, hears on the caller's thread of what each load left out.
    explicit FilesystemSkillLoader(SkillRegistry& registry, SkippedSkillFiles onSkipped = {})
        : registry_(registry), onSkipped_(std::move(onSkipped))
    {
    }

    Task<void> loadUser(QString userId);
    Task<void> loadProject(QString userId, QString projectId);

    // The records of one skills folder and one commands folder, in registration order.
    static QList<PromptCommand> readSkillsFolder(const QString& root, CommandSource source);
    static QList<PromptCommand> readCommandsFolder(const QString& root, CommandSource source);

private:
    Task<void> load(QString skillsRoot, QString commandsRoot, CommandSource source);
    SkillRegistry& registry_;
    SkippedSkillFiles onSkipped_;
};

// Sets the record's prompt builder to resolveSkillPrompt over its own fields.
void attachStandardPromptBuilder(PromptCommand& skill, std::optional<QString> baseDirectory, bool executeShell = true);

} // namespace tallisk
