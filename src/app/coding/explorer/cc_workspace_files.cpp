/*
 * Lists the files of a workspace folder as sorted relative paths, cut off at a fixed number. A
 * load is answered from a fresh cached listing, joins a scan already running for the same root, or
 * starts one. A scan asks ripgrep first and walks the tree on a worker thread when that gives no
 * listing. The paths a caller wants kept are merged into its own answer and never into the cache.
 * The cache, its times and the running scans are maps keyed by root and used without a lock, so
 * loads belong on one thread.
 */
#include "app/coding/explorer/cc_workspace_files.h"

#include "utils/shell/process_tree.h"
#include "services/search/rg_binary_manager.h"
#include "utils/async/future.h"
#include "utils/files/path_style.h"
#include "utils/shell/child_output.h"
#include "utils/settings/project_marker.h"
#include "utils/time.h"
#include "utils/async/on_worker.h"
#include "utils/shell/owned_process.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QSet>

#include <qcoro/qcoroprocess.h>

#include <algorithm>
#include <cstdio>

namespace tallisk {

namespace {

// Whether text matches a glob of "*" (any run) and "?" (one character), everything else
// literal. Only the last star is ever gone back to, so a pattern such as "*a*a*a*b" costs at
// most pattern times text steps, never a backtracking explosion.
bool globMatches(QStringView pattern, QStringView text)
{
    // The star variable remembers the last star and resume the text position to retry from. With
    // "*ab" on "aab", the first "a" matches, "b" then fails on the second "a", so the star takes
    // one character and "ab" matches from position 1.
    qsizetype p = 0, t = 0, star = -1, resume = 0;
    while (t < text.size()) {
        // A star in the pattern is kept out of the literal comparison, or it would match only a
        // "*" in the text and lose its meaning.
        if (p < pattern.size() && (pattern[p] == u'?' || (pattern[p] != u'*' && pattern[p] == text[t]))) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            resume = t;
        } else if (star >= 0) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Stars left over match an empty run, so "ab*" accepts "ab".
    while (p < pattern.size() && pattern[p] == u'*')
        ++p;
    return p == pattern.size();
}

// One line of an ignore file, split into its flags and the bare glob that remains.
struct WorkspaceIgnorePattern {
    QString pattern;
    bool negated = false;
    bool dirOnly = false;
    bool anchored = false;

    // The marks are stripped from the outside in, with "!" first because it stands before a
    // leading slash. "!/build/" becomes negated, dirOnly and anchored with the pattern "build".
    static WorkspaceIgnorePattern parse(QString text)
    {
        WorkspaceIgnorePattern p;
        if (text.startsWith(u'!')) {
            p.negated = true;
            text.remove(0, 1);
        }
        if (text.endsWith(u'/')) {
            p.dirOnly = true;
            text.chop(1);
        }
        if (text.startsWith(u'/')) {
            p.anchored = true;
            text.remove(0, 1);
        }
        p.pattern = text;
        return p;
    }

    bool matches(const QString& path, bool isDir) const
    {
        if (dirOnly && !isDir)
            return false;
        const QStringList segments = QString(path).replace(u'\\', u'/').split(u'/');
        // A pattern without a slash applies at any depth: "*.log" is tried on each segment of
        // "a/b.log" and matches the second.
        if (!anchored && !pattern.contains(u'/')) {
            return std::any_of(segments.begin(), segments.end(), [&](const QString& s) { return globMatches(pattern, s); });
        }
        QString prefix;
        // A pattern tied to the root is tried on each leading part of the path. "docs/gen" matches
        // "docs/gen/x.md" at its second prefix, so what lies below a matched folder matches too.
        for (qsizetype k = 0; k < segments.size(); ++k) {
            prefix = k == 0 ? segments[0] : prefix + u'/' + segments[k];
            if (globMatches(pattern, prefix))
                return true;
        }
        return false;
    }
};

struct WorkspaceIgnoreRules {
    QList<WorkspaceIgnorePattern> patterns;

    static WorkspaceIgnoreRules load(const QString& root)
    {
        WorkspaceIgnoreRules rules;
        QFile f(QDir(root).filePath(QStringLiteral(".gitignore")));
        // Without a readable file the rules stay empty and ignore nothing.
        if (!f.open(QIODevice::ReadOnly))
            return rules;
        const QString text = QString::fromUtf8(f.readAll());
        for (const QString& raw : text.split(u'\n')) {
            const QString line = raw.trimmed();
            if (line.isEmpty() || line.startsWith(u'#'))
                continue;
            rules.patterns.append(WorkspaceIgnorePattern::parse(line));
        }
        return rules;
    }

    bool ignores(const QString& path, bool isDir) const
    {
        for (const WorkspaceIgnorePattern& p : patterns) {
            if (p.matches(path, isDir))
                return !p.negated;
        }
        return false;
    }
};

// Adds the files below one folder to out, depth first. All levels share out and truncated, so the
// limit holds for the whole tree and not for each folder.
void walkWorkspaceFolder(const QString& root, const QString& relative, const WorkspaceIgnoreRules& rules, QStringList& out, bool& truncated)
{
    if (out.size() >= WorkspaceFileIndex::kMaxFiles) {
        truncated = true;
        return;
    }
    const QDir dir(relative.isEmpty() ? root : QDir(root).filePath(relative));
    // Hidden entries are wanted. Sorting is left out here because the caller sorts the finished
    // list once.
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo& info : entries) {
        // Following links could leave the root or run in circles.
        if (info.isSymLink())
            continue;
        const QString name = info.fileName();
        const QString path = relative.isEmpty() ? name : relative + u'/' + name;
        if (info.isDir()) {
            // A skipped folder is not entered at all, which spares the walk large trees such as
            // node_modules.
            if (workspaceExcludedFolders().contains(name) || rules.ignores(path, true))
                continue;
            walkWorkspaceFolder(root, path, rules, out, truncated);
            // The inner call has already set truncated, so this level only has to stop.
            if (out.size() >= WorkspaceFileIndex::kMaxFiles)
                return;
        } else if (info.isFile()) {
            if (name == QLatin1String(kProjectMarkerFileName) || rules.ignores(path, false))
                continue;
            out.append(path);
            // Reaching the limit counts as truncated, even if this happened to be the last file.
            if (out.size() >= WorkspaceFileIndex::kMaxFiles) {
                truncated = true;
                return;
            }
        }
    }
}

} // namespace

QString WorkspaceFiles::absolutePathOf(const QString& relativePath) const
{
    return joinPath(root, relativePath, hostPathStyle());
}

// Shared by the walk, which compares folder names, and by the ripgrep call, which turns each name
// into a glob. A name added here takes effect in both.
const QStringList& workspaceExcludedFolders()
{
    static const QStringList folders{".git",  "node_modules", "bower_components", ".code-search", ".dart_tool", ".idea",
                                     "build", "Pods",         ".gradle",          ".pub-cache",   "DerivedData", ".fvm"};
    return folders;
}

// Blocks while it reads the disk, so scan() runs it on the worker pool. It uses no state of the
// index.
std::pair<QStringList, bool> scanWorkspaceSync(const QString& root)
{
    const WorkspaceIgnoreRules rules = WorkspaceIgnoreRules::load(root);
    QStringList out;
    bool truncated = false;
    walkWorkspaceFolder(root, QString(), rules, out, truncated);
    std::sort(out.begin(), out.end());
    return {out, truncated};
}

WorkspaceFileIndex& WorkspaceFileIndex::instance()
{
    static WorkspaceFileIndex* index = new WorkspaceFileIndex(); // lives to the end of the process
    return *index;
}

WorkspaceFileIndex::WorkspaceFileIndex() = default;

// Concurrent calls for one root share a single scan, and each gets the listing with its own
// keepPaths merged in.
Task<WorkspaceFiles> WorkspaceFileIndex::load(QString root, QStringList keepPaths)
{
    if (root.isEmpty())
        co_return WorkspaceFiles{};
    Clock& clock = clock_ ? *clock_ : Clock::system();
    WorkspaceFiles files;
    // A monotonic clock measures the age, so a change of the system time neither expires nor
    // prolongs an entry.
    if (cache_.contains(root) && cachedAt_.contains(root) && clock.monotonicMs() - cachedAt_.value(root) < kFreshMs) {
        files = cache_.value(root);
    } else {
        auto running = inflight_.find(root);
        SharedFuture<WorkspaceFiles> future = running != inflight_.end() ? *running : [&] {
            ++scansStarted_;
            SharedFuture<WorkspaceFiles> f = shareTask(scan(root));
            // Stored before the await below, so a call that arrives during the scan finds it and
            // starts no second one.
            inflight_.insert(root, f);
            return f;
        }();
        try {
            files = co_await future;
        } catch (...) {
            // A failed scan is forgotten, so the next load tries again instead of meeting the old
            // error.
            inflight_.remove(root);
            throw;
        }
        // The first waiter to resume moves the listing into the cache. The others find the entry
        // gone and leave the cached time as it is.
        if (inflight_.contains(root)) {
            inflight_.remove(root);
            cache_.insert(root, files);
            cachedAt_.insert(root, clock.monotonicMs());
        }
    }
    co_return mergeKeepPaths(files, keepPaths);
}

Task<WorkspaceFiles> WorkspaceFileIndex::scan(QString root)
{
    if (!QFileInfo(root).isDir())
        co_return WorkspaceFiles{root, {}, false};
    RgBinaryManager& rg = RgBinaryManager::instance();
    // Started in the background and not awaited: until a path to ripgrep is known, scans take the
    // walk below.
    if (!rg.started())
        spawnDetached(rg.ensureReady(), "ripgrep for the workspace listing");
    if (const std::optional<QString>& exe = rg.resolvedPath(); exe && !exe->isEmpty()) {
        // No value means that ripgrep gave no usable listing, which leads to the walk; an empty
        // listing is a valid answer.
        if (std::optional<WorkspaceFiles> listed = co_await scanWithRipgrep(root, *exe))
            co_return *listed;
    }
    QFuture<std::pair<QStringList, bool>> walking = QtConcurrent::run(blockingWorkPool(), [root] { return scanWorkspaceSync(root); });
    auto [paths, truncated] = co_await awaitFuture(std::move(walking));
    co_return WorkspaceFiles{root, paths, truncated};
}

// Returns no value when ripgrep cannot start, fails or takes too long, and a shortened listing
// when a limit stopped it.
Task<std::optional<WorkspaceFiles>> WorkspaceFileIndex::scanWithRipgrep(QString root, QString executable)
{
    // QCoro's start waits out its whole time-out for a program that cannot start.
    if (!QFileInfo(executable).isExecutable()) {
        std::fprintf(stderr, "[goto-file] ripgrep listing failed for %s: %s is not a program\n", qPrintable(root), qPrintable(executable));
        co_return std::nullopt;
    }
    // Sorting in ripgrep matters when the listing is cut: what arrived by then is the beginning in
    // path order.
    QStringList args{QStringLiteral("--files"), QStringLiteral("--hidden"), QStringLiteral("--sort=path")};
    for (const QString& folder : workspaceExcludedFolders())
        args << QStringLiteral("--glob") << QStringLiteral("!**/") + folder + QStringLiteral("/**");
    args << QStringLiteral("--glob") << QStringLiteral("!**/.DS_Store");
    // The project marker belongs to the application, not to what the user works on.
    args << QStringLiteral("--glob") << QStringLiteral("!**/") + QLatin1String(kProjectMarkerFileName);
    OwnedProcess owned = OwnedProcess::create();
    QProcess& process = *owned;
    process.setProgram(executable);
    process.setArguments(args);
    process.setWorkingDirectory(root);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::SeparateChannels);
    prepareRipgrepProcess(process);
    QStringList paths;
    bool truncated = false;
    // Holds the unfinished last line between two chunks of output.
    QByteArray pending;
    // A path line at most is held; errors are not read.
    ChildOutput output(process, 1 << 20, 0);
    // Lines are taken as they come, so a huge tree stops at the limit instead of filling memory.
    const auto take = [&](const QByteArray& bytes) {
        pending += bytes;
        const qsizetype before = pending.size();
        qsizetype start = 0;
        // Only complete lines are decoded, so a character split between chunks stays whole. From
        // "a.txt\nb" this takes "a.txt" and leaves "b" for the next chunk.
        for (qsizetype nl; !truncated && (nl = pending.indexOf('\n', start)) >= 0; start = nl + 1) {
            QString line = QString::fromUtf8(pending.constData() + start, nl - start);
            if (line.endsWith(u'\r'))
                line.chop(1);
            if (line.isEmpty() || line.startsWith(QLatin1String("..")))
                continue;
            paths.append(line);
            if (paths.size() >= kMaxFiles) {
                truncated = true;
                endProcessTreeNow(process);
            }
        }
        pending.remove(0, start);
        // Reports the bytes used up, 6 of 7 in that example, so that only the kept rest counts
        // against the output limit.
        output.release(QProcess::StandardOutput, before - pending.size());
    };
    output.onStandardOutput(take);
    output.onExceeded([&](QProcess::ProcessChannel channel) {
        if (channel != QProcess::StandardOutput)
            return;
        // Output beyond the limit ends the listing but keeps the paths read so far. The error
        // channel has no room at all and is ignored above.
        truncated = true;
        endProcessTreeNow(process);
    });
    try {
        auto proc = qCoro(process);
        if (!co_await proc.start()) {
            std::fprintf(stderr, "[goto-file] ripgrep listing failed for %s: %s\n", qPrintable(root), qPrintable(process.errorString()));
            co_return std::nullopt;
        }
        // QCoro reports a process that already ended as not finished.
        bool finished = process.state() == QProcess::NotRunning;
        if (!finished)
            finished = co_await proc.waitForFinished(120000);
        if (!finished && process.state() != QProcess::NotRunning) {
            // After two minutes without an end the whole process tree is stopped with no grace
            // period, and the caller falls back to the walk.
            co_await endProcessTree(process.processId(), std::chrono::milliseconds(0));
            co_await proc.waitForFinished(1000);
            co_return std::nullopt;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[goto-file] ripgrep listing failed for %s: %s\n", qPrintable(root), e.what());
        co_return std::nullopt;
    }
    // Comes before the check of truncated, since the last output can still reach the limit.
    output.drain();
    // A process stopped at the limit has no normal exit, so its status counts only for a full
    // listing. Ripgrep exits with 1 when it found nothing, which is a valid empty listing.
    if (!truncated && (process.exitStatus() != QProcess::NormalExit || (process.exitCode() != 0 && process.exitCode() != 1)))
        co_return std::nullopt;
    std::sort(paths.begin(), paths.end());
    co_return WorkspaceFiles{root, paths, truncated};
}

// Adds paths the scan left out, such as ignored files, if they lie inside the root. The added
// paths may take the list past the limit.
WorkspaceFiles WorkspaceFileIndex::mergeKeepPaths(const WorkspaceFiles& files, const QStringList& keep)
{
    if (keep.isEmpty())
        return files;
    const PathStyle style = hostPathStyle();
    QSet<QString> known(files.paths.begin(), files.paths.end());
    QStringList added;
    for (const QString& path : keep) {
        if (!isPathInside(path, files.root, style))
            continue;
        const std::optional<QString> rel = relativePath(files.root, path, style);
        if (!rel || known.contains(*rel))
            continue;
        // Remembered at once, so a path given twice is added once.
        known.insert(*rel);
        added << *rel;
    }
    if (added.isEmpty())
        return files;
    WorkspaceFiles merged = files;
    merged.paths += added;
    std::sort(merged.paths.begin(), merged.paths.end());
    return merged;
}

} // namespace tallisk
