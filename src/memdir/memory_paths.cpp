/*
 * Works out where notes and their index live, judges whether a path names a note, and renders the
 * index and the manifest. The path builders go through scopeDir, which refuses bad ids, and the
 * Task versions also create the folder. isInMemoryDir and isMemoryNotePath look only at the text
 * of a path, while isProjectMemoryNotePath also resolves links on disk. buildIndex writes one line
 * per note, which is what the line limit in truncateIndex counts on.
 */
#include "memdir/memory_paths.h"

#include "tools/file_tools_sandbox.h"
#include "utils/files/fs_paths.h"
#include "utils/time.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

#include <stdexcept>

namespace tallisk {

namespace {

// Backslashes count as separators on every platform, so a Windows path is judged alike on Linux.
// Empty parts are dropped, so a leading or doubled slash does not shift the positions that callers
// count from "memory".
QStringList segments(const QString& path)
{
    QString p = path;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return p.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

// A name that stays one entry of its folder.
bool isPlainName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
           && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

// An empty id is valid and means the default project; any other must be a single folder name,
// since ".." or a separator would lead into another folder.
QString projectOrDefault(const QString& projectId)
{
    if (projectId.isEmpty())
        return MemoryPaths::defaultProjectId();
    if (!isPlainName(projectId))
        throw std::invalid_argument("projectId is not a valid folder name");
    return projectId;
}

// Counts UTF-16 units, not encoded bytes: 29,999 characters give "29.3".
QString kilobytes(qsizetype chars) { return QString::number(double(chars) / 1024.0, 'f', 1); }

} // namespace

const QString& MemoryPaths::defaultProjectId()
{
    static const QString id = QStringLiteral("default-sandbox");
    return id;
}

const QString& MemoryPaths::indexFileName()
{
    static const QString name = QStringLiteral("MEMORY.md");
    return name;
}

// The slug comes without its extension: "memory" is refused because it becomes "memory.md", while
// "memory.md" passes because its file is "memory.md.md".
void MemoryPaths::checkSlug(const QString& slug)
{
    if (!isPlainName(slug))
        throw std::invalid_argument("memory slug is not a valid file name");
    // The note would be the index itself, which every write rebuilds; folders that ignore
    // letter case make "memory" the same file.
    if (QString(slug + QStringLiteral(".md")).compare(indexFileName(), Qt::CaseInsensitive) == 0)
        throw std::invalid_argument("memory slug \"" + slug.toStdString() + "\" is reserved: " + indexFileName().toStdString()
                                    + " is the memory index");
}

// The community folder is shared, so both ids are ignored there, even invalid ones. For the user
// scope an empty user id throws before the project id is looked at.
QString MemoryPaths::scopeDir(MemoryScope scope, const QString& projectId, const QString& userId)
{
    if (scope == MemoryScope::community)
        return FileToolsSandbox::communityMemoryPath();
    if (userId.isEmpty())
        throw std::invalid_argument("userId is required for MemoryScope.user");
    return FileToolsSandbox::projectMemoryPath(userId, projectOrDefault(projectId));
}

QString MemoryPaths::notePath(MemoryScope scope, const QString& slug, const QString& projectId, const QString& userId)
{
    checkSlug(slug);
    return QDir(scopeDir(scope, projectId, userId)).filePath(slug + QStringLiteral(".md"));
}

QString MemoryPaths::indexPath(MemoryScope scope, const QString& projectId, const QString& userId)
{
    return QDir(scopeDir(scope, projectId, userId)).filePath(indexFileName());
}

// The coroutines take their strings by value: the copies live in the coroutine frame, so a
// caller's temporary may be gone by the time the body resumes.
Task<QString> MemoryPaths::ensureScopeDir(MemoryScope scope, QString projectId, QString userId)
{
    co_return co_await FileToolsSandbox::ensureDir(scopeDir(scope, projectId, userId));
}

Task<QString> MemoryPaths::memoryFile(MemoryScope scope, QString slug, QString projectId, QString userId)
{
    // Checked before the folder is made, so a refused slug leaves no folder behind.
    checkSlug(slug);
    const QString dir = co_await ensureScopeDir(scope, projectId, userId);
    co_return QDir(dir).filePath(slug + QStringLiteral(".md"));
}

Task<QString> MemoryPaths::indexFile(MemoryScope scope, QString projectId, QString userId)
{
    const QString dir = co_await ensureScopeDir(scope, projectId, userId);
    co_return QDir(dir).filePath(indexFileName());
}

// Looks for projects/<id>/memory at any depth, or a relative path that starts with "memory". Only
// the first "memory" segment counts, and its letter case matters. At position 1 there is no room
// for a "projects" two places up, and returning there also keeps seg[i - 2] in range.
bool isInMemoryDir(const QString& path)
{
    const QStringList seg = segments(path);
    const qsizetype i = seg.indexOf(QStringLiteral("memory"));
    if (i < 0 || i == 1)
        return false;
    return i == 0 || seg[i - 2] == QLatin1String("projects");
}

bool isMemoryNotePath(const QString& path, const std::optional<QString>& userId)
{
    const QStringList seg = segments(path);
    const qsizetype i = seg.indexOf(QStringLiteral("memory"));
    // The first "memory" must directly hold the file. In projects/p1/memory/sub/a.md it sits at 2
    // of 5 segments, where 3 is needed, so notes in subfolders do not count.
    if (i < 0 || i != seg.size() - 2)
        return false;
    // A relative "memory/a.md" does not say whose it is, so it fails as soon as a user is asked
    // for.
    if (i == 0) {
        if (userId)
            return false;
    } else if (i == 1) {
        return false;
    } else {
        if (seg[i - 2] != QLatin1String("projects"))
            return false;
        // The user's folder stands three places above "memory", as in user_42/projects/p1/memory;
        // the test i < 3 keeps the index in range.
        if (userId && (i < 3 || seg[i - 3] != QStringLiteral("user_") + *userId))
            return false;
    }
    const QString file = seg.last().toLower();
    return file != QLatin1String("memory.md") && file.endsWith(QLatin1String(".md"));
}

// Answers false instead of throwing: ids that scopeDir refuses and paths that cannot be expanded
// are caught. The checks on the name come first, and the links are resolved last.
bool isProjectMemoryNotePath(const QString& path, const QString& userId, const QString& projectId)
{
    if (userId.isEmpty() || !isPlainName(userId) || path.isEmpty())
        return false;
    QString folder;
    try {
        folder = MemoryPaths::scopeDir(MemoryScope::user, projectId, userId);
    } catch (const std::invalid_argument&) {
        return false;
    }
    QString full;
    try {
        full = FsPaths::expandPath(path, folder);
    } catch (const std::invalid_argument&) {
        return false;
    }
    const QString name = QFileInfo(full).fileName();
    // Control characters, and format ones (bidi overrides, zero-width) that make a name read as another.
    for (const QChar c : name)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            return false;
    const QString lower = name.toLower();
    if (lower == QLatin1String("memory.md") || !lower.endsWith(QLatin1String(".md")))
        return false;
    // The note's own folder, resolved, must be the memory folder itself: no subfolder, no link
    // out of it, and the note itself no link.
    if (QFileInfo(full).isSymLink())
        return false;
    // Both sides are resolved, so a link above the memory folder changes them alike and does not
    // refuse a good note. For memory/sub/a.md the parent is memory/sub, which differs from the
    // folder. A side that cannot be resolved also refuses the note.
    const std::optional<QString> realFolder = FsPaths::realpathBestEffort(folder);
    const std::optional<QString> realParent = FsPaths::realpathBestEffort(QFileInfo(full).absolutePath());
    return realFolder && realParent && FsPaths::canon(*realFolder) == FsPaths::canon(*realParent)
           && FsPaths::isWithinResolved(folder, full);
}

namespace {
// A damaged note is named with what is wrong with it, so that it is not left out unseen.
QString describedAs(const MemoryHeader& h)
{
    // The damage text has to read on from "the file", and it replaces the description.
    return h.damage ? QStringLiteral("(cannot be read: the file ") + *h.damage + QLatin1Char(')') : h.description;
}
} // namespace

QString buildIndex(const QList<MemoryHeader>& headers)
{
    QString out = QStringLiteral("# Memory Index\n\n> Auto-maintained. One line per memory file. Edit the topic file,\n"
                                 "> not this index.\n\n");
    for (const MemoryHeader& h : headers) {
        QString description = describedAs(h);
        // A line break would split the entry in two and let part of a description pass for an
        // entry of its own.
        description.replace(QLatin1Char('\n'), QLatin1Char(' '));
        out += QStringLiteral("- [") + h.slug + QStringLiteral("](") + h.slug + QStringLiteral(".md) — ") + description
               + QLatin1Char('\n');
    }
    return out;
}

// Cuts by lines first, then by characters if the rest is still too long. The limits apply to the
// trimmed text, and the warning comes on top of them, so the result can exceed kIndexMaxChars.
IndexTruncation truncateIndex(const QString& raw)
{
    const QString text = raw.trimmed();
    const QStringList lines = text.split(QLatin1Char('\n'));
    const qsizetype lineCount = lines.size();
    const bool tooManyLines = lineCount > MemoryPaths::kIndexMaxLines;
    const bool tooLong = text.size() > MemoryPaths::kIndexMaxChars;
    if (!tooManyLines && !tooLong)
        return {text, false};

    QString kept = tooManyLines ? lines.mid(0, MemoryPaths::kIndexMaxLines).join(QLatin1Char('\n')) : text;
    if (kept.size() > MemoryPaths::kIndexMaxChars) {
        // Cuts at the last line break at or before the limit, so that no entry is left half. With
        // 150 lines of 199 characters that break is at 24,999, which keeps 125 whole lines. A text
        // without a break gives -1 and is cut hard at 25,000.
        const qsizetype cut = kept.lastIndexOf(QLatin1Char('\n'), MemoryPaths::kIndexMaxChars);
        kept = cut > 0 ? kept.left(cut) : kept.left(MemoryPaths::kIndexMaxChars);
    }
    // The sizes describe the whole text, not the part kept: 300 lines of 99 characters fit once
    // cut to 200 lines, yet both excesses are named. The limit is divided as an integer, so 25,000
    // shows as 24KB.
    QString size;
    if (tooManyLines && tooLong)
        size = QString::number(lineCount) + QStringLiteral(" lines and ") + kilobytes(text.size()) + QStringLiteral("KB");
    else if (tooManyLines)
        size = QString::number(lineCount) + QStringLiteral(" lines (limit: ") + QString::number(MemoryPaths::kIndexMaxLines)
               + QLatin1Char(')');
    else
        size = kilobytes(text.size()) + QStringLiteral("KB (limit: ")
               + QString::number(MemoryPaths::kIndexMaxChars / 1024) + QStringLiteral("KB) — index entries are too long");
    kept += QStringLiteral("\n\n> WARNING: MEMORY.md is ") + size
            + QStringLiteral(". Only part of it was loaded. Keep index entries to one line under ~200 chars; move detail "
                             "into topic files.");
    return {kept, true};
}

// Gives each note its type, time and, when narrower than every machine, its applies_to. A blank
// description drops the colon too; line breaks inside a description stay, unlike in buildIndex.
QString formatMemoryManifest(const QList<MemoryHeader>& headers)
{
    QStringList lines;
    for (const MemoryHeader& h : headers) {
        QString line = QStringLiteral("- ");
        if (h.type)
            line += QLatin1Char('[') + memoryTypeName(*h.type) + QStringLiteral("] ");
        line += h.slug + QStringLiteral(".md (") + isoUtc(h.mtime) + QLatin1Char(')');
        if (h.appliesTo && h.appliesTo->kind != AppliesToKind::all)
            line += QStringLiteral(" {applies_to: ") + h.appliesTo->wire() + QLatin1Char('}');
        const QString description = describedAs(h).trimmed();
        if (!description.isEmpty())
            line += QStringLiteral(": ") + description;
        lines.append(line);
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace tallisk
