#include "skills/filesystem_skill_loader.h"

#include "skills/skill_file.h"
#include "skills/skill_registry.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/future.h"
#include "utils/error.h"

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

// Entries in the file system's order; a folder that cannot be listed fails the load.
QFileInfoList listFolder(const QString& path)
{
    QDir dir(path);
    if (!dir.isReadable())
        throw Error(ErrorKind::file, QStringLiteral("Cannot list %1").arg(path));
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

void walkSkillDirs(const QString& root, const QString& folder, CommandSource source, QList<PromptCommand>& out)
{
    for (const QFileInfo& entry : listFolder(folder)) {
        if (!entry.isDir())
            continue;
        const QString dir = entry.filePath();
        const QString skillFile = QDir(dir).filePath(QStringLiteral("SKILL.md"));
        if (!QFileInfo(skillFile).isFile()) {
            walkSkillDirs(root, dir, source, out);
            continue;
        }
        try {
            const ParsedSkillFile parsed = parseSkillFile(readUtf8File(skillFile), entry.fileName());
            const QString name = withNamespace(namespaceOf(root, entry.path()), parsed.frontmatter.name);
            out << build(parsed, name, LoadedFrom::skills, source, dir, QDir::toNativeSeparators(dir));
        } catch (const SkillFormatError&) {
        }
    }
}

void walkCommandFiles(const QString& root, const QString& folder, CommandSource source, QList<PromptCommand>& out)
{
    if (folder != root && QFileInfo(QDir(folder).filePath(QStringLiteral("SKILL.md"))).isFile()) {
        const QFileInfo info(folder);
        try {
            const ParsedSkillFile parsed = parseSkillFile(readUtf8File(QDir(folder).filePath(QStringLiteral("SKILL.md"))),
                                                          info.fileName());
            const QString name = withNamespace(namespaceOf(root, info.path()), info.fileName());
            out << build(parsed, name, LoadedFrom::commandsDeprecated, source, folder, std::nullopt);
        } catch (const SkillFormatError&) {
        }
        return;
    }
    for (const QFileInfo& entry : listFolder(folder)) {
        if (entry.isDir()) {
            walkCommandFiles(root, entry.filePath(), source, out);
            continue;
        }
        if (!entry.fileName().endsWith(QStringLiteral(".md"), Qt::CaseInsensitive))
            continue;
        const QString name = withNamespace(namespaceOf(root, entry.path()), entry.fileName().chopped(3));
        try {
            const ParsedSkillFile parsed = parseSkillFile(readUtf8File(entry.filePath()), name,
                                                          QStringLiteral("Custom command"));
            out << build(parsed, name, LoadedFrom::commandsDeprecated, source, root, std::nullopt);
        } catch (const SkillFormatError&) {
        }
    }
}

struct WalkResult {
    QList<PromptCommand> skills;
    std::exception_ptr error;
};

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
    QList<PromptCommand> out;
    if (QFileInfo(root).isDir())
        walkSkillDirs(root, root, source, out);
    return out;
}

QList<PromptCommand> FilesystemSkillLoader::readCommandsFolder(const QString& root, CommandSource source)
{
    QList<PromptCommand> out;
    if (QFileInfo(root).isDir())
        walkCommandFiles(root, root, source, out);
    return out;
}

Task<void> FilesystemSkillLoader::load(QString skillsRoot, QString commandsRoot, CommandSource source)
{
    auto walk = [skillsRoot, commandsRoot, source] {
        WalkResult r;
        try {
            r.skills = readSkillsFolder(skillsRoot, source);
            r.skills += readCommandsFolder(commandsRoot, source);
        } catch (...) {
            r.error = std::current_exception();
        }
        return r;
    };
    QFuture<WalkResult> running = QtConcurrent::run(std::move(walk));
    WalkResult walked = co_await awaitFuture(std::move(running));
    if (walked.error)
        std::rethrow_exception(walked.error);
    for (PromptCommand& skill : walked.skills)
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
