/*
 * Runs a ripgrep search over the project, keeps the find bar's state and replaces text in the
 * files found. A search reads a copy of the state, resolves its scope, then gathers matches per
 * file in files_ and publishes them to the results tab as numbered snapshots, throttled by a timer
 * while matches stream in. generation_ ties arrivals and the final summary to the search that
 * started them, so a newer search or externally supplied results silence an older one. A replace
 * works through the files of the last published snapshot, one at a time, and excludes searches and
 * other replaces until it ends. Open tabs are consulted for the search scope and to keep a replace
 * away from files with unsaved edits.
 */
#include "app/coding/find/cc_find_providers.h"

#include "app/coding/cc_coding_providers.h"
#include "app/state/project_providers.h"
#include "services/search/rg_binary_manager.h"
#include "services/search/ripgrep_text_replace.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_composed.h"
#include "utils/i18n/i18n_count.h"
#include "utils/state/state_container.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTimer>

namespace tallisk {

namespace {

// Keeps the list newest first and free of repeats: a text used again moves to the front, and the
// oldest drops off past kHistoryMax. Blank text is not recorded.
void remember(QStringList& list, const QString& text)
{
    if (text.trimmed().isEmpty())
        return;
    list.removeAll(text);
    list.prepend(text);
    while (list.size() > FindController::kHistoryMax)
        list.removeLast();
}

// One spelling per file: "a/./b.txt", "a//b.txt" and a link to it name the same file.
QString samePathKey(const QString& path)
{
    const QFileInfo info(path);
    // canonicalFilePath() resolves links but is empty for a file that does not exist, so a missing
    // file falls back to its cleaned absolute path. Both forms read the file system or the working
    // directory, so a key should not be kept for long.
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

} // namespace

QString findMatchCount(int n)
{
    return ICount(n, QStringLiteral("1 match"), QStringLiteral("{count} matches"));
}

QString findFileCount(int n)
{
    return ICount(n, QStringLiteral("1 file"), QStringLiteral("{count} files"));
}

QString replacedText(int matches, int files)
{
    return I(QStringLiteral("Replaced {matches} in {files}"),
             {{QStringLiteral("matches"), findMatchCount(matches)}, {QStringLiteral("files"), findFileCount(files)}});
}

QString describeFindFlags(bool caseSensitive, bool isRegex, bool wholeWord)
{
    QStringList parts;
    if (isRegex)
        parts << I(QStringLiteral("regex"));
    if (caseSensitive)
        parts << I(QStringLiteral("case sensitive"));
    if (wholeWord)
        parts << I(QStringLiteral("whole word"));
    if (parts.isEmpty())
        return QString();
    // The leading space belongs to the text, so a caller can append the result directly whether or
    // not a flag is on. Regex and whole word give " (regex, whole word)".
    return I(QStringLiteral(" ({flags})"), {{QStringLiteral("flags"), IJoined(parts, I(QStringLiteral(", "), {}, QStringLiteral("list separator")))}});
}

QString describeSummary(const TextSearchSummary& s)
{
    // The parts are catalog texts of their own: the whole reads again at a change of language.
    return IComposed([s]() -> QString {
        // An error replaces the whole summary, counts included.
        if (s.error)
            return I(QStringLiteral("The search failed: {error}"), {{QStringLiteral("error"), *s.error}});
        const QString base = s.matchCount != 0 ? I(QStringLiteral("{matches} across {files}"),
                                                   {{QStringLiteral("matches"), findMatchCount(s.matchCount)}, {QStringLiteral("files"), findFileCount(s.fileCount)}})
                                               : I(QStringLiteral("No matches"));
        // The limit is tested before cancellation, so a search that carries both marks reads as
        // stopped at the limit.
        if (s.limitHit)
            return base + I(QStringLiteral(" (stopped at {count}, refine the search)"), {{QStringLiteral("count"), s.matchCount}});
        if (s.cancelled)
            return base + I(QStringLiteral(" (cancelled)"));
        return base;
    });
}

const Provider<FindController> findProvider(QStringLiteral("findProvider"), [](StateContainer& c) { return FindController(&c); });

FindController::FindController(StateContainer* container) : container_(container) {}

// disposed_ is set before the cancel, so a match or timer callback that arrives from here on does
// not publish.
FindController::~FindController()
{
    disposed_ = true;
    if (activeSearch_)
        activeSearch_->cancel();
}

// Edits a copy and sets it whole, so fields that belong together, such as status, summary and
// results, change in one step.
void FindController::update(const std::function<void(FindState&)>& change)
{
    FindState next = value();
    change(next);
    set(std::move(next));
}

void FindController::show()
{
    update([](FindState& s) {
        s.visible = true;
        // The tick makes the state differ from the previous one even when the bar is already
        // visible, so a repeated show() can still be noticed.
        ++s.focusTick;
    });
}

void FindController::hide()
{
    if (value().visible)
        update([](FindState& s) { s.visible = false; });
}

void FindController::setQuery(const QString& text) { update([&](FindState& s) { s.query = text; }); }
void FindController::setWhere(const QString& text) { update([&](FindState& s) { s.where = text; }); }
void FindController::setReplace(const QString& text) { update([&](FindState& s) { s.replace = text; }); }
void FindController::toggleRegex() { update([](FindState& s) { s.isRegex = !s.isRegex; }); }
void FindController::toggleCaseSensitive() { update([](FindState& s) { s.caseSensitive = !s.caseSensitive; }); }
void FindController::toggleWholeWord() { update([](FindState& s) { s.wholeWord = !s.wholeWord; }); }
void FindController::toggleShowContext() { update([](FindState& s) { s.showContext = !s.showContext; }); }

std::optional<QString> FindController::executable() const
{
    // Two levels of optional: the outer one says whether an override is set, the inner one may be
    // empty to stand for a machine without ripgrep.
    if (executableOverride_)
        return *executableOverride_;
    return RgBinaryManager::instance().resolvedPath();
}

// Takes the current header, files and base directory under a new revision. Snapshots compare by
// revision alone, so changed content must get a new number or it would count as equal.
FindResultsSnapshot FindController::snapshot(std::optional<QString> footer)
{
    return FindResultsSnapshot{header_, whereLine_, files_, std::move(footer), baseDir_, ++revision_};
}

void FindController::openResultsTab()
{
    container_->read(openTabsProvider).openTab(TabItem::findResults(), true);
}

void FindController::publishError(const QString& message)
{
    header_ = I(QStringLiteral("Find in Files"));
    whereLine_.reset();
    files_.clear();
    TextSearchSummary summary;
    summary.error = message;
    FindResultsSnapshot snap = snapshot(message);
    update([&](FindState& s) {
        s.status = FindStatus::done;
        s.summary = summary;
        s.results = snap;
    });
    openResultsTab();
}

// Publishes at most once per kFlushMs while matches stream in. Arrivals at 0, 50 and 100 ms lead
// to one snapshot at 120 ms that holds all three files. Later calls in a window only replace the
// footer function.
void FindController::scheduleFlush(quint64 generation, std::function<QString()> footer)
{
    flushGeneration_ = generation;
    flushFooter_ = std::move(footer);
    if (!flushTimer_) {
        flushTimer_ = new QTimer(this);
        flushTimer_->setSingleShot(true);
        flushTimer_->setInterval(kFlushMs);
        connect(flushTimer_, &QTimer::timeout, this, [this] {
            // A flush left over from an earlier search must not publish the state of the present
            // one.
            if (disposed_ || flushGeneration_ != generation_ || !flushFooter_)
                return;
            // The footer is built now rather than at scheduling time, so its counts match the
            // files in this snapshot.
            FindResultsSnapshot snap = snapshot(flushFooter_());
            update([&](FindState& s) { s.results = snap; });
        });
    }
    if (!flushTimer_->isActive())
        flushTimer_->start(); // arrivals inside a running window do not push it back
}

Task<std::optional<TextSearchSummary>> FindController::search()
{
    // A copy, because the state is updated further down while these values are still in use.
    const FindState state = value();
    // A running replace goes by the published results, so no search may swap them out before it
    // ends.
    if (state.query.isEmpty() || state.replaceProgress)
        co_return std::nullopt;
    const std::optional<QString> rg = executable();
    if (!rg) {
        publishError(I(QStringLiteral("ripgrep is not available on this platform")));
        co_return std::nullopt;
    }
    QStringList roots;
    const ResolvedProject& project = container_->read(activeProjectProvider);
    if (project.local.rootPath && !project.local.rootPath->isEmpty())
        roots << *project.local.rootPath;
    for (const QString& d : project.additionalWorkingDirectories())
        if (!d.isEmpty())
            roots << d;
    QStringList openFiles;
    const OpenTabsState& tabs = container_->read(openTabsProvider).value();
    for (const TabItem& t : tabs.tabs)
        if (t.kind == TabKind::file)
            openFiles << t.filePath;
    std::optional<QString> activeFile;
    if (auto active = tabs.activeTab(); active && active->kind == TabKind::file)
        activeFile = active->filePath;
    const FindScope scope = parseFindWhere(state.where, activeFile, openFiles, roots);
    if (scope.isEmpty()) {
        publishError(I(QStringLiteral("Nothing to search: open a project or fill in Where")));
        co_return std::nullopt;
    }
    // The earlier search still resumes after its session ends, but finds a newer generation and
    // leaves the state alone.
    if (activeSearch_)
        activeSearch_->cancel();
    const quint64 g = ++generation_;
    remember(queryHistory_, state.query);
    // Trimmed first, so "src" and " src " share one history entry.
    remember(whereHistory_, state.where.trimmed());
    if (flushTimer_)
        flushTimer_->stop();
    files_.clear();
    // The first root is the local project root if there is one, otherwise the first additional
    // directory.
    baseDir_ = roots.isEmpty() ? std::nullopt : std::optional<QString>(roots.first());
    // The query and flags are captured by value, since the text can be composed again after this
    // coroutine has ended.
    header_ = IComposed([query = state.query, caseSensitive = state.caseSensitive, isRegex = state.isRegex, wholeWord = state.wholeWord]() -> QString {
        return I(QStringLiteral("Searching for \"{query}\""), {{QStringLiteral("query"), query}}) + describeFindFlags(caseSensitive, isRegex, wholeWord);
    });
    const QString where = state.where.trimmed();
    whereLine_ = where.isEmpty() ? std::nullopt : std::optional<QString>(I(QStringLiteral("Where: {where}"), {{QStringLiteral("where"), where}}));

    TextSearchQuery query;
    query.pattern = state.query;
    query.targets = scope.targets;
    query.includeGlobs = scope.includeGlobs;
    query.excludeGlobs = scope.excludeGlobs;
    query.isRegex = state.isRegex;
    query.caseSensitive = state.caseSensitive;
    query.wholeWord = state.wholeWord;
    query.contextLines = state.showContext ? 1 : 0;
    query.matchLimit = kResultLimit;
    std::shared_ptr<TextSearchSession> session = RipgrepTextSearch(*rg).start(std::move(query));
    activeSearch_ = session;

    // Publishes an empty list at once, so the previous search's matches do not stay on screen
    // until the first flush.
    FindResultsSnapshot first = snapshot(I(QStringLiteral("Searching…")));
    update([&](FindState& s) {
        s.status = FindStatus::searching;
        s.summary.reset();
        s.results = first;
    });
    openResultsTab();

    // Shared ownership, because the match handler and the footer function held in flushFooter_ can
    // outlast this coroutine's frame.
    auto total = std::make_shared<int>(0);
    QPointer<FindController> self(this);
    connect(session.get(), &TextSearchSession::fileMatches, this, [this, g, total](const FileMatches& file) {
        // Without this check, late matches of a replaced search would be mixed into the files of
        // the new one.
        if (generation_ != g || disposed_)
            return;
        files_.append(file);
        *total += file.matchCount;
        // QString, not the deduced builder: it would point at temporaries gone by the time it is read.
        scheduleFlush(g, [this, total]() -> QString {
            return I(QStringLiteral("Searching… {matches} in {files}"),
                     {{QStringLiteral("matches"), findMatchCount(*total)}, {QStringLiteral("files"), findFileCount(int(files_.size()))}});
        });
    });
    const TextSearchSummary summary = co_await session->done();
    // The controller may be gone after the wait, so self is tested before any member is read.
    if (self && generation_ == g && !disposed_) {
        // A pending flush carries the same generation and would pass its own check, putting the
        // "Searching…" footer back over the final summary.
        if (flushTimer_)
            flushTimer_->stop();
        activeSearch_.reset();
        FindResultsSnapshot last = snapshot(describeSummary(summary));
        update([&](FindState& s) {
            s.status = FindStatus::done;
            s.summary = summary;
            s.results = last;
        });
    }
    co_return summary;
}

// Only asks for a stop. The generation stays the same, so search() still publishes the files
// gathered so far once its session ends, and a replace finishes the file it is on.
void FindController::cancel()
{
    if (activeSearch_)
        activeSearch_->cancel();
    if (value().replaceProgress)
        stopReplace_ = true;
}

// Shows results that did not come from search(). Files with 3 and 4 matches give a summary of 2
// files and 7 matches.
void FindController::publishExternal(QList<FileMatches> files, QString header)
{
    // Makes a search still in progress stale, so neither its matches nor its summary overwrite
    // these results.
    ++generation_;
    if (flushTimer_)
        flushTimer_->stop();
    header_ = std::move(header);
    whereLine_.reset();
    baseDir_.reset();
    files_ = std::move(files);
    TextSearchSummary summary;
    summary.fileCount = static_cast<int>(files_.size());
    for (const FileMatches& f : files_)
        summary.matchCount += f.matchCount;
    FindResultsSnapshot snap = snapshot(std::nullopt);
    update([&](FindState& s) {
        s.status = FindStatus::done;
        s.summary = summary;
        s.results = snap;
    });
    openResultsTab();
}

Task<std::optional<ReplaceReport>> FindController::replaceInResults(QSet<QString> skipPaths)
{
    // The copy holds the file list, query and flags steady across the waits below, even if the
    // user edits the bar meanwhile. The files reference points into it.
    const FindState state = value();
    const std::optional<QString> rg = executable();
    if (!state.results || !rg || state.query.isEmpty() || state.replaceProgress || state.status == FindStatus::searching)
        co_return std::nullopt;
    remember(replaceHistory_, state.replace);
    // Keys are worked out once up front. The plain path is compared first in the loop, which
    // spares a file system lookup when the spelling already agrees.
    QSet<QString> skipKeys;
    for (const QString& p : skipPaths)
        skipKeys.insert(samePathKey(p));
    ReplaceReport report;
    const RipgrepTextReplace replacer(*rg);
    QPointer<FindController> self(this);
    const QList<FileMatches>& files = state.results->files;
    const int total = int(files.size());
    stopReplace_ = false;
    // Set before the first wait, so a second replace or a search started during the run sees it
    // and returns.
    update([&](FindState& s) { s.replaceProgress = std::pair{0, total}; });
    for (int i = 0; i < total; ++i) {
        if (stopReplace_) {
            // The file at index i has not been touched either: a stop seen at i = 2 of 5 leaves 3
            // not reached.
            report.notReached = total - i;
            break;
        }
        const FileMatches& file = files[i];
        // Also a tab that got unsaved text while the user confirmed.
        if (skipPaths.contains(file.path) || skipKeys.contains(samePathKey(file.path)) || hasDirtyTab(file.path)) {
            report.skipped.insert(file.path, I(QStringLiteral("unsaved changes in editor")));
        } else {
            auto awaited42 = replacer.replaceFile(file.path, state.caseSensitive, state.isRegex, state.query, state.replace, state.wholeWord, file);
            const ReplaceFileResult r = co_await std::move(awaited42);
            // The controller was destroyed during the wait, so the report so far is returned
            // without touching a member.
            if (!self)
                co_return report;
            switch (r.status) {
            case ReplaceStatus::replaced:
                ++report.filesChanged;
                // Adds the count found by the search, not a number reported by the replacer.
                report.matchesReplaced += file.matchCount;
                break;
            case ReplaceStatus::unchanged:
                break;
            case ReplaceStatus::skipped:
                report.skipped.insert(file.path, r.message.value_or(I(QStringLiteral("skipped"))));
                break;
            case ReplaceStatus::failed:
                report.failed.insert(file.path, r.message.value_or(I(QStringLiteral("failed"))));
                break;
            }
        }
        // Skipped and failed files count as progress too, so a run that is not stopped ends at
        // total of total.
        update([&](FindState& s) { s.replaceProgress = std::pair{i + 1, total}; });
    }
    stopReplace_ = false;
    update([&](FindState& s) { s.replaceProgress.reset(); });
    if (!disposed_) {
        // Captures the report by value because the text may be composed again later. With 3
        // matches in 2 files and 1 file skipped it reads "Replaced 3 matches in 2 files (1
        // skipped)".
        const QString footer = IComposed([report]() -> QString {
            QString text = replacedText(report.matchesReplaced, report.filesChanged);
            QStringList parts;
            if (!report.skipped.isEmpty())
                parts << I(QStringLiteral("{count} skipped"), {{QStringLiteral("count"), int(report.skipped.size())}});
            if (!report.failed.isEmpty())
                parts << I(QStringLiteral("{count} failed"), {{QStringLiteral("count"), int(report.failed.size())}});
            if (report.notReached)
                parts << I(QStringLiteral("stopped, {files} left as they were"), {{QStringLiteral("files"), findFileCount(report.notReached)}});
            if (!parts.isEmpty())
                text += I(QStringLiteral(" ({parts})"), {{QStringLiteral("parts"), parts.join(I(QStringLiteral(", "), {}, QStringLiteral("list separator")))}});
            return text;
        });
        // The lines stay those of the last search.
        FindResultsSnapshot snap{state.results->header, state.results->whereLine, state.results->files, footer, state.results->baseDir, ++revision_};
        update([&](FindState& s) { s.results = snap; });
    }
    co_return report;
}

bool FindController::hasDirtyTab(const QString& path) const
{
    // Compares by key rather than by text, so a tab that opened the file through a link or another
    // spelling is found too.
    const QString key = samePathKey(path);
    for (const TabItem& t : container_->read(openTabsProvider).value().tabs)
        if (t.kind == TabKind::file && t.isDirty && samePathKey(t.filePath) == key)
            return true;
    return false;
}

QString notReplacedText(const ReplaceReport& report, const QString& baseDir, int shownAtMost)
{
    // The reports are hashes with no stable order, so the paths are sorted to give the same text
    // each time.
    QStringList paths = report.failed.keys() + report.skipped.keys();
    std::sort(paths.begin(), paths.end());
    QStringList lines;
    for (const QString& path : paths) {
        // Reached only when a further path remains: with a limit of 10, ten paths give ten lines,
        // and twelve give ten lines plus "and 2 more".
        if (lines.size() == shownAtMost) {
            lines << I(QStringLiteral("and {count} more"), {{QStringLiteral("count"), paths.size() - shownAtMost}});
            break;
        }
        const QString shown = baseDir.isEmpty() ? path : QDir(baseDir).relativeFilePath(path);
        // The reason for a failure takes precedence, and the skip reason is used when the path is
        // not among the failed ones.
        lines << I(QStringLiteral("{file}: {reason}"), {{QStringLiteral("file"), shown}, {QStringLiteral("reason"), report.failed.value(path, report.skipped.value(path))}});
    }
    return IJoined(lines, u'\n');
}

QStringList FindController::dirtyOpenFilesInResults() const
{
    const FindState& state = value();
    if (!state.results)
        return {};
    QSet<QString> inResults;
    for (const FileMatches& f : state.results->files)
        inResults.insert(samePathKey(f.path));
    QStringList out;
    // Matches by key but returns the tab's own spelling. Two tabs that spell one file differently
    // are both listed, while an identical path appears once.
    for (const TabItem& t : container_->read(openTabsProvider).value().tabs)
        if (t.kind == TabKind::file && t.isDirty && inResults.contains(samePathKey(t.filePath)) && !out.contains(t.filePath))
            out << t.filePath;
    return out;
}

} // namespace tallisk
