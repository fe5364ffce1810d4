/*
 * Works out where accounts and projects keep their files under the app data root, and tells
 * whether a path reaches another account's files. The path methods mostly just join names below
 * the root, which has to be warmed first; workspaceStateDbPath may also move an older database,
 * and the ensure methods create folders. OtherAccountTrees gathers the other accounts' folders,
 * file identities and mounts when it is built, and reaches() then tests a path both as spelled and
 * as kernelPath resolves it. Its const queries fill caches, and the prepared scratchpads are
 * remembered for the whole process.
 */
#include "tools/file_tools_sandbox.h"

#include "platform/sqlite/sql_connection.h"
#include "utils/files/binary_file_names.h"
#include "utils/files/owner_only_files.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <algorithm>
#include <stdexcept>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tallisk {

namespace {
// Full paths of the scratchpads whose folders this process has already made, so that
// ensureProjectScratchpad touches the disk for them once.
QSet<QString>& preparedScratchpads()
{
    static QSet<QString> set;
    return set;
}

// The result has the platform's separators, backslashes on Windows, so it must go through
// normalized() before it is compared with a "/"-separated path.
QString join(const QString& base, const QString& a)
{
    return QDir::toNativeSeparators(base + u'/' + a);
}
QString join(const QString& base, const QString& a, const QString& b)
{
    return join(join(base, a), b);
}

QString root()
{
    return FileToolsSandbox::appDataRootPathSync();
}

QString user(const QString& userId)
{
    // An unwarmed root is reported before a bad id.
    const QString base = root();
    return join(base, FileToolsSandbox::userDirRelative(userId));
}

// An empty project id would give the folder that holds all projects, so it throws. The paths built
// on this one throw with it; projectDirPathSync is the one that returns an empty path instead.
QString project(const QString& userId, const QString& projectId)
{
    if (userId.isEmpty() || projectId.isEmpty())
        throw std::invalid_argument("user id and project id must not be empty");
    return join(user(userId), QStringLiteral("projects"), projectId);
}

QString scratchpad(const QString& userId, const QString& projectId)
{
    return join(project(userId, projectId), QStringLiteral("scratchpad"));
}

// Works on the text alone: "." and ".." are folded without asking the disk and links are not
// followed. Where links matter, kernelPath is used.
QString normalized(const QString& p)
{
    return QDir::cleanPath(QDir::fromNativeSeparators(p));
}

// Trimmed, "/"-separated, normalised, lower-cased containment, as every path check uses.
bool isWithin(const QString& parent, const QString& candidate)
{
    const QString a = normalized(parent.trimmed()).toLower();
    const QString b = normalized(candidate.trimmed()).toLower();
    // The added "/" keeps the match to whole components: "/data/u1" holds "/data/u1/x" but not
    // "/data/u10". A parent that already ends in "/", as the file system's root does, gets no
    // second one. A folder is within itself.
    return a == b || b.startsWith(a.endsWith(u'/') ? a : a + u'/');
}

} // namespace

QString FileToolsSandbox::appDataRoot()
{
    return AppDataLayout::root();
}

QString FileToolsSandbox::warmAppDataRoot()
{
    return AppDataLayout::warmRoot();
}

bool FileToolsSandbox::isWarmed()
{
    return AppDataLayout::isWarmed();
}

QString FileToolsSandbox::appDataRootPathSync()
{
    return AppDataLayout::warmedRoot();
}

// The set is cleared with the root, so that scratchpads are prepared again even if a test deleted
// their folders.
void FileToolsSandbox::resetForTests()
{
    AppDataLayout::resetForTests();
    preparedScratchpads().clear();
}

QString FileToolsSandbox::userDirRelative(const QString& userId) { return AppDataLayout::userDirName(userId); }
QString FileToolsSandbox::userRootPath(const QString& u) { return user(u); }
QString FileToolsSandbox::pluginsPath(const QString& u) { return join(user(u), QStringLiteral("plugins")); }
QString FileToolsSandbox::mcpConfigPath(const QString& u) { return join(user(u), QStringLiteral("mcp.json")); }
QString FileToolsSandbox::uiStatePath(const QString& u) { return join(user(u), QStringLiteral("ui_state.json")); }
QString FileToolsSandbox::projectStatePath(const QString& u) { return join(user(u), QStringLiteral("project_local_state.json")); }
QString FileToolsSandbox::sandboxPath(const QString& u) { return join(user(u), QStringLiteral("sandbox")); }
QString FileToolsSandbox::sessionsMetaPath(const QString& u) { return join(user(u), QStringLiteral("sessions_meta")); }
QString FileToolsSandbox::todosPath(const QString& u) { return join(user(u), QStringLiteral("todos")); }
QString FileToolsSandbox::skillsPath(const QString& u) { return join(user(u), QStringLiteral("skills")); }
QString FileToolsSandbox::userCommandsPath(const QString& u) { return join(user(u), QStringLiteral("commands")); }
QString FileToolsSandbox::userAgentsPath(const QString& u) { return join(user(u), QStringLiteral("agents")); }
QString FileToolsSandbox::cronPath(const QString& u) { return join(user(u), QStringLiteral("cron")); }
QString FileToolsSandbox::localDbPath(const QString& u) { return join(user(u), QStringLiteral("local.db")); }
QString FileToolsSandbox::tasksPath(const QString& u) { return join(user(u), QStringLiteral("tasks")); }
QString FileToolsSandbox::agentMemoryUserPath(const QString& u, const QString& agentType)
{
    return join(user(u), QStringLiteral("agent-memory"), agentType);
}
// Taken from the layout's account trees, not joined below the user's folder like the paths above.
QString FileToolsSandbox::promptLogsPath(const QString& u)
{
    return QDir::toNativeSeparators(AppDataLayout::accountTreePath(AccountTree::promptLogs, u));
}

// An empty id gives an empty path here and no exception; ensureProjectScratchpad and
// displaySearchRoots test for that and skip the project.
QString FileToolsSandbox::projectDirPathSync(const QString& u, const QString& p)
{
    if (u.isEmpty() || p.isEmpty())
        return {};
    return project(u, p);
}
QString FileToolsSandbox::projectSessionsPath(const QString& u, const QString& p) { return join(project(u, p), QStringLiteral("sessions")); }
QString FileToolsSandbox::projectMemoryPath(const QString& u, const QString& p) { return join(project(u, p), QStringLiteral("memory")); }
QString FileToolsSandbox::projectAgentsPath(const QString& u, const QString& p) { return join(project(u, p), QStringLiteral("agents")); }
QString FileToolsSandbox::projectToolResultsPath(const QString& u, const QString& p) { return join(project(u, p), QStringLiteral("tool-results")); }
QString FileToolsSandbox::projectScratchpadPath(const QString& u, const QString& p) { return scratchpad(u, p); }
QString FileToolsSandbox::toolResultsPath(const QString& u, const QString& p) { return join(scratchpad(u, p), QStringLiteral("_tool_results")); }
// The id becomes a folder name only when it fits the pattern. One with a slash or a dot, such as
// "../x", does not and gives base itself, so an id cannot lead out of base.
QString FileToolsSandbox::conversationFolder(const QString& base, const QString& conversationId)
{
    static const QRegularExpression id(QStringLiteral("^[A-Za-z0-9_-]{1,128}$"));
    return id.match(conversationId).hasMatch() ? join(base, conversationId) : base;
}
QString FileToolsSandbox::sessionMemoryPath(const QString& u, const QString& p) { return join(scratchpad(u, p), QStringLiteral("_session_memory")); }
QString FileToolsSandbox::projectPlansPath(const QString& u, const QString& p) { return join(scratchpad(u, p), QStringLiteral("plans")); }
QString FileToolsSandbox::planFilePath(const QString& u, const QString& p, const QString& planName)
{
    return join(projectPlansPath(u, p), planName + QStringLiteral(".md"));
}
QString FileToolsSandbox::agentMemoryProjectPath(const QString& u, const QString& p, const QString& t)
{
    return join(project(u, p), QStringLiteral("agent-memory"), t);
}
QString FileToolsSandbox::agentMemoryLocalPath(const QString& u, const QString& p, const QString& t)
{
    return join(project(u, p), QStringLiteral("agent-memory-local"), t);
}
QString FileToolsSandbox::agentMemorySnapshotsPath(const QString& u, const QString& p, const QString& t)
{
    return join(project(u, p), QStringLiteral("agent-memory-snapshots"), t);
}
// Judged by the first folder and by the last name: "Memory/a.md" is private and "src/memory/a.md"
// is not, while "src/log.jsonl" is, since that ending counts at any depth. An empty path is not
// private.
bool FileToolsSandbox::isProjectPrivatePath(const QString& relativePath)
{
    const QStringList parts = QDir::fromNativeSeparators(relativePath).split(u'/', Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return false;
    // Case-insensitive: on Windows and macOS "MCP.json" is the same file.
    const QString first = parts.first().toLower();
    static const QStringList folders = {QStringLiteral("agents"),      QStringLiteral("sessions"), QStringLiteral("memory"),
                                        QStringLiteral("scratchpad"),  QStringLiteral("skills"),   QStringLiteral("commands"),
                                        QStringLiteral("tool-results"), QStringLiteral("plugins")};
    // The prefixes take in variants such as "settings.local.json" or "agent-memory-local". For
    // "mcp" the name must also end in ".json", so a folder called "mcp-server" stays public.
    return folders.contains(first) || first.startsWith(QLatin1String("agent-memory")) || first.startsWith(QLatin1String("hooks"))
           || first.startsWith(QLatin1String("settings")) || (first.startsWith(QLatin1String("mcp")) && first.endsWith(QLatin1String(".json")))
           || parts.last().toLower().endsWith(QLatin1String(".jsonl"));
}

QString FileToolsSandbox::projectSkillsPath(const QString& u, const QString& p)
{
    return join(join(user(u), QStringLiteral("projects"), p), QStringLiteral("skills"));
}
QString FileToolsSandbox::projectCommandsPath(const QString& u, const QString& p)
{
    return join(join(user(u), QStringLiteral("projects"), p), QStringLiteral("commands"));
}

QString FileToolsSandbox::communityMemoryPath() { return join(root(), QStringLiteral("community_memory")); }
QString FileToolsSandbox::bundledSkillPath(const QString& name) { return join(root(), QStringLiteral("bundled-skills"), name); }

// Without a user id the state lies under the root's own projects folder instead of a user's.
QString FileToolsSandbox::workspaceStateDirPath(const std::optional<QString>& u, const QString& p, const QString& key)
{
    const QString base = (u && !u->isEmpty()) ? join(user(*u), QStringLiteral("projects"), p)
                                              : join(root(), QStringLiteral("projects"), p);
    return join(base, key);
}

// More than a path lookup: the first call that finds state.db but no workspace_state.db renames
// files, so it has to come before the database is opened.
QString FileToolsSandbox::workspaceStateDbPath(const std::optional<QString>& u, const QString& p, const QString& key)
{
    const QString dir = workspaceStateDirPath(u, p, key);
    const QString target = join(dir, QStringLiteral("workspace_state.db"));
    const QString older = join(dir, QStringLiteral("state.db"));
    // An older build named the file state.db; take it over once. What its log still holds (a
    // build killed before its last close) is folded in first, or it travels with the file.
    if (QFileInfo::exists(older) && !QFileInfo::exists(target)) {
        // SQLite finds a log by its database's name plus "-wal". The log is therefore renamed too,
        // and only after the database has been; if the database cannot be moved, the log stays
        // beside it.
        const QString olderLog = older + QStringLiteral("-wal");
        if (QFileInfo::exists(olderLog)) {
            try {
                // The connection is not kept: the statement is there for what opening and closing
                // do to the log. If it fails, the log is still there and is renamed with the
                // database below.
                SqlConnection::open(older);
            } catch (const SqlError&) {
            }
        }
        // The shared-memory index is rebuilt from the log; only the log must travel.
        if (QFile::rename(older, target) && QFileInfo::exists(olderLog))
            QFile::rename(olderLog, target + QStringLiteral("-wal"));
    }
    // Returned even when the rename failed; the older file then stays, and a later call tries
    // again as long as the target does not exist.
    return target;
}

// Relative to the app data root and always with "/", unlike the absolute paths above, which have
// the platform's separators.
QString FileToolsSandbox::scratchRootRelative(const QString& u, const QString& p)
{
    return userDirRelative(u) + QStringLiteral("/projects/") + p + QStringLiteral("/scratchpad");
}

// Lists three folders of the project, in the same relative form; the rest of the project's folder
// is not among them.
QStringList FileToolsSandbox::userOwnedRoots(const QString& u, const QString& p)
{
    const QString base = userDirRelative(u) + QStringLiteral("/projects/") + p;
    return {base + QStringLiteral("/sessions"), base + QStringLiteral("/memory"), scratchRootRelative(u, p)};
}

// Takes the path by value: a coroutine keeps its own copy of such a parameter, while a reference
// could outlive what it refers to.
Task<QString> FileToolsSandbox::ensureDir(QString path)
{
    if (!makeOwnerOnlyFolders(path))
        throw std::runtime_error(QString(QStringLiteral("cannot create folder ") + path).toStdString());
    co_return path;
}

// Failures are silent, but the scratchpad is marked as prepared only after all its folders were
// made, so a call that failed halfway is repeated by the next. Once marked, a folder deleted while
// the process runs is not made again.
void FileToolsSandbox::ensureProjectScratchpad(const QString& u, const QString& p)
{
    const QString dir = projectDirPathSync(u, p);
    if (dir.isEmpty())
        return;
    const QString s = join(dir, QStringLiteral("scratchpad"));
    if (preparedScratchpads().contains(s))
        return;
    if (!makeOwnerOnlyFolders(s))
        return;
    for (const char* sub : {"_tool_results", "_session_memory", "plans"}) {
        if (!makeOwnerOnlyFolders(join(s, QString::fromLatin1(sub))))
            return;
    }
    preparedScratchpads().insert(s);
}

// Ordered from the project's root over the additional folders to the app data, where the project's
// folder comes before the user's folder that holds it. Empty entries are left out, and duplicates
// are kept.
QStringList FileToolsSandbox::displaySearchRoots(const QStringList& additional, const QString& projectId,
                                                 const QString& userId, const std::optional<QString>& projectRoot)
{
    QStringList roots;
    if (projectRoot && !projectRoot->isEmpty())
        roots << QDir::toNativeSeparators(normalized(*projectRoot));
    for (const QString& a : additional) {
        if (!a.isEmpty())
            roots << QDir::toNativeSeparators(normalized(a));
    }
    if (!userId.isEmpty()) {
        const QString p = projectDirPathSync(userId, projectId);
        if (!p.isEmpty())
            roots << QDir::toNativeSeparators(normalized(p));
        roots << QDir::toNativeSeparators(normalized(userRootPath(userId)));
    }
    return roots;
}

// Goes by the spelling alone and follows no link; OtherAccountTrees::reaches calls it again with
// the resolved path. Paths outside the root, and the root itself, are nobody's tree.
bool FileToolsSandbox::isOtherUserTree(const QString& path, const QString& userId)
{
    const QString r = appDataRootPathSync();
    const QString p = normalized(path);
    if (!isWithin(r, p))
        return false;
    const QString rel = QDir(normalized(r)).relativeFilePath(p);
    if (rel.isEmpty() || rel == u".")
        return false;
    // The first folder below the root decides, however deep the path goes. If it is not named as a
    // user's folder, it belongs to no account.
    const QString first = rel.section(u'/', 0, 0);
    if (!AppDataLayout::isUserDirName(first))
        return false;
    // An id that names no folder owns none, so every user's tree is another's.
    return !AppDataLayout::isValidUserId(userId) || first != AppDataLayout::userDirName(userId);
}

namespace {

// Unlike join, keeps "/" on every platform and adds no second one after the root "/".
QString joined(const QString& folder, const QString& name)
{
    if (folder.endsWith(u'/'))
        return folder + name;
    return folder + u'/' + name;
}

// The parent of "/a" and of "/" itself is "/", so a climb ends there and never at an empty path.
QString parentOf(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

#ifndef Q_OS_WIN
// Device and inode together name a file whatever path leads to it. stat follows links, so a link
// has the identity of its target; a path that cannot be examined has none.
std::optional<QPair<quint64, quint64>> identityOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return QPair<quint64, quint64>(quint64(st.st_dev), quint64(st.st_ino));
}
#endif

} // namespace

// Follows links one component at a time, because folding ".." in the text gives another place: if
// /a/link leads to /b/c, then /a/link/.. is /b and not /a. A path that does not exist still gets
// an answer, its existing part resolved and the rest joined on.
QString FileToolsSandbox::kernelPath(const QString& absolutePath)
{
#ifdef Q_OS_WIN
    const QString canonical = QFileInfo(absolutePath).canonicalFilePath();
    // canonicalFilePath is empty for a path that does not exist; the path is then cleaned as text
    // only.
    return canonical.isEmpty() ? QDir::cleanPath(absolutePath) : canonical;
#else
    QStringList pending = QDir::fromNativeSeparators(absolutePath).split(u'/', Qt::SkipEmptyParts);
    QString current = QStringLiteral("/");
    bool missing = false;
    int links = 0;
    while (!pending.isEmpty()) {
        const QString part = pending.takeFirst();
        if (part == u".")
            continue;
        // The folder reached so far is real, so its parent is the one the kernel takes.
        if (part == u"..") {
            current = parentOf(current);
            continue;
        }
        const QString next = joined(current, part);
        // Once a component could not be examined, the ones below it are joined without asking the
        // disk.
        if (missing) {
            current = next;
            continue;
        }
        const QByteArray encoded = QFile::encodeName(next);
        struct stat st {};
        if (::lstat(encoded.constData(), &st) != 0) {
            missing = true;
            current = next;
            continue;
        }
        // A link that leads to itself would go round without end. After 40 followed links, further
        // ones are taken as plain names, so the list of pending components runs out.
        if (!S_ISLNK(st.st_mode) || ++links > 40) {
            current = next;
            continue;
        }
        QByteArray target(4096, '\0');
        const ssize_t n = ::readlink(encoded.constData(), target.data(), size_t(target.size()));
        if (n <= 0) {
            current = next;
            continue;
        }
        // readlink writes no terminating zero; the length it returns is what bounds the text.
        target.truncate(n);
        const QString text = QFile::decodeName(target);
        // What /proc shows for pipes and sockets names no file.
        if (!text.startsWith(u'/') && text.contains(u':')) {
            current = next;
            continue;
        }
        // A relative target goes on from current, which still is the folder holding the link, as
        // next was not stepped into.
        if (text.startsWith(u'/'))
            current = QStringLiteral("/");
        // The target's components go before those still waiting: for /a/link/x with link leading
        // to ../b, current is /a and "..", "b", "x" are pending, which ends at /b/x.
        pending = text.split(u'/', Qt::SkipEmptyParts) + pending;
    }
    return current;
#endif
}

namespace {

// The table escapes a space, tab, newline and backslash of a path as three octal digits.
QString unescapedMountPath(const QByteArray& field)
{
    QByteArray out;
    for (qsizetype i = 0; i < field.size(); ++i) {
        bool ok = false;
        const int value = field[i] == '\\' && i + 3 < field.size() + 1 ? field.mid(i + 1, 3).toInt(&ok, 8) : 0;
        // mid() returns fewer characters near the end of the field, so the length is checked
        // again: "\04" standing last is kept as it is. A whole "\040" is octal for 32, a space,
        // and i moves past its three digits.
        if (ok && field.mid(i + 1, 3).size() == 3) {
            out.append(char(value));
            i += 3;
        } else {
            out.append(field[i]);
        }
    }
    return QFile::decodeName(out);
}

// Containment as the kernel compares names: exact, by whole components.
bool exactlyWithin(const QString& parent, const QString& path)
{
    // "/" is tested apart because "/" with another "/" added would match no path. Case is kept
    // here, unlike in isWithin.
    return parent == u"/" ? path.startsWith(u'/') : path == parent || path.startsWith(parent + u'/');
}

} // namespace

// Splitting at spaces works because spaces inside a path are escaped. Lines with fewer than five
// fields are skipped, such as the empty one after the last line end.
QList<MountedFolder> parseMountInfo(const QByteArray& mountInfo)
{
    QList<MountedFolder> out;
    for (const QByteArray& line : mountInfo.split('\n')) {
        // id parent major:minor root point options [optional fields] - type source options
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5)
            continue;
        out.append({QString::fromLatin1(fields[2]), unescapedMountPath(fields[3]), unescapedMountPath(fields[4])});
    }
    return out;
}

// Gives the device and the path inside that file system, which stay the same whichever mount shows
// the file. If a mount at /mnt shows the folder /data of device 8:2, then /mnt/x is at 8:2,
// /data/x. The path must be resolved already, since it is compared by its text.
std::optional<std::pair<QString, QString>> placeInFileSystem(const QList<MountedFolder>& mounts, const QString& realPath)
{
    const MountedFolder* holder = nullptr;
    // The longest mount point holding the path wins, as it is the nearest one. Among equal points
    // the later line wins, because a later mount covers the earlier.
    for (const MountedFolder& m : mounts)
        if (exactlyWithin(m.point, realPath) && (!holder || m.point.size() >= holder->point.size()))
            holder = &m;
    if (!holder)
        return std::nullopt;
    // The "/" between mount point and rest is dropped too; for the root that is the point itself,
    // hence 1. For the mount point itself the rest is empty and the place is the mount's root.
    const QString rest = holder->point == u"/" ? realPath.mid(1) : realPath.mid(holder->point.size() + 1);
    return std::pair(holder->device, rest.isEmpty() ? holder->root : joined(holder->root, rest));
}

// Takes its picture of the other accounts once. A folder made later for another account has no
// identity here, but reaches() still knows it by its name.
OtherAccountTrees::OtherAccountTrees(QString userId) : userId_(std::move(userId))
{
    const QString root = FileToolsSandbox::appDataRootPathSync();
    realRoot_ = FileToolsSandbox::kernelPath(root);
#ifndef Q_OS_WIN
    // An id that names no folder leaves this empty, which equals no folder's name, so every user's
    // folder counts as another's.
    const QString own = AppDataLayout::isValidUserId(userId_) ? AppDataLayout::userDirName(userId_) : QString();
    for (const QString& name : QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        if (!AppDataLayout::isUserDirName(name) || name == own)
            continue;
        // A folder that cannot be examined is left out of the identities and places, as there is
        // nothing to compare with; the checks by name still cover it.
        if (const auto id = identityOf(joined(realRoot_, name))) {
            identities_.insert(*id);
            otherFolders_ << joined(realRoot_, name);
        }
    }
    if (!otherFolders_.isEmpty()) {
        // Where the system has no such table, mounts_ stays empty, placeInFileSystem finds nothing
        // and the other checks have to decide.
        QFile table(QStringLiteral("/proc/self/mountinfo"));
        if (table.open(QIODevice::ReadOnly))
            mounts_ = parseMountInfo(table.read(8 << 20));
        for (const QString& folder : otherFolders_)
            if (const auto place = placeInFileSystem(mounts_, folder))
                otherPlaces_ << *place;
    }
#endif
    for (const AccountTree kind : AppDataLayout::accountTrees()) {
        QString ownEntry;
        try {
            ownEntry = AppDataLayout::accountTreeEntry(kind, userId_);
        } catch (const std::exception&) {
            // An id that names no folder owns no entry: every one is another's.
        }
        // Each parent is kept as spelled and as resolved, because reaches() compares both forms of
        // a path with it.
        for (const QString& parent : AppDataLayout::accountTreeParents(kind))
            for (const QString& spelled : {normalized(parent), FileToolsSandbox::kernelPath(parent)})
                accountTreeParents_.append({spelled, ownEntry});
    }
    // Shared by every account of the machine: the file store of every account's secrets, and the
    // rewind copies an earlier version kept of any account's files.
    for (const QString& tree : AppDataLayout::sharedAccountTrees()) {
        const QString folder = FileToolsSandbox::kernelPath(tree);
        sharedTrees_ << folder;
#ifndef Q_OS_WIN
        // These trees count as another's for every account, so their identities and places join
        // those of the other users' folders.
        if (const auto id = identityOf(folder)) {
            identities_.insert(*id);
            otherFolders_ << folder;
            // The table was not read above if no other user's folder was found, and the shared
            // trees need it as well.
            if (mounts_.isEmpty()) {
                QFile table(QStringLiteral("/proc/self/mountinfo"));
                if (table.open(QIODevice::ReadOnly))
                    mounts_ = parseMountInfo(table.read(8 << 20));
            }
            if (const auto place = placeInFileSystem(mounts_, folder))
                otherPlaces_ << *place;
        }
#endif
    }
}

// Runs from the checks by name to those that ask the disk for identities, and the first match
// answers. A path spelled inside another's tree counts even if a link there leads out of it, and
// so does a path elsewhere that resolves into one.
bool OtherAccountTrees::reaches(const QString& absolutePath) const
{
    if (FileToolsSandbox::isOtherUserTree(absolutePath, userId_))
        return true;
    const QString real = FileToolsSandbox::kernelPath(absolutePath);
    if (FileToolsSandbox::isOtherUserTree(real, userId_))
        return true;
    for (const QString& shared : sharedTrees_)
        if (isWithin(shared, real))
            return true;
    // Every entry of a per-account tree's parent but the account's own; the parent itself lists them.
    for (const QString& spelled : {normalized(absolutePath), real})
        for (const auto& [parent, ownEntry] : accountTreeParents_)
            if (isWithin(parent, spelled) && normalized(spelled) != normalized(parent)
                && QDir(parent).relativeFilePath(spelled).section(u'/', 0, 0) != ownEntry)
                return true;
    // The root itself may sit behind a link.
    if (isWithin(realRoot_, real)) {
        // isOtherUserTree compares with the root as it is spelled, so a resolved path behind a
        // linked root would pass it; this repeats the test against the resolved root.
        const QString first = QDir(realRoot_).relativeFilePath(real).section(u'/', 0, 0);
        if (AppDataLayout::isUserDirName(first) && (!AppDataLayout::isValidUserId(userId_) || first != AppDataLayout::userDirName(userId_)))
            return true;
    }
    // Identities are gathered outside Windows only, so on Windows the checks by name are the whole
    // answer.
    if (identities_.isEmpty())
        return false;
    // Finds a mount of a folder deep inside another's tree. Climbing from that mount's point never
    // meets the account's own folder, but device and path inside the file system still show where
    // it lies.
    if (!otherPlaces_.isEmpty())
        if (const auto place = placeInFileSystem(mounts_, real))
            for (const auto& [device, path] : otherPlaces_)
                if (device == place->first && exactlyWithin(path, place->second))
                    return true;
    // A file is judged by its folder first; its own identity matters only for hard links. A path
    // that does not exist is judged by its parent.
    return folderIsOthers(QFileInfo(real).isDir() ? real : parentOf(real)) || isOthersFileUnderAnotherName(real);
}

// A hard link is the other account's file under a name in a folder of one's own: only the
// file's identity tells, so it is looked for among their files that have several names.
bool OtherAccountTrees::isOthersFileUnderAnotherName(const QString& real) const
{
#ifdef Q_OS_WIN
    Q_UNUSED(real);
    return false;
#else
    // Most files end here: one with a single name cannot also stand in another account's folder.
    struct stat st {};
    if (::stat(QFile::encodeName(real).constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2)
        return false;
    // A hard link never leaves its file system: only one holding another account's folder can.
    if (std::none_of(identities_.cbegin(), identities_.cend(), [&](const auto& id) { return id.first == quint64(st.st_dev); }))
        return false;
    // The listing is costly, so it is made when first needed and then kept. Of the two nested
    // optionals, an empty outer one means not listed yet, and an empty inner one means that there
    // were too many files to list.
    if (!linkedFiles_) {
        constexpr int kMaxListed = 200000;
        QSet<QPair<quint64, quint64>> files;
        int listed = 0;
        for (const QString& folder : otherFolders_) {
            QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
            // The count runs over all the folders together, so the limit bounds the whole listing
            // and not each folder's.
            while (it.hasNext() && listed < kMaxListed) {
                ++listed;
                struct stat f {};
                if (::lstat(QFile::encodeName(it.next()).constData(), &f) == 0 && S_ISREG(f.st_mode) && f.st_nlink > 1)
                    files.insert({quint64(f.st_dev), quint64(f.st_ino)});
            }
        }
        // A listing that reached the limit may be incomplete, so it is dropped instead of being
        // used as if it were whole.
        linkedFiles_.emplace(listed < kMaxListed ? std::optional(std::move(files)) : std::nullopt);
    }
    // Without a complete listing the file counts as another's: it has several names on a file
    // system that holds such a folder, and nothing shows whose it is.
    return !*linkedFiles_ || (*linkedFiles_)->contains({quint64(st.st_dev), quint64(st.st_ino)});
#endif
}

// Climbs from the folder to "/" until it meets a known answer or the identity of another's folder.
// A folder that does not exist has no identity, and the climb goes on above it.
bool OtherAccountTrees::folderIsOthers(const QString& folder) const
{
#ifdef Q_OS_WIN
    Q_UNUSED(folder);
    return false;
#else
    // Another mount of an account's folder shows the same device and inode at another path.
    QStringList chain;
    QString at = folder;
    bool found = false;
    while (true) {
        // An answer kept for a folder covers all its parents too, so the climb can end there.
        const auto known = folders_.constFind(at);
        if (known != folders_.constEnd()) {
            found = *known;
            break;
        }
        chain << at;
        const auto id = identityOf(at);
        if (id && identities_.contains(*id)) {
            found = true;
            break;
        }
        // The parent of "/" is "/" again, so without this the climb would never end.
        if (at == u"/")
            break;
        at = parentOf(at);
    }
    // The result holds for each folder passed: if another's folder was met, they all lie in it,
    // and if none was met up to the top, none of them does.
    for (const QString& f : chain)
        folders_.insert(f, found);
    return found;
#endif
}

bool FileToolsSandbox::hasBinaryExtension(const QString& pathOrName)
{
    // The qualified name is needed, as the plain one would find this method and call itself.
    return tallisk::hasBinaryExtension(pathOrName);
}

} // namespace tallisk
