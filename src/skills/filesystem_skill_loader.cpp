/*
 * Loads skills and commands from folders on disk and turns each readable file into a
 * PromptCommand. A walk gathers commands and notes in a Walk value without touching the registry
 * or the journal, which lets load run it on a worker thread. Back in the coroutine, load records
 * the notes, reports what was left out and only then registers the commands. The two read
 * functions do the same walk in the caller's thread and return the commands unregistered.
 */
#include "skills/filesystem_skill_loader.h"

#include "services/diagnostics/diagnostics.h"
#include "skills/skill_file.h"
#include "skills/skill_registry.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/future.h"
#include "utils/error.h"
#include "utils/files/folder_walk.h"
#include "utils/files/regular_file.h"
#include "utils/async/on_worker.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringDecoder>

namespace tallisk {

namespace {

// A skill or command is a prompt: one larger than this is left out, with its reason recorded.
constexpr qint64 kMaxSkillFileBytes = 512 * 1024;

// A file the walk leaves out: the reason for the notice, the message for the journal.
struct LeftOut {
    SkippedSkillFile::Reason reason;
    QString message;
};

QString readUtf8File(const WalkedFile& file)
{
    const QString& path = file.path;
    const RegularFileRead read = FolderWalk::read(file, kMaxSkillFileBytes);
    // Tested before the general failure so that an oversized file keeps its own reason; the
    // message gives the limit as 512 KiB.
    if (read.status == RegularFileRead::Status::tooLarge)
        throw LeftOut{SkippedSkillFile::Reason::tooLarge, QStringLiteral("%1 is larger than %2 KiB").arg(path).arg(kMaxSkillFileBytes / 1024)};
    if (!read.ok())
        throw LeftOut{SkippedSkillFile::Reason::unreadable, QStringLiteral("Cannot read %1").arg(path)};
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(read.bytes);
    // The decoder replaces bad bytes instead of stopping, so the error flag has to be read after
    // decoding to refuse the file.
    if (decoder.hasError())
        throw LeftOut{SkippedSkillFile::Reason::notUtf8, QStringLiteral("%1 is not valid UTF-8").arg(path)};
    return text;
}

// What the walk set aside or repaired; recorded on the caller's thread once the walk is done.
struct WalkNote {
    QString path;
    QString fileKind;
    // Set when the file was kept in spite of its frontmatter; recordNotes uses this to tell a
    // repair from a skip.
    std::optional<FrontmatterIssue> issue;
    // Set for a file or folder that was left out.
    QString skipReason;
    SkippedSkillFile::Reason reason = SkippedSkillFile::Reason::unreadable;
};

struct Walk {
    CommandSource source;
    QList<PromptCommand> out;
    QList<WalkNote> notes;

    void skipped(const QString& path, const QString& fileKind, SkippedSkillFile::Reason why, const QString& reason)
    {
        notes << WalkNote{path, fileKind, std::nullopt, reason, why};
    }

    // A file that cannot be read or named costs only itself.
    std::optional<ParsedSkillFile> parse(const std::optional<WalkedFile>& file, const QString& fileKind,
                                         const std::optional<QString>& defaultName, const QString& fallbackLabel)
    {
        // No note is made for an absent file, so a caller that wants one must add it.
        if (!file)
            return std::nullopt;
        const QString& path = file->path;
        try {
            ParsedSkillFile parsed = parseSkillFile(readUtf8File(*file), defaultName, fallbackLabel);
            // Only a note: the command is still returned and loaded.
            if (parsed.frontmatterIssue)
                notes << WalkNote{path, fileKind, parsed.frontmatterIssue, {}};
            return parsed;
        } catch (const LeftOut& e) {
            // LeftOut is not a std::exception and needs its own handler, or one bad file would end
            // the whole walk. Error comes before the general handler so that its own message is
            // used.
            skipped(path, fileKind, e.reason, e.message);
        } catch (const Error& e) {
            skipped(path, fileKind, SkippedSkillFile::Reason::unreadable, e.message());
        } catch (const std::exception& e) {
            skipped(path, fileKind, SkippedSkillFile::Reason::unreadable, QString::fromUtf8(e.what()));
        }
        return std::nullopt;
    }
};

// Links count only where they lead inside the walk's root, each real folder once, bounded in
// depth and number; what the walk refused is recorded with the rest of its notes.
void walkFolder(const QString& root, Walk& walk, const FolderWalk::Visit& visit)
{
    // An unreadable root gets a note, so that it does not pass for an empty one.
    if (!QDir(root).isReadable()) {
        walk.skipped(root, QStringLiteral("folder"), SkippedSkillFile::Reason::unreadable, QStringLiteral("Cannot list %1").arg(root));
        return;
    }
    const FolderWalkReport report = FolderWalk::walk(root, visit);
    for (const QString& path : report.refused)
        walk.skipped(path, QStringLiteral("link"), SkippedSkillFile::Reason::linkOutside,
                     QStringLiteral("%1 leads outside %2 or back into it").arg(path, root));
    // Commands found before the limit was reached stay in the result.
    if (report.cut)
        walk.skipped(root, QStringLiteral("folder"), SkippedSkillFile::Reason::tooDeep,
                     QStringLiteral("%1 is too deep or holds too many entries; the rest was left out").arg(root));
}

// The folder's SKILL.md when it is a file inside root.
std::optional<WalkedFile> skillFileOf(const QString& root, const QString& folder)
{
    return FolderWalk::judgeFile(QDir(folder).filePath(QStringLiteral("SKILL.md")), root);
}

// Turns the path below root into a prefix: for root /s, the folder /s/a/b gives "a:b", and root
// itself gives an empty one, which withNamespace leaves out.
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
    // Must come after the fields are set, because the builder copies loadedFrom, the argument
    // names and the content at this moment.
    attachStandardPromptBuilder(c, QDir::toNativeSeparators(baseDirectory));
    return c;
}

void walkSkillDirs(const QString& root, Walk& walk)
{
    // The visitor answers whether to go deeper: true only for a folder without a SKILL.md of its
    // own.
    walkFolder(root, walk, [&](const QFileInfo& entry, int) {
        if (!entry.isDir())
            return false;
        const QString dir = entry.filePath();
        const std::optional<WalkedFile> skillFile = skillFileOf(root, dir);
        if (!skillFile)
            return true;
        if (const auto parsed = walk.parse(skillFile, QStringLiteral("skill"), entry.fileName(), QStringLiteral("Skill"))) {
            // The prefix comes from the parent folder, the last part from the frontmatter with the
            // folder's name as default. For ops/deploy/SKILL.md that names nothing, the result is
            // "ops:deploy".
            const QString name = withNamespace(namespaceOf(root, entry.path()), parsed->frontmatter.name);
            walk.out << build(*parsed, name, LoadedFrom::skills, walk.source, dir, QDir::toNativeSeparators(dir));
        }
        // Also after a failed parse, so folders inside a broken skill are not taken for skills
        // themselves.
        return false;
    });
}

void walkCommandFiles(const QString& root, Walk& walk)
{
    walkFolder(root, walk, [&](const WalkEntry& entry, int) {
        if (entry.isDir()) {
            const QString folder = entry.filePath();
            const std::optional<WalkedFile> skillFile = skillFileOf(root, folder);
            if (!skillFile)
                return true;
            if (const auto parsed = walk.parse(skillFile, QStringLiteral("skill"), entry.fileName(), QStringLiteral("Skill"))) {
                // Unlike in a skills folder, the folder's name is used here even if the
                // frontmatter gives another.
                const QString name = withNamespace(namespaceOf(root, entry.path()), entry.fileName());
                walk.out << build(*parsed, name, LoadedFrom::commandsDeprecated, walk.source, folder, std::nullopt);
            }
            // Not descending keeps other .md files next to a SKILL.md from becoming commands.
            return false;
        }
        if (!entry.fileName().endsWith(QStringLiteral(".md"), Qt::CaseInsensitive))
            return false;
        const QString name = withNamespace(namespaceOf(root, entry.path()), entry.fileName().chopped(3));
        const std::optional<WalkedFile> listed = entry.listed();
        // Noted here because parse passes over an empty entry in silence.
        if (!listed)
            walk.skipped(entry.filePath(), QStringLiteral("command"), SkippedSkillFile::Reason::unreadable,
                         QStringLiteral("Cannot read %1").arg(entry.filePath()));
        else if (const auto parsed = walk.parse(listed, QStringLiteral("command"), name, QStringLiteral("Custom command")))
            walk.out << build(*parsed, name, LoadedFrom::commandsDeprecated, walk.source, root, std::nullopt);
        return false;
    });
}

// Writes each note to the journal, but returns only the files and folders left out; a frontmatter
// issue is not a skip.
QList<SkippedSkillFile> recordNotes(const QList<WalkNote>& notes)
{
    QList<SkippedSkillFile> skipped;
    for (const WalkNote& n : notes) {
        if (n.issue) {
            recordFrontmatterIssue(n.fileKind, n.path, *n.issue);
            continue;
        }
        Diagnostics::record(QStringLiteral("skills.file_skipped"), Json{{"file_kind", n.fileKind}, {"path", n.path}, {"reason", n.skipReason}});
        skipped << SkippedSkillFile{n.path, n.reason};
    }
    return skipped;
}

} // namespace

void attachStandardPromptBuilder(PromptCommand& skill, std::optional<QString> baseDirectory, bool executeShell)
{
    // Captures copies, so the builder outlives the command it was made from. Later changes to the
    // command's content or argument names have no effect until this is called again.
    skill.getPromptForCommand = [names = skill.argumentNames, from = skill.loadedFrom, content = skill.content,
                                 baseDirectory, executeShell](QString arguments, SkillInvokeContext context) {
        return resolveSkillPrompt(names, std::move(arguments), baseDirectory, std::move(context), from, content,
                                  executeShell);
    };
}

QList<PromptCommand> FilesystemSkillLoader::readSkillsFolder(const QString& root, CommandSource source)
{
    Walk walk{source, {}, {}};
    // A root that does not exist is normal and gives an empty list without a note.
    if (QFileInfo(root).isDir())
        walkSkillDirs(root, walk);
    recordNotes(walk.notes);
    return walk.out;
}

QList<PromptCommand> FilesystemSkillLoader::readCommandsFolder(const QString& root, CommandSource source)
{
    Walk walk{source, {}, {}};
    if (QFileInfo(root).isDir())
        walkCommandFiles(root, walk);
    recordNotes(walk.notes);
    return walk.out;
}

Task<void> FilesystemSkillLoader::load(QString skillsRoot, QString commandsRoot, CommandSource source)
{
    // Copies the paths and leaves out this, so the worker shares nothing with the loader.
    auto walk = [skillsRoot, commandsRoot, source] {
        Walk skills{source, {}, {}};
        if (QFileInfo(skillsRoot).isDir())
            walkSkillDirs(skillsRoot, skills);
        Walk commands{source, {}, {}};
        if (QFileInfo(commandsRoot).isDir())
            walkCommandFiles(commandsRoot, commands);
        // Commands come after skills and are therefore registered after them.
        skills.out += commands.out;
        skills.notes += commands.notes;
        return skills;
    };
    // Reading folders can block, so it goes to the pool for such work while the coroutine waits.
    QFuture<Walk> running = QtConcurrent::run(blockingWorkPool(), std::move(walk));
    Walk walked = co_await awaitFuture(std::move(running));
    const QList<SkippedSkillFile> skipped = recordNotes(walked.notes);
    if (!skipped.isEmpty() && onSkipped_)
        onSkipped_(skipped);
    // Registration happens after the await, not in the worker's function. Each command is moved
    // out, so walked must not be used afterwards.
    for (PromptCommand& skill : walked.out)
        registry_.registerUser(std::make_shared<const PromptCommand>(std::move(skill)));
}

// The id is taken by value because a coroutine may resume after its caller's argument is gone.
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
