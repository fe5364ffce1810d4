#include "skills/filesystem_skill_loader.h"

#include "services/diagnostics/diagnostics.h"
#include "skills/skill_file.h"
#include "skills/skill_registry.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/future.h"
#include "utils/error.h"
#include "utils/async/on_worker.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringDecoder>

namespace tallisk {

namespace {

QString readUtf8File(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(ErrorKind::file, QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw Error(ErrorKind::file, QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(bytes);
    if (decoder.hasError())
        throw Error(ErrorKind::file, QStringLiteral("%1 is not valid UTF-8").arg(path));
    return text;
}

// What the walk set aside or repaired; recorded on the caller's thread once the walk is done.
struct WalkNote {
    QString path;
    QString fileKind;
    std::optional<FrontmatterIssue> issue;
    // Set for a file or folder that was left out.
    QString skipReason;
};

struct Walk {
    CommandSource source;
    QList<PromptCommand> out;
    QList<WalkNote> notes;

    void skipped(const QString& path, const QString& fileKind, const QString& reason) { notes << WalkNote{path, fileKind, std::nullopt, reason}; }

    // A file that cannot be read or named costs only itself.
    std::optional<ParsedSkillFile> parse(const QString& path, const QString& fileKind, const std::optional<QString>& defaultName,
                                         const QString& fallbackLabel)
    {
        try {
            ParsedSkillFile parsed = parseSkillFile(readUtf8File(path), defaultName, fallbackLabel);
            if (parsed.frontmatterIssue)
                notes << WalkNote{path, fileKind, parsed.frontmatterIssue, {}};
            return parsed;
        } catch (const Error& e) {
            skipped(path, fileKind, e.message());
        } catch (const std::exception& e) {
            skipped(path, fileKind, QString::fromUtf8(e.what()));
        }
        return std::nullopt;
    }
};

// Entries in the file system's order; nothing for a folder that cannot be listed.
QFileInfoList listFolder(const QString& path, Walk& walk)
{
    QDir dir(path);
    if (!dir.isReadable()) {
        walk.skipped(path, QStringLiteral("folder"), QStringLiteral("Cannot list %1").arg(path));
        return {};
    }
    return dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Unsorted);
}

QString namespaceOf(const QString& root, const QString& folder)
{
    QString rel = QDir(root).relativeFilePath(folder);
    if (rel == u".")
        return {};
    rel.replace(u'/', u':');
    rel.replace(u'\\', u':');
    return rel;
}

QString withNamespace(const QString& ns, const QString& name) { return ns.isEmpty() ? name : ns + u':' + name; }

PromptCommand build(const ParsedSkillFile& parsed, const QString& name, LoadedFrom from, CommandSource source,
                    const QString& baseDirectory, std::optional<QString> skillRoot)
{
    PromptCommand c = promptCommandFromFile(parsed, name);
    c.loadedFrom = from;
    c.source = source;
    c.skillRoot = std::move(skillRoot);
    attachStandardPromptBuilder(c, QDir::toNativeSeparators(baseDirectory));
    return c;
}

void walkSkillDirs(const QString& root, const QString& folder, Walk& walk)
{
    for (const QFileInfo& entry : listFolder(folder, walk)) {
        if (!entry.isDir())
            continue;
        const QString dir = entry.filePath();
        const QString skillFile = QDir(dir).filePath(QStringLiteral("SKILL.md"));
        if (!QFileInfo(skillFile).isFile()) {
            walkSkillDirs(root, dir, walk);
            continue;
        }
        if (const auto parsed = walk.parse(skillFile, QStringLiteral("skill"), entry.fileName(), QStringLiteral("Skill"))) {
            const QString name = withNamespace(namespaceOf(root, entry.path()), parsed->frontmatter.name);
            walk.out << build(*parsed, name, LoadedFrom::skills, walk.source, dir, QDir::toNativeSeparators(dir));
        }
    }
}

void walkCommandFiles(const QString& root, const QString& folder, Walk& walk)
{
    if (folder != root && QFileInfo(QDir(folder).filePath(QStringLiteral("SKILL.md"))).isFile()) {
        const QFileInfo info(folder);
        if (const auto parsed = walk.parse(QDir(folder).filePath(QStringLiteral("SKILL.md")), QStringLiteral("skill"), info.fileName(),
                                           QStringLiteral("Skill"))) {
            const QString name = withNamespace(namespaceOf(root, info.path()), info.fileName());
            walk.out << build(*parsed, name, LoadedFrom::commandsDeprecated, walk.source, folder, std::nullopt);
        }
        return;
    }
    for (const QFileInfo& entry : listFolder(folder, walk)) {
        if (entry.isDir()) {
            walkCommandFiles(root, entry.filePath(), walk);
            continue;
        }
        if (!entry.fileName().endsWith(QStringLiteral(".md"), Qt::CaseInsensitive))
            continue;
        const QString name = withNamespace(namespaceOf(root, entry.path()), entry.fileName().chopped(3));
        if (const auto parsed = walk.parse(entry.filePath(), QStringLiteral("command"), name, QStringLiteral("Custom command")))
            walk.out << build(*parsed, name, LoadedFrom::commandsDeprecated, walk.source, root, std::nullopt);
    }
}

void recordNotes(const QList<WalkNote>& notes)
{
    for (const WalkNote& n : notes) {
        if (n.issue)
            recordFrontmatterIssue(n.fileKind, n.path, *n.issue);
        else
            Diagnostics::record(QStringLiteral("skills.file_skipped"),
                                Json{{"file_kind", n.fileKind}, {"path", n.path}, {"reason", n.skipReason}});
    }
}

} // namespace

void attachStandardPromptBuilder(PromptCommand& skill, std::optional<QString> baseDirectory, bool executeShell)
{
    skill.getPromptForCommand = [names = skill.argumentNames, from = skill.loadedFrom, content = skill.content,
                                 baseDirectory, executeShell](QString arguments, SkillInvokeContext context) {
        return resolveSkillPrompt(names, std::move(arguments), baseDirectory, std::move(context), from, content,
                                  executeShell);
    };
}

QList<PromptCommand> FilesystemSkillLoader::readSkillsFolder(const QString& root, CommandSource source)
{
    Walk walk{source, {}, {}};
    if (QFileInfo(root).isDir())
        walkSkillDirs(root, root, walk);
    recordNotes(walk.notes);
    return walk.out;
}

QList<PromptCommand> FilesystemSkillLoader::readCommandsFolder(const QString& root, CommandSource source)
{
    Walk walk{source, {}, {}};
    if (QFileInfo(root).isDir())
        walkCommandFiles(root, root, walk);
    recordNotes(walk.notes);
    return walk.out;
}

Task<void> FilesystemSkillLoader::load(QString skillsRoot, QString commandsRoot, CommandSource source)
{
    auto walk = [skillsRoot, commandsRoot, source] {
        Walk skills{source, {}, {}};
        if (QFileInfo(skillsRoot).isDir())
            walkSkillDirs(skillsRoot, skillsRoot, skills);
        Walk commands{source, {}, {}};
        if (QFileInfo(commandsRoot).isDir())
            walkCommandFiles(commandsRoot, commandsRoot, commands);
        skills.out += commands.out;
        skills.notes += commands.notes;
        return skills;
    };
    QFuture<Walk> running = QtConcurrent::run(blockingWorkPool(), std::move(walk));
    Walk walked = co_await awaitFuture(std::move(running));
    recordNotes(walked.notes);
    for (PromptCommand& skill : walked.out)
        registry_.registerUser(std::make_shared<const PromptCommand>(std::move(skill)));
}

Task<void> FilesystemSkillLoader::loadUser(QString userId)
{
    co_await load(FileToolsSandbox::skillsPath(userId), FileToolsSandbox::userCommandsPath(userId),
                  CommandSource::userSettings);
}

Task<void> FilesystemSkillLoader::loadProject(QString userId, QString projectId)
{
    co_await load(FileToolsSandbox::projectSkillsPath(userId, projectId),
                  FileToolsSandbox::projectCommandsPath(userId, projectId), CommandSource::projectSettings);
}

} // namespace tallisk
