/*
 * Builds one conversation's skill registry as a coroutine that awaits one source after another,
 * and later swaps out its MCP part without a rebuild. Order within the build decides which of two
 * equally named files wins; between origins the registry applies its own precedence. The user id
 * gates both files and plugins, and the project id adds the project's files and watch folders.
 */
#include "skills/skill_registry_builder.h"

#include "skills/bundled_skill_loader.h"
#include "skills/filesystem_skill_loader.h"
#include "skills/skill_registry.h"
#include "tools/file_tools_sandbox.h"

namespace tallisk {

// Taking the sources by value keeps them in the coroutine frame, so their callbacks and lists stay
// alive across each suspension.
Task<std::shared_ptr<SkillRegistry>> buildSkillRegistry(SkillRegistrySources sources)
{
    // Given the conversation's set, the new registry works on it by reference, so skills activated
    // earlier start out active; otherwise it begins with a set of its own.
    auto registry = sources.activatedNames ? std::make_shared<SkillRegistry>(*sources.activatedNames)
                                           : std::make_shared<SkillRegistry>();
    co_await BundledSkillLoader(*registry, sources.defaultSettingsJson).loadAll();
    if (!sources.userId.isEmpty()) {
        // One after the other: a later registration of a name wins, so project beats user.
        if (!sources.restrictedToPlugins) {
            FilesystemSkillLoader files(*registry, sources.onSkippedFiles);
            co_await files.loadUser(sources.userId);
            if (!sources.projectId.isEmpty())
                co_await files.loadProject(sources.userId, sources.projectId);
        }
        // Outside the restriction check on purpose: restricting skills to plugins drops the files
        // but must still load these.
        if (sources.loadPlugins) {
            const QString projectDir = sources.projectId.isEmpty()
                                           ? QString()
                                           : FileToolsSandbox::projectDirPathSync(sources.userId, sources.projectId);
            // Made before it is awaited: g++ 12 destroys the call's argument copies twice when
            // they are made inside the co_await.
            Task<void> plugins = sources.loadPlugins(*registry, sources.userId, projectDir);
            co_await std::move(plugins);
        }
    }
    for (const PromptCommandPtr& s : sources.mcpSkills)
        registry->registerRemote(s);
    logSkillsLoaded(*registry, sources.logEvent);
    co_return registry;
}

void replaceRemoteSkills(SkillRegistry& registry, const QList<PromptCommandPtr>& mcpSkills)
{
    // Clearing first removes prompts that are absent from the new list; an empty list therefore
    // leaves no MCP skills, while the other origins stay as they are.
    registry.clearRemote();
    for (const PromptCommandPtr& s : mcpSkills)
        registry.registerRemote(s);
}

QStringList skillWatchRoots(const QString& userId, const QString& activeProjectId)
{
    // Project folders are looked up under the user id, so a project without a user yields nothing
    // to watch.
    if (userId.isEmpty())
        return {};
    QStringList roots{FileToolsSandbox::skillsPath(userId), FileToolsSandbox::userCommandsPath(userId)};
    if (!activeProjectId.isEmpty())
        roots << FileToolsSandbox::projectSkillsPath(userId, activeProjectId)
              << FileToolsSandbox::projectCommandsPath(userId, activeProjectId);
    return roots;
}

} // namespace tallisk
