/*
 * Turns plugin folders into prompt commands and puts those of the enabled plugins into a registry.
 * Build handles one plugin: run() goes through command folders, listed paths, inline texts and
 * skills, and what parses ends in add(), which appends a PromptCommand to out. These steps share
 * one set of seen paths, so a file reached by two routes gives one command and the earlier route
 * wins. loadAll() reads ahead on a worker, loads the plugins, builds their commands on a pool and
 * touches the registry only after that work is awaited.
 */
#include "plugin_system/plugin_loader.h"

#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/plugin_components.h"
#include "plugin_system/plugin_options_storage.h"
#include "skills/skill_file.h"
#include "skills/skill_registry.h"
#include "utils/async/future.h"
#include "utils/error.h"
#include "utils/async/on_worker.h"
#include "utils/files/folder_walk.h"
#include "plugin_system/plugin_json.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QStringDecoder>

namespace tallisk {

namespace {


bool isMarkdownName(const QString& name) { return name.endsWith(QLatin1String(".md"), Qt::CaseInsensitive); }
bool isSkillFile(const QString& name) { return name.compare(QLatin1String("SKILL.md"), Qt::CaseInsensitive) == 0; }
// The three characters go whatever their case: "Deploy.MD" gives "Deploy", while "notes.txt" comes
// back whole.
QString withoutMd(const QString& name) { return isMarkdownName(name) ? name.chopped(3) : name; }
// Makes spellings of one path comparable: "/p/a/../b.md" and "/p/b.md" share a key. Links are not
// resolved here.
QString pathKey(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

// Collects the commands of one plugin in a single run(). It only refers to the plugin and the user
// id, so both must outlive the run; the prompt closures it creates hold their own copies.
struct Build {
    const LoadedPlugin& plugin;
    const QString& userId;
    // Off for the consent: what it lists stays the same wherever the folder is read from.
    bool fillPluginValues = true;
    // Keys from pathKey(), shared by the command and skill steps. Inline content has no file and
    // never enters here.
    QSet<QString> seen;
    QList<PromptCommand> out;

    // Returns false for a path met before, which callers take as "skip". The path is marked before
    // the file is read, so one that fails to parse is not tried again by a later route.
    bool markSeen(const QString& path)
    {
        const QString key = pathKey(path);
        if (seen.contains(key))
            return false;
        seen.insert(key);
        return true;
    }

    // With base "/p/commands", the folder "/p/commands/db/admin" gives "db:admin" and the base
    // itself gives an empty string.
    QString relativeNamespace(const QString& folder, const QString& base) const
    {
        const QString f = QDir::cleanPath(folder);
        const QString b = QDir::cleanPath(base);
        // A SKILL.md lying directly in the base makes the caller ask about the base's parent.
        // Without this test the relative path would be ".." and end up in the command's name.
        if (!f.startsWith(b))
            return {};
        const QString rel = QDir(b).relativeFilePath(f);
        if (rel == u"." || rel.isEmpty())
            return {};
        return rel.split(u'/', Qt::SkipEmptyParts).join(u':');
    }

    // For plugin "acme" and base "/p/commands", "db/reset.md" below the base becomes
    // "acme:db:reset". Given "db/reset/SKILL.md" the result is the same, because the skill's
    // folder supplies the last part and the namespace starts one level higher.
    QString commandNameFromFile(const QString& file, const QString& base) const
    {
        const QFileInfo info(file);
        QString ns;
        QString leaf;
        if (isSkillFile(info.fileName())) {
            const QFileInfo skillFolder(info.path());
            ns = relativeNamespace(skillFolder.path(), base);
            leaf = skillFolder.fileName();
        } else {
            ns = relativeNamespace(info.path(), base);
            leaf = withoutMd(info.fileName());
        }
        return ns.isEmpty() ? QString(plugin.name + u':' + leaf) : QString(plugin.name + u':' + ns + u':' + leaf);
    }

    // A plugin ships its own folder: links count where they resolve inside it, and a folder
    // holding a SKILL.md is one skill, not more commands below it.
    void walk(const QString& folder, QStringList& files) const
    {
        FolderWalk::walk(folder, plugin.path, [&](const QFileInfo& e, int) {
            if (e.isDir())
                return !QFileInfo(QDir(e.path()).filePath(QStringLiteral("SKILL.md"))).isFile();
            if (e.isFile() && isMarkdownName(e.fileName()))
                files << e.filePath();
            return false;
        });
    }

    bool insidePlugin(const QString& path) const { return FolderWalk::resolvesInside(path, plugin.path); }

    // Values set in the manifest's metadata replace those from the file; unset ones leave the
    // file's own in place. The name is not touched, so metadata cannot change what counts as
    // declared.
    static void applyMetadata(ParsedSkillFile& parsed, const CommandMetadata* m)
    {
        if (!m)
            return;
        SkillFrontmatter& f = parsed.frontmatter;
        if (m->description) {
            f.description = *m->description;
            f.hasUserSpecifiedDescription = true;
        }
        if (m->allowedTools)
            f.allowedTools = *m->allowedTools;
        if (m->argumentHint)
            f.argumentHint = *m->argumentHint;
        if (m->model)
            f.model = *m->model;
    }

    // name stays the command's real name; a name from the front matter only changes what
    // userFacingName returns, and only if declaredName is set and it is not empty. baseFolder
    // reaches the command only for a skill, as its root and prompt prefix.
    void add(const QString& baseFolder, const QString& name, const ParsedSkillFile& parsed, bool declaredName, bool isSkill)
    {
        PromptCommand c = promptCommandFromFile(parsed, name);
        // The tools are filled in once, at build time, whereas the prompt text is filled in at
        // each call. Switching the flag off therefore affects the tools alone.
        if (fillPluginValues)
            for (QString& tool : c.allowedTools)
                tool = substitutePluginVariables(tool, plugin.path, plugin.source, userId);
        c.loadedFrom = LoadedFrom::plugin;
        c.source = CommandSource::plugin;
        c.pluginInfo = Json{{"manifest", plugin.manifest.toJson()}, {"source", plugin.source}};
        c.skillRoot = isSkill ? std::optional<QString>(baseFolder) : std::nullopt;
        const QString display = declaredName && !parsed.frontmatter.name.isEmpty() ? parsed.frontmatter.name : name;
        c.userFacingName = [display] { return std::optional<QString>(display); };
        const std::optional<QString> prefixDir = isSkill ? std::optional<QString>(QDir::toNativeSeparators(baseFolder)) : std::nullopt;
        // Everything is captured by value, because the closure stays in the command after Build,
        // and perhaps the plugin too, is gone.
        c.getPromptForCommand = [names = c.argumentNames, body = c.content, prefixDir, root = plugin.path, id = plugin.source,
                                 user = userId, declarations = plugin.manifest.userConfig](QString arguments, SkillInvokeContext context) {
            // Plugin values go in first; the arguments are filled in only after the skill's own
            // shell commands ran, so nothing the caller passes can become a command.
            QString text = substitutePluginVariables(body, root, id, user);
            // Options are asked for at each call rather than fixed when the command is built.
            if (declarations)
                text = substituteUserConfigInContent(text, loadPluginOptions(id), *declarations, heldSecretKeys(id));
            return resolveSkillPrompt(names, std::move(arguments), prefixDir, std::move(context), LoadedFrom::plugin, text, true);
        };
        out << std::move(c);
    }

    // A std::exception from reading or parsing ends here, so a bad file costs only its own
    // command. A front matter issue is merely recorded and the command is still added.
    void commandFromFile(const QString& file, const QString& name, const CommandMetadata* metadata, const QString& baseFolder)
    {
        try {
            ParsedSkillFile parsed = parseSkillFile(readPluginPromptFile(file, plugin.path, plugin.reads.get()), name, QStringLiteral("Plugin command"));
            if (parsed.frontmatterIssue)
                recordFrontmatterIssue(QStringLiteral("command"), file, *parsed.frontmatterIssue);
            // A front matter name that differs from the one handed to the parser counts as
            // declared, and add() then shows it to the user.
            const bool declared = parsed.frontmatter.name != name;
            applyMetadata(parsed, metadata);
            add(baseFolder, name, parsed, declared, false);
        } catch (const std::exception&) {
        }
    }

    void commandsOfFolder(const QString& base)
    {
        QStringList files;
        walk(base, files);
        // QHash keeps no order, so this list remembers the order in which folders were first met
        // and the commands come out in it.
        QStringList folders;
        QHash<QString, QStringList> groups;
        for (const QString& f : files) {
            if (!markSeen(f))
                continue;
            const QString folder = QFileInfo(f).path();
            if (!groups.contains(folder))
                folders << folder;
            groups[folder] << f;
        }
        for (const QString& folder : folders) {
            QStringList kept = groups.value(folder);
            const auto skill = std::find_if(kept.begin(), kept.end(), [](const QString& f) { return isSkillFile(QFileInfo(f).fileName()); });
            // With SKILL.md and notes.md side by side, only SKILL.md becomes a command. The
            // dropped files are already marked as seen, so listing notes.md in commandsPaths does
            // not bring it back.
            if (skill != kept.end())
                kept = QStringList{*skill};
            for (const QString& f : kept)
                commandFromFile(f, commandNameFromFile(f, base), nullptr, QFileInfo(f).path());
        }
    }

    // The skill is named after its folder alone, without a namespace: "/p/skills/review" gives
    // "acme:review". The parser gets the bare folder name, hence the comparison with folderName
    // rather than the full name.
    void oneSkill(const QString& skillFolder, const QString& skillFile)
    {
        if (!markSeen(skillFile))
            return;
        const QString folderName = QFileInfo(skillFolder).fileName();
        try {
            const ParsedSkillFile parsed = parseSkillFile(readPluginPromptFile(skillFile, plugin.path, plugin.reads.get()), folderName);
            if (parsed.frontmatterIssue)
                recordFrontmatterIssue(QStringLiteral("skill"), skillFile, *parsed.frontmatterIssue);
            add(skillFolder, plugin.name + u':' + folderName, parsed, parsed.frontmatter.name != folderName, true);
        } catch (const std::exception&) {
        }
    }

    // dir may be a skill itself or a folder of skills. Its own SKILL.md settles it: the subfolders
    // are then not searched, even if that file is refused for resolving outside the plugin.
    void skillsOfFolder(const QString& dir)
    {
        const QString own = QDir(dir).filePath(QStringLiteral("SKILL.md"));
        if (QFileInfo(own).isFile()) {
            // cleanPath drops a trailing slash. For "skills/review/" QFileInfo would otherwise
            // report an empty file name, and the skill would lose its name.
            if (insidePlugin(own))
                oneSkill(QDir::cleanPath(dir), own);
            return;
        }
        FolderWalk::walk(dir, plugin.path, [&](const QFileInfo& e, int) {
            const QString file = QDir(e.filePath()).filePath(QStringLiteral("SKILL.md"));
            if (e.isDir() && QFileInfo(file).isFile() && insidePlugin(file))
                oneSkill(e.filePath(), file);
            return false;
        });
    }

    // Finds the metadata entry whose source is this file, and sets key only on a match; the first
    // match wins. The pointer refers into the plugin's own metadata and is valid no longer than
    // that.
    const CommandMetadata* metadataForFile(const QString& file, QString& key) const
    {
        if (!plugin.commandsMetadata)
            return nullptr;
        for (const auto& [k, m] : *plugin.commandsMetadata)
            if (m.source && pathKey(QDir(plugin.path).filePath(*m.source)) == pathKey(file)) {
                key = k;
                return &m;
            }
        return nullptr;
    }

    // The order matters through the seen set: a file already taken from the default folder is not
    // taken again as a listed path, where it could have had a metadata name.
    void run()
    {
        if (plugin.commandsPath)
            commandsOfFolder(*plugin.commandsPath);
        for (const QString& entry : plugin.commandsPaths) {
            const QFileInfo info(entry);
            if (info.isDir()) {
                commandsOfFolder(entry);
            } else if (info.isFile() && isMarkdownName(info.fileName()) && insidePlugin(entry) && markSeen(entry)) {
                QString key;
                const CommandMetadata* m = metadataForFile(entry, key);
                // A listed file gets no namespace: "docs/deploy.md" becomes "acme:deploy", or
                // "acme:ship" if its metadata key is "ship".
                const QString name = plugin.name + u':' + (m ? key : withoutMd(info.fileName()));
                commandFromFile(entry, name, m, info.path());
            }
        }
        if (plugin.commandsMetadata)
            for (const auto& [key, m] : *plugin.commandsMetadata) {
                // Entries with a source are served through commandsPaths above, so an entry with
                // both source and content uses its file.
                if (!m.content || m.source)
                    continue;
                const QString name = plugin.name + u':' + key;
                try {
                    ParsedSkillFile parsed = parseSkillFile(*m.content, name, QStringLiteral("Plugin command"));
                    const bool declared = parsed.frontmatter.name != name;
                    applyMetadata(parsed, &m);
                    add(plugin.path, name, parsed, declared, false);
                } catch (const std::exception&) {
                }
            }
        if (plugin.skillsPath)
            skillsOfFolder(*plugin.skillsPath);
        for (const QString& entry : plugin.skillsPaths)
            if (QFileInfo(entry).exists())
                skillsOfFolder(entry);
    }
};

} // namespace

QList<PromptCommand> loadPluginCommandsAndSkills(const LoadedPlugin& plugin, const QString& userId)
{
    // The braces fill the fields in declaration order; a field added to Build must be matched here
    // and in pluginCommandsAsWritten().
    Build build{plugin, userId, true, {}, {}};
    build.run();
    return std::move(build.out);
}

QList<PromptCommand> pluginCommandsAsWritten(const LoadedPlugin& plugin)
{
    const QString noUser;
    Build build{plugin, noUser, false, {}, {}};
    build.run();
    return std::move(build.out);
}

// The parameters are taken by value so that they live on across the awaits. The loader and its
// registry must outlive the task, since both are used after it resumes.
Task<void> PluginLoader::loadAll(QString userId, std::optional<QString> projectPath, Json enabledPlugins)
{
    // What the enabled plugins start is read first on a worker, so that a bundle not hashed since
    // the application started (its install's copy hashed it before) is read there, not below.
    const std::function<void()> readAhead = [userId, enabledPlugins] {
        for (const auto& [pluginId, installations] : InstalledPluginsManager::loadInstalledPlugins(userId).plugins) {
            // Only an explicit true counts: a missing id, a value that is not a boolean, or
            // settings that are not an object leave the plugin out of the read-ahead.
            const auto on = enabledPlugins.is_object() ? enabledPlugins.find(pluginId.toStdString()) : enabledPlugins.end();
            if (on == enabledPlugins.end() || !on->is_boolean() || !on->get<bool>())
                continue;
            for (const PluginInstallationEntry& e : installations)
                if (!e.installPath.isEmpty() && QFileInfo(e.installPath).isDir())
                    (void)summarizePluginFolder(e.installPath, pluginId);
        }
    };
    // A copy is handed over, as readAhead may be needed a second time below.
    std::function<void()> first = readAhead;
    co_await onWorker<void>(std::move(first));
    PluginLoadResult loaded = manager_.loadAllPlugins(userId, enabledPlugins, projectPath);
    // A bundle that changed since the read-ahead is read on a worker again, once.
    if (!loaded.awaitingBundleHashes.isEmpty()) {
        std::function<void()> again = readAhead;
        co_await onWorker<void>(std::move(again));
        // This result is used as it stands, even if some bundles are still waiting for their
        // hashes.
        loaded = manager_.loadAllPlugins(userId, enabledPlugins, projectPath);
    }
    auto work = [plugins = loaded.enabled, userId] {
        QList<QList<PromptCommand>> perPlugin;
        for (const LoadedPlugin& p : plugins) {
            try {
                perPlugin << loadPluginCommandsAndSkills(p, userId);
            } catch (const std::exception&) {
                perPlugin << QList<PromptCommand>{};
            }
        }
        return perPlugin;
    };
    QFuture<QList<QList<PromptCommand>>> running = QtConcurrent::run(blockingWorkPool(), std::move(work));
    QList<QList<PromptCommand>> built = co_await awaitFuture(std::move(running));
    // Registration follows the order of the enabled plugins, and within each the order in which
    // Build added its commands.
    for (QList<PromptCommand>& commands : built)
        for (PromptCommand& c : commands)
            registry_.registerPlugin(std::make_shared<const PromptCommand>(std::move(c)));
}

} // namespace tallisk
