/*
 * Runs ripgrep as a child process for text searches and file listings and shapes its output into
 * results. A text search first checks on a worker which ignore files ripgrep would open, then both
 * kinds build arguments, run the process and retry once when the system was short of resources. A
 * run comes back as one ProcessResult whose exit code and flags (capped, timed out, aborted) tell
 * the shaping functions whether to return everything, a part with a note, or an error. Excluded
 * and refused paths are filtered during shaping, since ripgrep is not told about them.
 */
#include "services/search/ripgrep_search_engine.h"
#include "utils/shell/owned_process.h"

#include "services/search/glob_matcher.h"
#include "services/search/path_exclusion.h"
#include "services/search/search_paths.h"
#include "utils/async/completer.h"
#include "utils/async/on_worker.h"
#include "services/search/rg_binary_manager.h"
#include "utils/shell/child_output.h"
#include "utils/shell/process_tree.h"
#include "utils/files/regular_file.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTimer>

#include <algorithm>
#include <type_traits>

#include <dirent.h>
#include <sys/stat.h>

namespace tallisk {

namespace {

constexpr qint64 stderrLimit = 65536;
const char* const versionControlFolders[] = {".git", ".svn", ".hg", ".bzr", ".jj", ".sl"};

const QString timedOutMessage = QStringLiteral(
    "Ripgrep search timed out. The search may have matched files but did not complete in time. Try searching a more "
    "specific path or pattern.");
const QString incompleteNote = QStringLiteral(
    "[Search timed out before it finished: the results above are incomplete. Narrow the path or pattern to see all.]");

// What ripgrep opens on its own to learn what to leave out, besides a folder's own ignore files.
const char* const ignoreFileNames[] = {".gitignore", ".ignore", ".rgignore", ".git"};
// 1 << 20 is 1048576 bytes. ignoreFilesLeftOutNote spells the size out as 1 MiB, so the two have
// to change together.
constexpr qint64 maxIgnoreFileBytes = 1 << 20;

// A FIFO holds whoever opens it until a writer comes, a device never ends: ripgrep reading
// either as an ignore file waits out its time limit or allocates without bound. A missing or
// dangling name is read as nothing, and a folder is not read at all.
bool unfitIgnoreFile(const QByteArray& path)
{
    struct stat st {};
    // stat follows links, so a link named ".gitignore" that leads to a FIFO is judged as the FIFO
    // that ripgrep would end up opening.
    if (::stat(path.constData(), &st) != 0)
        return false;
    return S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode) ||
           (S_ISREG(st.st_mode) && st.st_size > maxIgnoreFileBytes);
}

std::optional<QString> unfitIgnoreFileIn(const QByteArray& folder)
{
    for (const char* name : ignoreFileNames)
        if (const QByteArray p = folder + '/' + name; unfitIgnoreFile(p))
            return QFile::decodeName(p);
    // Git's per-repository exclude file lies two levels below the folder, so the list of names
    // above does not cover it.
    if (const QByteArray p = folder + "/.git/info/exclude"; unfitIgnoreFile(p))
        return QFile::decodeName(p);
    return std::nullopt;
}

// The global excludes file git's configuration names, "~/" expanded.
std::optional<QString> configuredExcludesFile(const QString& config)
{
    const RegularFileRead read = readRegularFile(config, maxIgnoreFileBytes);
    if (!read.ok())
        return std::nullopt;
    // Accepts the value with or without quotes and the key in any letter case, as git's keys
    // ignore case.
    static const QRegularExpression key(QStringLiteral(R"re(^\s*excludesfile\s*=\s*"?([^"\r\n]*)"?\s*$)re"),
                                        QRegularExpression::CaseInsensitiveOption | QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = key.match(QString::fromUtf8(read.bytes));
    if (!m.hasMatch())
        return std::nullopt;
    const QString file = m.captured(1).trimmed();
    // mid(1) drops only the tilde and keeps the slash: with the home "/home/u", "~/ignore" becomes
    // "/home/u/ignore".
    return file.startsWith(QLatin1String("~/")) ? QDir::homePath() + file.mid(1) : file;
}

// The first ignore file ripgrep would read for a search of root that it must not open itself:
// those of root's folders up to "/", of every folder below it, and git's global ones. Read on a
// worker; only names are looked at, nothing is opened but git's configuration, by the bounded
// reader.
std::optional<QString> unfitIgnoreFileFor(const QString& root)
{
    const QString home = QDir::homePath();
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME", home + QStringLiteral("/.config"));
    QStringList globals{home + QStringLiteral("/.gitconfig"), xdg + QStringLiteral("/git/config"), xdg + QStringLiteral("/git/ignore")};
    // The braces hold copies of the two names, so appending to globals inside the loop cannot
    // disturb the iteration.
    for (const QString& config : {globals[0], globals[1]})
        if (const std::optional<QString> excludes = configuredExcludesFile(config))
            globals << *excludes;
    for (const QString& g : globals)
        if (unfitIgnoreFile(QFile::encodeName(g)))
            return g;
    QString folder = QDir::cleanPath(QFileInfo(root).absoluteFilePath());
    // Climbs until a folder is its own parent. For "/a/b" it looks in "/a" and then in "/", where
    // the parent is "/" again and the loop ends; "/a/b" itself belongs to the walk below.
    for (QString up = QFileInfo(folder).path(); up != folder; folder = up, up = QFileInfo(up).path())
        if (const auto found = unfitIgnoreFileIn(QFile::encodeName(up)))
            return found;
    // The tree itself, without following links to folders, as ripgrep walks it.
    std::vector<QByteArray> pending{QFile::encodeName(QDir::cleanPath(root))};
    // The folders still to visit are kept in a vector and not on the call stack, so a very deep
    // tree cannot overflow it.
    while (!pending.empty()) {
        const QByteArray dir = std::move(pending.back());
        pending.pop_back();
        if (const auto found = unfitIgnoreFileIn(dir))
            return found;
        DIR* d = ::opendir(dir.constData());
        // A folder that cannot be opened is passed over; its own ignore files were already looked
        // at by name.
        if (!d)
            continue;
        while (const dirent* e = ::readdir(d)) {
            const QByteArrayView name(e->d_name);
            // Besides the two dot entries, this skips the folders that buildGrepArgs excludes from
            // the search, so their contents do not need a check.
            if (name == "." || name == ".." ||
                std::any_of(std::begin(versionControlFolders), std::end(versionControlFolders),
                            [&](const char* vc) { return name == vc; }))
                continue;
            const QByteArray child = dir + '/' + e->d_name;
            bool folderEntry = e->d_type == DT_DIR;
            // Some file systems do not report entry types. lstat then decides, so that a link to a
            // folder is still not followed and cannot lead the walk in a circle.
            if (e->d_type == DT_UNKNOWN) {
                struct stat st {};
                folderEntry = ::lstat(child.constData(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            if (folderEntry)
                pending.push_back(child);
        }
        ::closedir(d);
    }
    return std::nullopt;
}

QString ignoreFilesLeftOutNote(const QString& file)
{
    return QStringLiteral("[No ignore file was applied: %1 is not a regular file of at most 1 MiB, so every file was "
                          "searched.]")
        .arg(file);
}

bool isEagain(const QString& err)
{
    // Error 11 is EAGAIN on Linux; the wording catches systems that give it another number.
    return err.contains(QLatin1String("os error 11")) || err.contains(QLatin1String("Resource temporarily unavailable"));
}

// The output without its last line, which a stopped run may have cut short.
QByteArray dropLastLine(const QByteArray& text)
{
    // "a\nb\nc" becomes "a\nb", and a single line becomes nothing. Whether the last line was
    // complete cannot be known, so it is given up in either case.
    const QByteArray t = text.trimmed();
    const qsizetype last = t.lastIndexOf('\n');
    return last < 0 ? QByteArray() : t.left(last);
}

// Each non-blank line of ripgrep's output, trimmed, without copying the output; f may return
// false to stop.
template <typename F>
void forEachLine(const QByteArray& out, F&& f)
{
    const QByteArrayView all(out);
    qsizetype start = 0;
    while (start < all.size()) {
        qsizetype end = all.indexOf('\n', start);
        if (end < 0)
            end = all.size();
        // The view points into out, so f must copy whatever it wants to keep beyond the life of
        // that buffer.
        const QByteArrayView line = all.sliced(start, end - start).trimmed();
        start = end + 1;
        if (line.isEmpty())
            continue;
        // The return type of f selects the form at compile time: a bool result can end the walk
        // early, any other callable sees every non-blank line.
        if constexpr (std::is_same_v<decltype(f(line)), bool>) {
            if (!f(line))
                return;
        } else {
            f(line);
        }
    }
}

QString resolve(const QString& workDir, const QString& line)
{
    // Brings printed paths into one absolute form, which the exclusions and the file lookups rely
    // on: "./src/a.h" under "/p" becomes "/p/src/a.h".
    if (workDir.isEmpty() || QDir::isAbsolutePath(line))
        return QDir::cleanPath(line);
    return QDir::cleanPath(QDir(workDir).filePath(line));
}

qint64 mtimeMs(const QString& path)
{
    QFileInfo info(path);
    // A file that vanished after the run gets 0, which sorts it behind the existing files and
    // fails an ordinary modification cutoff.
    if (!info.exists())
        return 0;
    return info.lastModified().toMSecsSinceEpoch();
}

GrepResult emptyResult(const GrepRequest& r)
{
    GrepResult result;
    result.mode = r.outputMode;
    // The modes that answer with text carry an empty text here, while a list of files leaves
    // content unset, as shapeGrep does.
    if (r.outputMode != GrepOutputMode::filesWithMatches)
        result.content = QString();
    if (r.offset >= 1)
        result.appliedOffset = r.offset;
    return result;
}

std::optional<int> offsetIfAny(int offset)
{
    return offset >= 1 ? std::optional<int>(offset) : std::nullopt;
}

struct Hit {
    QString path;
    qint64 count = 0;
    qint64 mtime = 0;
};

void sortNewestFirst(std::vector<Hit>& hits)
{
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
        // Files with equal times are ordered by path. Without that, std::sort could arrange them
        // differently from call to call, and pages taken by offset could repeat or miss a file.
        if (a.mtime != b.mtime)
            return a.mtime > b.mtime;
        return a.path < b.path;
    });
}

// Declared ahead because the member functions call them, while their definitions stand in later
// unnamed namespace blocks of the same source.
GrepResult shapeGrep(const GrepRequest& r, const RipgrepSearchEngine::ProcessResult& run, const QString& workDir);
GlobResult shapeGlob(const GlobRequest& r, const RipgrepSearchEngine::ProcessResult& run, const QString& workDir,
                     const QString& baseDir);

} // namespace

RipgrepSearchEngine::RipgrepSearchEngine(QString executable, int timeoutMs, qint64 outputCap)
    : executable_(std::move(executable)), timeoutMs_(timeoutMs), outputCap_(outputCap)
{
}

Task<RipgrepSearchEngine::ProcessResult> RipgrepSearchEngine::run(QStringList args, QString workDir,
                                                                  std::optional<AbortSignal> signal,
                                                                  bool singleThread) const
{
    // A call stopped before its search began never starts one.
    if (signal && signal->isAborted()) {
        // Looks like the result of a killed run, so the shaping functions need no special case: -1
        // is neither 0 nor 1, and aborted selects the message.
        ProcessResult stopped;
        stopped.exitCode = -1;
        stopped.aborted = true;
        co_return stopped;
    }
    // The thread option has to go in front, because args already ends with "--" and the target,
    // and anything after that would be read as a path.
    if (singleThread)
        args = QStringList{QStringLiteral("-j"), QStringLiteral("1")} + args;

    // Shared between this coroutine and the callbacks below, which hold their own reference and so
    // may still fire safely for the state's sake after the coroutine has moved on.
    struct State {
        QByteArray out;
        QByteArray err;
        bool capped = false;
        bool timedOut = false;
        bool aborted = false;
        QString startError;
        Completer<void> done;
    };
    auto state = std::make_shared<State>();
    auto process = OwnedProcess::create();
    QProcess* p = process.get();
    prepareRipgrepProcess(*p, std::chrono::milliseconds(timeoutMs_));
    if (!workDir.isEmpty())
        p->setWorkingDirectory(workDir);

    const qint64 cap = outputCap_;
    ChildOutput output(*p, cap, stderrLimit);
    output.onExceeded([p, state](QProcess::ProcessChannel channel) {
        // Only standard output past its cap ends the run. Too much on standard error, such as a
        // long list of unreadable files, does not stop the search.
        if (channel != QProcess::StandardOutput)
            return;
        state->capped = true;
        endProcessTreeNow(*p);
    });
    QObject::connect(p, &QProcess::finished, p, [state] { state->done.complete(); });
    // QProcess emits no finished signal when the program fails to start, so without this handler
    // the wait below would never end.
    QObject::connect(p, &QProcess::errorOccurred, p, [p, state](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            state->startError = p->errorString();
            state->done.complete();
        }
    });

    // The listener must not outlive the process it kills.
    AbortListenerId listener = 0;
    QPointer<QProcess> guard(p);
    if (signal) {
        // The flag is set before the kill, so the ending is already known as a stop by the caller
        // when the process finishes. The QPointer turns null once the process object is gone.
        listener = signal->addAbortListener([guard, state] {
            state->aborted = true;
            if (guard)
                endProcessTreeNow(*guard);
        });
    }

    // Started only after all handlers are connected, so an immediate failure or a very short run
    // is not missed.
    p->start(executable_, args);
    SharedFuture<void> finished = state->done.future();
    co_await finished;
    state->timedOut = ripgrepRunTimedOut(*p);
    if (signal && listener)
        signal->removeAbortListener(listener);
    if (!state->startError.isEmpty())
        throw std::runtime_error(state->startError.toStdString());

    // Whatever arrived with the exit follows the same limits.
    output.drain();
    // The cap may be crossed only by the bytes just drained, after the process has ended, so it is
    // asked for again here.
    state->capped = state->capped || output.exceeded(QProcess::StandardOutput);
    state->out = output.takeStandardOutput();
    state->err = output.takeStandardError();

    ProcessResult result;
    // A process ended by a signal has no meaningful exit code. The value -1 keeps it apart from
    // ripgrep's 0 for matches and 1 for none.
    result.exitCode = p->exitStatus() == QProcess::CrashExit ? -1 : p->exitCode();
    result.out = std::move(state->out);
    result.err = QString::fromUtf8(state->err);
    result.capped = state->capped;
    result.timedOut = state->timedOut;
    result.aborted = state->aborted;
    co_return result;
}

Task<RipgrepSearchEngine::ProcessResult> RipgrepSearchEngine::runWithRetry(QStringList args, QString workDir,
                                                                           std::optional<AbortSignal> signal) const
{
    ProcessResult first = co_await run(args, workDir, signal, false);
    // Retries only when ripgrep itself failed for want of a resource. A run that was capped, timed
    // out or stopped would only meet the same end again, or go against the caller's wish.
    if (first.exitCode != 0 && first.exitCode != 1 && !first.capped && !first.timedOut && !first.aborted
        && isEagain(first.err)) {
        // With "-j 1" ripgrep searches on one thread, which avoids the thread creation that most
        // often meets this error. A second failure is returned as it is.
        ProcessResult second = co_await run(args, workDir, signal, true);
        co_return second;
    }
    co_return first;
}

QStringList RipgrepSearchEngine::buildGrepArgs(const GrepRequest& r, const QStringList& includeGlobs)
{
    QStringList args{QStringLiteral("--hidden")};
    for (const char* folder : versionControlFolders)
        args << QStringLiteral("--glob") << QStringLiteral("!") + QLatin1String(folder);
    args << QStringLiteral("--max-columns") << QStringLiteral("500");
    if (r.multiline)
        args << QStringLiteral("-U") << QStringLiteral("--multiline-dotall");
    if (r.caseInsensitive)
        args << QStringLiteral("-i");
    switch (r.outputMode) {
    case GrepOutputMode::filesWithMatches:
        args << QStringLiteral("-l");
        break;
    case GrepOutputMode::content:
        // JSON gives path, line number and text as separate fields, so a ":" or "-" in a file name
        // cannot be mistaken for a separator.
        args << QStringLiteral("--json");
        if (r.lineNumbers)
            args << QStringLiteral("-n");
        if (r.beforeLines > 0)
            args << QStringLiteral("-B") << QString::number(r.beforeLines);
        if (r.afterLines > 0)
            args << QStringLiteral("-A") << QString::number(r.afterLines);
        break;
    case GrepOutputMode::count:
        args << QStringLiteral("-c");
        break;
    }
    if (r.type && !r.type->isEmpty())
        args << QStringLiteral("--type") << *r.type;
    // Placed after the version control exclusions; where several globs match one path, ripgrep
    // lets the later one decide.
    for (const QString& g : includeGlobs)
        args << QStringLiteral("--glob") << g;
    // The pattern and the paths never reach ripgrep where it would read them as options.
    args << QStringLiteral("-e") << r.pattern << QStringLiteral("--");
    return args;
}

Task<GrepResult> RipgrepSearchEngine::grep(GrepRequest r)
{
    if (r.path.isEmpty())
        co_return emptyResult(r);
    if (r.baseDir.isEmpty())
        r.baseDir = r.path;
    const SearchTarget kind = searchTargetKind(r.path);
    if (kind == SearchTarget::other)
        throw GrepError(unsearchableTargetMessage(r.path));
    const bool isDir = kind == SearchTarget::folder;
    // A folder is searched as "." from inside, because ripgrep matches its globs relative to the
    // working folder. A single file keeps its full path and needs no working folder.
    const QString workDir = isDir ? r.path : QString();
    const QString target = isDir ? QStringLiteral(".") : r.path;
    // A single excluded file can be answered without starting a process. For a folder the
    // exclusions are applied to each path that ripgrep prints.
    if (!isDir && SearchExclusion(r.excludeGlobs, r.refused).isExcluded(r.path))
        co_return emptyResult(r);

    QStringList includes;
    if (r.glob) {
        // Each typed piece can turn into zero, one or two globs, depending on how baseDir and the
        // search path relate.
        for (const QString& piece : splitGlobPatterns(*r.glob))
            includes << normalizeSearchGlob(piece, r.baseDir, r.path);
    }
    QStringList args = buildGrepArgs(r, includes);
    // ripgrep opens the ignore files itself and cannot be kept from waiting on one: a tree that
    // holds one it must not open is searched with none.
    std::optional<QString> unfitIgnore;
    if (isDir) {
        // The lambda holds its own copy of the path because it runs on a worker thread. A large
        // tree may take long to walk, which would otherwise block the loop.
        std::function<std::optional<QString>()> looking = [root = r.path] { return unfitIgnoreFileFor(root); };
        unfitIgnore = co_await onWorker<std::optional<QString>>(std::move(looking));
        // Inserted at the front, since args already ends with "--" and a later option would count
        // as a path.
        if (unfitIgnore)
            args.insert(0, QStringLiteral("--no-ignore"));
    }
    args << target;
    ProcessResult run = co_await runWithRetry(args, workDir, r.signal);
    // Every line is judged against the excluded globs and looked up on disk: a large output keeps
    // a worker busy, never the loop.
    // Named first: g++ 12 destroys a temporary inside the co_await expression twice.
    std::function<GrepResult()> shaping = [r, run = std::move(run), workDir] { return shapeGrep(r, run, workDir); };
    GrepResult result = co_await onWorker<GrepResult>(std::move(shaping));
    if (unfitIgnore)
        result.notes << ignoreFilesLeftOutNote(*unfitIgnore);
    co_return result;
}

namespace {

GrepResult shapeGrep(const GrepRequest& r, const RipgrepSearchEngine::ProcessResult& run, const QString& workDir)
{
    const SearchExclusion exclusion(r.excludeGlobs, r.refused);
    // A capped text search is refused as a whole, unlike a file listing, where shapeGlob returns
    // what arrived before the cap.
    if (run.capped)
        throw GrepError(QStringLiteral(
            "search output exceeded 20MB — narrow your pattern, add a glob, or restrict the path"));
    QByteArray out = run.out;
    QStringList notes;
    // Codes 0 and 1 mean matches and no matches. Code 2 can also come with good output, when
    // ripgrep failed on one file but matched in others; that output is used whole.
    if (run.exitCode != 0 && run.exitCode != 1) {
        if (run.timedOut || run.aborted)
            out = dropLastLine(out);
        // An error is raised only when nothing usable is left. If lines remain, a timeout or stop
        // becomes a note beside them.
        if (out.trimmed().isEmpty()) {
            if (run.timedOut)
                throw GrepError(timedOutMessage);
            if (run.aborted)
                throw GrepError(searchStoppedMessage());
            const QString err = run.err.trimmed();
            throw GrepError(err.isEmpty() ? QStringLiteral("ripgrep exited with code %1").arg(run.exitCode) : err);
        }
        if (run.timedOut)
            notes << incompleteNote;
        else if (run.aborted)
            notes << searchStoppedNote();
    }

    std::optional<qint64> cutoff;
    // Taken once, so that all files of this result are measured against the same moment.
    if (r.modifiedWithin)
        cutoff = QDateTime::currentMSecsSinceEpoch() - r.modifiedWithin->count();

    GrepResult result;
    result.mode = r.outputMode;
    result.appliedOffset = offsetIfAny(r.offset);
    result.notes = notes;

    if (r.outputMode == GrepOutputMode::filesWithMatches) {
        std::vector<Hit> hits;
        forEachLine(out, [&](QByteArrayView line) {
            const QString path = resolve(workDir, QString::fromUtf8(line));
            if (!exclusion.isExcluded(path))
                hits.push_back({path, 0, 0});
        });
        // Times are read after the exclusions, so no disk lookup is spent on a path that will not
        // be reported.
        for (Hit& h : hits)
            h.mtime = mtimeMs(h.path);
        if (cutoff)
            std::erase_if(hits, [&](const Hit& h) { return h.mtime < *cutoff; });
        sortNewestFirst(hits);
        // The page is cut after sorting, so an offset counts from the newest file and not from
        // ripgrep's output order.
        auto page = applyHeadLimit(hits, r.headLimit, r.offset);
        for (const Hit& h : page.items)
            result.filenames << searchPaths::relativizeForDisplay(h.path, r.baseDir);
        // Here the number covers the returned page; the count mode below reports all files that
        // were kept.
        result.numFiles = int(page.items.size());
        result.appliedLimit = page.appliedLimit;
        return result;
    }

    if (r.outputMode == GrepOutputMode::count) {
        std::vector<Hit> hits;
        forEachLine(out, [&](QByteArrayView line) {
            // The last colon is the separator, since a path may hold colons itself: "a:b.c:12" is
            // the path "a:b.c" with a count of 12.
            const qsizetype colon = line.lastIndexOf(':');
            if (colon <= 0)
                return;
            bool ok = false;
            qint64 count = line.sliced(colon + 1).toLongLong(&ok);
            if (!ok || count <= 0)
                return;
            const QString path = resolve(workDir, QString::fromUtf8(line.first(colon)));
            if (!exclusion.isExcluded(path))
                hits.push_back({path, count, 0});
        });
        for (Hit& h : hits)
            h.mtime = mtimeMs(h.path);
        if (cutoff)
            std::erase_if(hits, [&](const Hit& h) { return h.mtime < *cutoff; });
        sortNewestFirst(hits);
        // Summed before the page is cut, so the total covers every kept file even when only some
        // rows are shown.
        qint64 total = 0;
        for (const Hit& h : hits)
            total += h.count;
        auto page = applyHeadLimit(hits, r.headLimit, r.offset);
        QStringList rows;
        for (const Hit& h : page.items)
            rows << searchPaths::relativizeForDisplay(h.path, r.baseDir) + u':' + QString::number(h.count);
        result.content = rows.join(u'\n');
        result.numFiles = int(hits.size());
        result.numMatches = total;
        result.appliedLimit = page.appliedLimit;
        return result;
    }

    // Content: ripgrep's JSON messages, read only as far as the page needs.
    const qsizetype lineCap = (r.headLimit && *r.headLimit == 0) ? -1 : r.offset + r.headLimit.value_or(250) + 1;
    std::vector<QString> collected;
    std::optional<QString> currentFile;
    QString currentDisplay;
    // These variables carry state from one message to the next: "begin" names a file and judges
    // it, "match" and "context" add lines to it, and "end" clears it.
    bool fresh = true;
    std::optional<QString> previousFile;
    std::optional<qint64> previousLine;
    forEachLine(out, [&](QByteArrayView line) -> bool {
        if (lineCap >= 0 && qsizetype(collected.size()) >= lineCap)
            return false;
        // fromRawData makes no copy, which holds because line points into out and out outlives the
        // loop. A line that does not parse as an object is passed over.
        auto message = tryParseJson(QByteArray::fromRawData(line.data(), line.size()));
        if (!message || !message->is_object())
            return true;
        const std::string type = message->value("type", "");
        const Json data = message->value("data", Json::object());
        if (type == "begin") {
            previousFile.reset();
            previousLine.reset();
            const Json path = data.is_object() && data.contains("path") ? data["path"] : Json();
            // ripgrep sends a path that is not valid UTF-8 as "bytes" and not as "text". Such a
            // file has no usable name here, so its lines are skipped.
            if (path.is_object() && path.contains("text") && path["text"].is_string()) {
                currentFile = resolve(workDir, QString::fromStdString(path["text"].get<std::string>()));
                // Exclusion and age are judged once per file, and the verdict holds for all its
                // lines until the next "begin".
                fresh = !exclusion.isExcluded(*currentFile) && (!cutoff || mtimeMs(*currentFile) >= *cutoff);
                currentDisplay = searchPaths::relativizeForDisplay(*currentFile, r.baseDir);
            } else {
                currentFile.reset();
            }
        } else if (type == "match" || type == "context") {
            if (!currentFile || !fresh)
                return true;
            QString text;
            if (data.contains("lines") && data["lines"].is_object() && data["lines"].contains("text")
                && data["lines"]["text"].is_string())
                text = QString::fromStdString(data["lines"]["text"].get<std::string>());
            if (text.endsWith(u'\n'))
                text.chop(1);
            // The same limit as --max-columns in buildGrepArgs, measured in UTF-8 bytes: 300
            // characters of two bytes each make 600 and are replaced.
            if (text.toUtf8().size() > 500)
                text = QStringLiteral("[Omitted long matching line]");
            std::optional<qint64> number;
            if (data.contains("line_number") && data["line_number"].is_number_integer())
                number = data["line_number"].get<qint64>();
            if (number && previousFile == currentFile && previousLine && *number - *previousLine > 1)
                collected.push_back(QStringLiteral("--"));
            // As in grep's own output, a match reads "a.h:12:text" and a context line
            // "a.h-11-text".
            const QChar sep = type == "match" ? u':' : u'-';
            QString shown = currentDisplay + sep;
            if (r.lineNumbers && number)
                shown += QString::number(*number) + sep;
            collected.push_back(shown + text);
            previousFile = currentFile;
            previousLine = number;
        } else if (type == "end") {
            currentFile.reset();
            previousFile.reset();
            previousLine.reset();
        }
        return true;
    });
    // The "--" rows are ordinary entries by now, so they count towards the offset, the limit and
    // numLines.
    auto page = applyHeadLimit(collected, r.headLimit, r.offset);
    QStringList pageLines;
    for (const QString& l : page.items)
        pageLines << l;
    result.content = pageLines.join(u'\n');
    result.numFiles = 0;
    result.numLines = int(page.items.size());
    result.appliedLimit = page.appliedLimit;
    return result;
}

} // namespace

Task<GlobResult> RipgrepSearchEngine::glob(GlobRequest r)
{
    GlobResult empty;
    if (r.path.isEmpty())
        co_return empty;
    const auto [path, pattern] = globSearchStart(r.path, r.pattern);
    const SearchExclusion exclusion(r.excludeGlobs, r.refused);
    const QFileInfo info(path);
    // Checked on the moved path and not on r.path, so an absolute pattern cannot begin inside an
    // excluded folder.
    if (!info.exists() || exclusion.isExcluded(path))
        co_return empty;
    // Shown paths are relative to this folder; without one given they are relative to where the
    // search really starts.
    const QString baseDir = r.baseDir.isEmpty() ? path : r.baseDir;

    QStringList args{QStringLiteral("--files")};
    for (const QString& g : normalizeSearchGlob(pattern, baseDir, path))
        args << QStringLiteral("--glob") << g;
    // With --no-ignore ripgrep opens no ignore files, so a listing does not need the check that
    // grep makes. The order by modification time comes from ripgrep, and shapeGlob keeps it.
    args << QStringLiteral("--sort=modified") << QStringLiteral("--no-ignore") << QStringLiteral("--hidden")
         << QStringLiteral("--");
    const bool isDir = info.isDir();
    const QString workDir = isDir ? path : QString();
    args << (isDir ? QStringLiteral(".") : path);
    ProcessResult run = co_await runWithRetry(args, workDir, r.signal);
    // Everything is captured by value because the shaping runs on a worker. It is named first for
    // the same compiler reason as in grep.
    std::function<GlobResult()> shaping = [r, run = std::move(run), workDir, baseDir] {
        return shapeGlob(r, run, workDir, baseDir);
    };
    co_return co_await onWorker<GlobResult>(std::move(shaping));
}

namespace {

GlobResult shapeGlob(const GlobRequest& r, const RipgrepSearchEngine::ProcessResult& run, const QString& workDir,
                     const QString& baseDir)
{
    const SearchExclusion exclusion(r.excludeGlobs, r.refused);
    const bool failed = run.exitCode != 0 && run.exitCode != 1;
    QByteArray out = run.out;
    // Only a run that was cut off can end in a partial path. After any other failure the last line
    // is complete and stays.
    if (failed && (run.timedOut || run.aborted || run.capped))
        out = dropLastLine(out);
    QStringList kept;
    forEachLine(out, [&](QByteArrayView line) {
        const QString resolved = resolve(workDir, QString::fromUtf8(line));
        if (!exclusion.isExcluded(resolved))
            kept << resolved;
    });
    // As with a text search, a failure counts only when no path is left to return; the order of
    // the checks puts a timeout before a stop.
    if (kept.isEmpty() && failed) {
        if (run.timedOut)
            throw GrepError(timedOutMessage);
        if (run.aborted)
            throw GrepError(searchStoppedMessage());
        if (run.capped)
            throw GrepError(QStringLiteral("glob output exceeded 20MB — use a more specific path or pattern"));
        const QString err = run.err.trimmed();
        // A malformed glob is reported because the caller can correct it. Other failures with no
        // output give an empty result.
        if (err.contains(QLatin1String("error parsing glob")))
            throw GrepError(err);
        return GlobResult{};
    }
    GlobResult result;
    // Counted after the exclusions, so excluded files take none of the 100 places: of 130 kept
    // paths the first 100 are returned and truncated is set.
    if (kept.size() > 100) {
        kept = kept.mid(0, 100);
        result.truncated = true;
    }
    for (const QString& k : kept)
        result.files << searchPaths::relativizeForDisplay(k, baseDir);
    if (failed && run.timedOut)
        result.notes << incompleteNote;
    else if (failed && run.aborted)
        result.notes << searchStoppedNote();
    return result;
}

} // namespace

} // namespace tallisk
