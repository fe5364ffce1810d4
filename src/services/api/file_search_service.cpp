/*
 * Searches a directory tree in-process, by file name or by file content. grep and glob turn their
 * request into CollectOptions, and collectFiles walks the tree on a worker to produce FileEntry
 * items; for grep, searchFiles then reads those files through forEachLine and fills an Outcome.
 * Back in the coroutine, file lists are sorted newest first, results are cut to a page or a cap,
 * and notes say what is missing. One CallControl per call links the abort listener, the worker and
 * the coroutine. It is polled between entries, files and chunks, so a stopped search can still
 * return what it had found.
 */
#include "services/api/file_search_service.h"

#include "platform/app_data_layout.h"
#include "services/search/glob_matcher.h"
#include "services/search/path_exclusion.h"
#include "services/search/search_paths.h"
#include "utils/files/binary_file_names.h"
#include "utils/files/regular_file.h"
#include "utils/js_regexp.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringDecoder>
#include <QtConcurrent/QtConcurrentRun>

#include "utils/async/future.h"
#include "utils/async/on_worker.h"

#include <algorithm>
#include <deque>
#include <atomic>

namespace tallisk {

namespace {

// Thrown as an error when time ran out with nothing found; incompleteNote accompanies partial
// results instead.
const QString timedOutMessage = QStringLiteral(
    "File search timed out. The search may have matched files but did not complete in time. Try searching a more "
    "specific path or pattern.");
const QString incompleteNote = QStringLiteral(
    "[Search timed out before it finished: the results above are incomplete. Narrow the path or pattern to see all.]");

// typeGlob compares names exactly and takes the first hit, so an alias such as py or python needs
// its own row. Both strings are read as Latin-1.
struct TypeEntry {
    const char* type;
    const char* glob;
};
constexpr TypeEntry typeTable[] = {
    {"js", "*.{js,jsx,mjs,cjs}"}, {"jsx", "*.{jsx,js}"}, {"py", "*.{py,pyi}"}, {"python", "*.{py,pyi}"},
    {"dart", "*.dart"}, {"ts", "*.{ts,tsx}"}, {"tsx", "*.{tsx,ts}"}, {"typescript", "*.{ts,tsx}"},
    {"rust", "*.rs"}, {"go", "*.go"}, {"java", "*.java"}, {"c", "*.{c,h}"}, {"cpp", "*.{cc,cpp,cxx,h,hpp}"},
    {"csharp", "*.cs"}, {"swift", "*.swift"}, {"kotlin", "*.{kt,kts}"}, {"ruby", "*.rb"}, {"php", "*.php"},
    {"sh", "*.{sh,bash}"}, {"json", "*.json"}, {"yaml", "*.{yaml,yml}"}, {"toml", "*.toml"},
    {"html", "*.{html,htm}"}, {"css", "*.css"}, {"scss", "*.scss"}, {"md", "*.md"}, {"markdown", "*.md"},
    {"txt", "*.txt"}, {"sql", "*.sql"}, {"xml", "*.xml"},
};

// Compares whole path segments, so .github and .gitignore are not caught by the .git test.
bool isVersionControlSegment(QStringView segment)
{
    return segment == u".git" || segment == u".svn" || segment == u".hg" || segment == u".bzr" || segment == u".jj"
        || segment == u".sl";
}

// One rule of the search root's .gitignore.
struct GitignoreRule {
    // Matched against the path relative to the search root, with '/' between segments and no
    // leading slash.
    QRegularExpression regex;
    // A match on such a rule brings back a path that an earlier rule ignored.
    bool negated = false;
    bool directoryOnly = false;

    static std::optional<GitignoreRule> tryParse(QString line)
    {
        // load splits on \n alone, so this also removes the \r of a file with CRLF line ends.
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            return std::nullopt;
        GitignoreRule rule;
        if (line.startsWith(u'!')) {
            rule.negated = true;
            line = line.mid(1).trimmed();
            if (line.isEmpty())
                return std::nullopt;
        }
        // The trailing slash has to go before the test for an inner slash below; otherwise
        // "build/" would be tied to the root instead of matching at any depth.
        if (line.endsWith(u'/')) {
            rule.directoryOnly = true;
            line.chop(1);
        }
        bool anchored = false;
        // Remembered in a flag because the slash is removed: "/build" would otherwise look the
        // same as "build".
        if (line.startsWith(u'/')) {
            anchored = true;
            line.remove(0, 1);
        }
        if (line.isEmpty())
            return std::nullopt;
        // A slash at the start or in the middle ties the rule to the root; a bare name may sit at
        // any depth. "a/b" matches only a/b, while "b" matches both b and x/y/b.
        QString re = (anchored || line.contains(u'/')) ? QStringLiteral("^") : QStringLiteral("(?:^|.*/)");
        static const QString special = QStringLiteral(".+^$()|\\[]{}");
        for (qsizetype i = 0; i < line.size(); ++i) {
            const QChar c = line[i];
            // Two stars must be tested before one, or the pair would turn into two [^/]* that
            // cannot cross a slash.
            if (c == u'*' && i + 1 < line.size() && line[i + 1] == u'*') {
                re += QStringLiteral(".*");
                ++i;
                if (i + 1 < line.size() && line[i + 1] == u'/') {
                    ++i;
                    re += QStringLiteral("(?:.*/)?");
                }
            } else if (c == u'*') {
                re += QStringLiteral("[^/]*");
            } else if (c == u'?') {
                re += QStringLiteral("[^/]");
            } else if (special.contains(c)) {
                re += u'\\';
                re += c;
            } else {
                re += c;
            }
        }
        // The rule has to match the whole path, so "build" does not match build/a.o. Files below
        // an ignored folder stay out because the walk never enters it.
        re += u'$';
        rule.regex = QRegularExpression(re);
        if (!rule.regex.isValid())
            return std::nullopt;
        return rule;
    }
};

constexpr qint64 maxIgnoreFileBytes = 1024 * 1024;

// Keeps the rules in file order, which ignored relies on.
struct GitignoreMatcher {
    std::vector<GitignoreRule> rules;

    // Reads the .gitignore directly in root and no nested ones. If it cannot be read the matcher
    // stays empty and ignores nothing.
    static GitignoreMatcher load(const QString& root)
    {
        GitignoreMatcher m;
        // A repository may hold a link to a device or a FIFO here: only a regular file of a
        // bounded size is read.
        const RegularFileRead read = readRegularFile(QDir(root).filePath(QStringLiteral(".gitignore")), maxIgnoreFileBytes);
        if (!read.ok())
            return m;
        for (const QString& line : QString::fromUtf8(read.bytes).split(u'\n')) {
            if (auto rule = GitignoreRule::tryParse(line))
                m.rules.push_back(std::move(*rule));
        }
        return m;
    }

    // The last matching rule decides, so the loop must not leave early. With "*.log" followed by
    // "!keep.log", keep.log first sets result to true and then back to false. Directory-only rules
    // count only when the caller passes isDir.
    bool ignored(const QString& relative, bool isDir = false) const
    {
        bool result = false;
        for (const GitignoreRule& r : rules) {
            if (r.directoryOnly && !isDir)
                continue;
            if (r.regex.match(relative).hasMatch())
                result = !r.negated;
        }
        return result;
    }
};

// Holds an absolute path and the modification time in milliseconds since the epoch.
struct FileEntry {
    QString path;
    qint64 mtime = 0;
};

// State shared by one call's worker: the abort flag and the time limit.
struct CallControl {
    // Atomic because the abort listener may set it from another thread while the worker polls it.
    std::atomic<bool> aborted{false};
    QElapsedTimer clock;
    qint64 limitMs = 20000;
    std::atomic<bool> timedOut{false};
    // Latches: once the limit is reached the answer stays true, and the coroutine can read
    // timedOut after the worker has ended. The limit is noticed only when this is called, so a
    // search that finishes between two checks is not marked as timed out. The clock must have been
    // started first, which makeControl does.
    bool expired()
    {
        if (!timedOut && clock.elapsed() >= limitMs)
            timedOut = true;
        return timedOut;
    }
};

struct CollectOptions {
    QStringList excludeGlobs;
    std::function<bool(const QString&)> refused;
    QStringList includeGlobs;
    QString path;
    // Milliseconds since the epoch; a file modified exactly at this moment is kept, an older one
    // is dropped.
    std::optional<qint64> cutoff;
    std::optional<QString> typeGlob;
};

// An empty list matches nothing, so a caller for whom "no globs" means "accept all" must test for
// that first, as acceptName does.
bool anyMatches(const std::vector<GlobMatcher>& matchers, const QString& relative)
{
    for (const GlobMatcher& m : matchers) {
        if (m.matches(relative))
            return true;
    }
    return false;
}

// Returns the files that pass the filters, or an empty list if the path does not exist. A stop
// also returns normally, with the files found so far; the caller has to look at control to tell a
// partial list from a full one.
std::vector<FileEntry> collectFiles(const CollectOptions& o, CallControl& control)
{
    std::vector<FileEntry> files;
    const QFileInfo rootInfo(o.path);
    if (!rootInfo.exists())
        return files;

    // A glob written "!x" is an exclusion, as it is for ripgrep.
    std::vector<GlobMatcher> includes;
    std::vector<GlobMatcher> negatedIncludes;
    for (const QString& g : o.includeGlobs) {
        if (g.startsWith(u'!'))
            negatedIncludes.emplace_back(g.mid(1));
        else
            includes.emplace_back(g);
    }
    std::optional<GlobMatcher> type;
    if (o.typeGlob)
        type.emplace(*o.typeGlob);
    // A refused folder is not entered.
    const SearchExclusion exclusion(o.excludeGlobs, o.refused);

    // Tests that need only the name. A binary extension is refused even if an include glob asks
    // for it, and a negated glob wins over an include. With no includes, names are not restricted
    // by them.
    auto acceptName = [&](const QString& relative) {
        if (hasBinaryExtension(relative))
            return false;
        if (!includes.empty() && !anyMatches(includes, relative))
            return false;
        if (anyMatches(negatedIncludes, relative))
            return false;
        if (type && !type->matches(relative))
            return false;
        return true;
    };

    // The path names something other than a folder. Its bare file name serves as the relative path
    // and the .gitignore beside it applies, so even a file named outright can be filtered out.
    if (!rootInfo.isDir()) {
        if (!isRegularFile(o.path))
            return files;
        const GitignoreMatcher rules = GitignoreMatcher::load(rootInfo.absolutePath());
        const QString name = rootInfo.fileName();
        if (rules.ignored(name) || exclusion.isExcluded(rootInfo.absoluteFilePath()) || !acceptName(name))
            return files;
        const qint64 mtime = rootInfo.lastModified().toMSecsSinceEpoch();
        if (o.cutoff && mtime < *o.cutoff)
            return files;
        files.push_back({QDir::cleanPath(rootInfo.absoluteFilePath()), mtime});
        return files;
    }

    const QString root = QDir::cleanPath(rootInfo.absoluteFilePath());
    const GitignoreMatcher rules = GitignoreMatcher::load(root);
    // Depth first, in listing order, without following links.
    std::function<void(const QString&, const QString&)> walk = [&](const QString& dir, const QString& relDir) {
        // Hidden entries are listed, so dot files are searched too and the version control check
        // below is what keeps .git out. Sorting by name gives the same order on each run.
        const QFileInfoList entries =
            QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo& entry : entries) {
            // Leaves just this level; each caller up the recursion makes the same check at its
            // next entry and leaves too.
            if (control.aborted || control.expired())
                return;
            const QString name = entry.fileName();
            const QString relative = relDir.isEmpty() ? name : relDir + u'/' + name;
            // Tested before the entry's kind is known, so a plain file called .git, as found in a
            // linked worktree, is dropped as well.
            bool vcs = false;
            for (QStringView segment : QStringView(relative).split(u'/'))
                vcs = vcs || isVersionControlSegment(segment);
            // A link to a parent folder would otherwise send the recursion round in circles.
            if (vcs || entry.isSymLink())
                continue;
            if (entry.isDir()) {
                // "!name" drops a folder with everything below it, as it does for ripgrep.
                if (rules.ignored(relative, true) || exclusion.isExcluded(entry.absoluteFilePath())
                    || anyMatches(negatedIncludes, relative))
                    continue;
                // Includes and the type glob are deliberately not tried on folders: "*.cpp" does
                // not match src, and the files inside would be lost.
                walk(entry.absoluteFilePath(), relative);
                continue;
            }
            // Leaves out FIFOs, sockets and devices, where a read could block.
            if (!entry.isFile())
                continue;
            if (rules.ignored(relative) || exclusion.isExcluded(entry.absoluteFilePath()) || !acceptName(relative))
                continue;
            const qint64 mtime = entry.lastModified().toMSecsSinceEpoch();
            if (o.cutoff && mtime < *o.cutoff)
                continue;
            files.push_back({entry.absoluteFilePath(), mtime});
        }
    };
    walk(root, QString());
    return files;
}

// Whether the bytes stop inside a UTF-8 sequence: a lead byte without all its continuation bytes.
bool endsInsideUtf8Sequence(const QByteArray& bytes)
{
    const qsizetype n = bytes.size();
    // A UTF-8 sequence has at most four bytes, so the lead byte is looked for no further back than
    // that.
    for (qsizetype back = 1; back <= 4 && back <= n; ++back) {
        const uchar b = uchar(bytes[n - back]);
        if ((b & 0xC0) == 0x80)
            continue;
        // The lead byte tells how long the sequence should be, and back is how much of it is
        // there. For E2 82 the lead is found at back 2 with length 3, so the sequence is cut
        // short; for E2 82 AC it is found at back 3 and is complete.
        const int length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        return length > back;
    }
    return false; // stray continuation bytes: the decoder has flagged them
}

// Tells the caller how far its collected lines can be used: a count needs done, while content
// output also keeps what came before stopped.
enum class ReadEnd {
    done,    // read to the end, or until fn asked to stop
    notText, // unreadable or not UTF-8
    stopped, // the call was aborted or ran out of time while reading
};

// Reads a file as strict UTF-8 and hands each line (split at \n, \r\n or \r) to fn until it
// returns false. The decoder keeps its state across reads, so a character split between two
// reads is whole; the abort and the time limit are looked at before every read.
template <typename F>
ReadEnd forEachLine(const QString& path, CallControl& control, F&& fn)
{
    const std::unique_ptr<QFile> file = openRegularFile(path);
    if (!file)
        return ReadEnd::notText;
    QFile& f = *file;
    QStringDecoder decoder(QStringDecoder::Utf8);
    // Decoded text after the last line break, carried over until a later chunk completes the line.
    QString pending;
    QByteArray last;
    qint64 number = 0;
    bool keepGoing = true;
    // Kept across chunks, so that a \r\n split between two reads still counts as one line break.
    bool lastWasCr = false;
    while (keepGoing) {
        if (control.aborted || control.expired())
            return ReadEnd::stopped;
        const QByteArray chunk = f.read(64 * 1024);
        // read returns an empty array both at the end of the file and on failure; only error()
        // tells them apart.
        if (chunk.isEmpty()) {
            if (f.error() != QFileDevice::NoError)
                return ReadEnd::notText;
            break;
        }
        last = chunk;
        pending += decoder.decode(chunk);
        // Lines from earlier chunks have already gone to fn by now, so callers must hold back
        // their results until they see the return value.
        if (decoder.hasError())
            return ReadEnd::notText;
        qsizetype start = 0;
        for (qsizetype i = 0; i < pending.size() && keepGoing; ++i) {
            const QChar c = pending[i];
            if (c == u'\n' && lastWasCr) {
                lastWasCr = false;
                start = i + 1;
                continue;
            }
            lastWasCr = false;
            if (c == u'\n' || c == u'\r') {
                keepGoing = fn(++number, pending.mid(start, i - start));
                lastWasCr = c == u'\r';
                start = i + 1;
            }
        }
        pending = pending.mid(start);
    }
    // fn asked to stop, so the rest of the file was not read and its ending cannot be judged.
    if (!keepGoing)
        return ReadEnd::done;
    // Judged once the whole file is read: a last character cut short makes it not text.
    if (endsInsideUtf8Sequence(last.right(4)))
        return ReadEnd::notText;
    // The last line may lack a line break. A file that ends in one leaves pending empty, so no
    // extra blank line is reported.
    if (!pending.isEmpty())
        fn(++number, pending);
    return ReadEnd::done;
}

// Shortens a line for output only; matching has already seen it in full. A line of 620 UTF-16
// units keeps its first 500 and gains "…[truncated 120 chars]".
QString cutLine(const QString& line)
{
    if (line.size() <= 500)
        return line;
    return line.left(500) + QStringLiteral("…[truncated %1 chars]").arg(line.size() - 500);
}

// The output mode decides which of matched, counts and lines is filled; the other two stay empty.
struct Outcome {
    std::vector<FileEntry> matched;           // files with matches
    std::vector<std::pair<FileEntry, qint64>> counts;
    std::vector<QString> lines;               // content lines in walk order
    QStringList skipped;                      // files that are not UTF-8 or not readable
    bool timedOut = false;
};

// Runs on the worker after collectFiles and reads the files in the order it returned them. A stop
// ends the loop but keeps the results of the files already read.
Outcome searchFiles(const std::vector<FileEntry>& files, const JsRegExp& regex, const GrepRequest& r,
                    CallControl& control)
{
    Outcome out;
    for (const FileEntry& file : files) {
        if (control.aborted || control.expired())
            break;
        const QString display = searchPaths::relativizeForDisplay(file.path, r.baseDir);
        ReadEnd end = ReadEnd::done;
        switch (r.outputMode) {
        case GrepOutputMode::filesWithMatches: {
            bool found = false;
            end = forEachLine(file.path, control, [&](qint64, const QString& line) {
                found = regex.matchFrom(line, 0).has_value();
                return !found;
            });
            // The first match ends the reading, so found comes together with done. Chunks after it
            // are neither read nor checked for valid UTF-8.
            if (end == ReadEnd::done && found)
                out.matched.push_back(file);
            break;
        }
        case GrepOutputMode::count: {
            qint64 n = 0;
            end = forEachLine(file.path, control, [&](qint64, const QString& line) {
                // Counts matching lines, not matches: three hits on one line add one.
                if (regex.matchFrom(line, 0))
                    ++n;
                return true;
            });
            // A count cut short is no count.
            if (end == ReadEnd::done && n > 0)
                out.counts.push_back({file, n});
            break;
        }
        case GrepOutputMode::content: {
            // Held per file until forEachLine returns, so a file that proves not to be UTF-8
            // halfway through leaves no lines in the output.
            std::vector<QString> fileLines;
            std::deque<std::pair<qint64, QString>> before;
            int afterDue = 0;
            // A match reads "a.cpp:12:text" and a context line "a.cpp-11-text"; without line
            // numbers only the path and one separator come before the text.
            auto format = [&](QChar sep, qint64 number, const QString& text) {
                return r.lineNumbers ? QString(display + sep + QString::number(number) + sep + text)
                                     : QString(display + sep + text);
            };
            end = forEachLine(file.path, control, [&](qint64 number, const QString& line) {
                const bool match = regex.matchFrom(line, 0).has_value();
                const QString text = cutLine(line);
                if (match) {
                    for (const auto& [n, t] : before)
                        fileLines.push_back(format(u'-', n, t));
                    before.clear();
                    fileLines.push_back(format(u':', number, text));
                    // Set anew rather than added to, so the trailing context is counted from the
                    // latest match.
                    afterDue = r.afterLines;
                } else if (afterDue > 0) {
                    fileLines.push_back(format(u'-', number, text));
                    --afterDue;
                } else if (r.beforeLines >= 1) {
                    before.emplace_back(number, text);
                    while (qsizetype(before.size()) > r.beforeLines)
                        before.pop_front();
                }
                return true;
            });
            // Lines found before a stop are real matches; they stay, as ripgrep's output does.
            if (end != ReadEnd::notText)
                out.lines.insert(out.lines.end(), fileLines.begin(), fileLines.end());
            break;
        }
        }
        // One bad file must not end the whole search; the model is told which were skipped.
        if (end == ReadEnd::notText)
            out.skipped << display;
        if (end == ReadEnd::stopped)
            break;
    }
    out.timedOut = control.timedOut;
    return out;
}

// Names at most ten skipped files: with 12 it lists ten and adds "and 2 more".
void addNotes(QStringList& notes, const QStringList& skipped, bool timedOut)
{
    if (!skipped.isEmpty()) {
        constexpr int shown = 10;
        QString list = QStringList(skipped.mid(0, shown)).join(QStringLiteral(", "));
        if (skipped.size() > shown)
            list += QStringLiteral(" and %1 more").arg(skipped.size() - shown);
        // The list is filled in last; a file name containing "%1" would otherwise be taken for a
        // placeholder by a later arg call.
        notes << QStringLiteral("[Skipped %1 %2 that could not be read as UTF-8 text: %3]")
                     .arg(skipped.size())
                     .arg(skipped.size() == 1 ? QStringLiteral("file") : QStringLiteral("files"))
                     .arg(list);
    }
    if (timedOut)
        notes << incompleteNote;
}

// Newest first, with the path breaking ties, so that pages fetched with different offsets follow
// the same order. entry must return a reference into the element itself; this is why the lambdas
// passed in spell out their return type, as a copy would be gone before it is compared.
template <typename T>
void sortByTimeThenPath(std::vector<T>& v, const std::function<const FileEntry&(const T&)>& entry)
{
    std::stable_sort(v.begin(), v.end(), [&](const T& a, const T& b) {
        const FileEntry& x = entry(a);
        const FileEntry& y = entry(b);
        if (x.mtime != y.mtime)
            return x.mtime > y.mtime;
        return x.path < y.path;
    });
}

// The clock starts here, before the work is queued, so time spent waiting for a pool thread counts
// towards the limit.
std::shared_ptr<CallControl> makeControl(const std::optional<AbortSignal>& signal, int limitMs)
{
    auto control = std::make_shared<CallControl>();
    control->limitMs = limitMs;
    control->clock.start();
    if (signal) {
        AbortSignal s = *signal;
        // The listener owns a share of control, so a signal that fires after the call has ended
        // still writes to live memory.
        s.addAbortListener([control] { control->aborted = true; });
    }
    return control;
}

} // namespace

// Returns a null string for a type that is not in the table.
QString FileSearchService::typeGlob(const QString& type)
{
    for (const TypeEntry& e : typeTable) {
        if (type == QLatin1String(e.type))
            return QString::fromLatin1(e.glob);
    }
    return {};
}

// The request is taken by value so that it lives in the coroutine's frame across the co_await.
Task<GrepResult> FileSearchService::grep(GrepRequest r)
{
    if (!AppDataLayout::isWarmed())
        throw SandboxNotWarmedError();
    // Must come before the globs are normalized, since they and the displayed paths are worked out
    // against baseDir.
    if (r.baseDir.isEmpty())
        r.baseDir = r.path;
    if (searchTargetKind(r.path) == SearchTarget::other)
        throw GrepError(unsearchableTargetMessage(r.path));
    CollectOptions options;
    options.path = r.path;
    options.excludeGlobs = r.excludeGlobs;
    options.refused = r.refused;
    if (r.glob) {
        for (const QString& piece : splitGlobPatterns(*r.glob))
            options.includeGlobs << normalizeSearchGlob(piece, r.baseDir, r.path);
    }
    // A type missing from the table sets no filter, so files of all types are searched.
    if (r.type) {
        const QString t = typeGlob(*r.type);
        if (!t.isEmpty())
            options.typeGlob = t;
    }
    // The period is taken as milliseconds: 3600000 keeps files changed within the last hour.
    if (r.modifiedWithin)
        options.cutoff = QDateTime::currentMSecsSinceEpoch() - r.modifiedWithin->count();

    auto control = makeControl(r.signal, timeLimitMs_);
    // Walking and reading run on a worker so that a large tree never blocks the UI thread.
    QFuture<std::pair<Outcome, QString>> work = QtConcurrent::run(blockingWorkPool(), [r, options, control]() {
        std::vector<FileEntry> files = collectFiles(options, *control);
        QString flags = r.caseInsensitive ? QStringLiteral("i") : QString();
        if (r.multiline)
            flags += QStringLiteral("ms");
        JsRegExp regex = JsRegExp::compile(r.pattern, flags);
        if (!regex.isValid())
            return std::pair<Outcome, QString>{Outcome{}, regex.error()};
        // A null string means the pattern compiled. The coroutine tests isNull, so even an empty
        // but non-null error text counts as a failure.
        return std::pair<Outcome, QString>{searchFiles(files, regex, r, *control), QString()};
    });
    // The worker has ended once this resumes, so timedOut no longer changes; aborted can still be
    // set by a late signal.
    auto [outcome, regexError] = co_await awaitFuture(std::move(work));
    if (!regexError.isNull())
        throw GrepError(QStringLiteral("invalid regex: ") + regexError);

    GrepResult result;
    result.mode = r.outputMode;
    if (r.offset >= 1)
        result.appliedOffset = r.offset;
    // A search cut short with nothing to show must not pass for one without matches, so it throws.
    // With partial results it returns them and a note instead. A search that ran to its end and
    // found nothing returns an empty result.
    const bool nothing = outcome.matched.empty() && outcome.counts.empty() && outcome.lines.empty();
    if (outcome.timedOut && nothing)
        throw GrepError(timedOutMessage);
    if (control->aborted && nothing)
        throw GrepError(searchStoppedMessage());
    addNotes(result.notes, outcome.skipped, outcome.timedOut);
    // If both stops happened, only the time limit is reported.
    if (control->aborted && !outcome.timedOut)
        result.notes << searchStoppedNote();

    switch (r.outputMode) {
    case GrepOutputMode::filesWithMatches: {
        sortByTimeThenPath<FileEntry>(outcome.matched, [](const FileEntry& e) -> const FileEntry& { return e; });
        // Paging has to follow the sort, or the offset would count in walk order.
        auto page = applyHeadLimit(outcome.matched, r.headLimit, r.offset);
        for (const FileEntry& e : page.items)
            result.filenames << searchPaths::relativizeForDisplay(e.path, r.baseDir);
        result.numFiles = int(page.items.size());
        result.appliedLimit = page.appliedLimit;
        break;
    }
    case GrepOutputMode::count: {
        using Row = std::pair<FileEntry, qint64>;
        sortByTimeThenPath<Row>(outcome.counts, [](const Row& row) -> const FileEntry& { return row.first; });
        qint64 total = 0;
        for (const Row& row : outcome.counts)
            total += row.second;
        auto page = applyHeadLimit(outcome.counts, r.headLimit, r.offset);
        QStringList rows;
        for (const Row& row : page.items)
            rows << searchPaths::relativizeForDisplay(row.first.path, r.baseDir) + u':' + QString::number(row.second);
        result.content = rows.join(u'\n');
        // Both totals cover every counted file, not just the rows on this page; in
        // filesWithMatches mode numFiles is the size of the page.
        result.numFiles = int(outcome.counts.size());
        result.numMatches = total;
        result.appliedLimit = page.appliedLimit;
        break;
    }
    case GrepOutputMode::content: {
        // Limit and offset count output lines here, context lines included.
        auto page = applyHeadLimit(outcome.lines, r.headLimit, r.offset);
        QStringList lines;
        for (const QString& l : page.items)
            lines << l;
        QString text = lines.join(u'\n');
        // A second limit, on the joined text: 25000 characters keep the first 20000 and report
        // 5000 removed. numLines below still counts the lines of the whole page.
        if (text.size() > 20000) {
            const qsizetype removed = text.size() - 20000;
            text = text.left(20000)
                + QStringLiteral("\n\n[truncated %1 chars — narrow your pattern / use offset]").arg(removed);
        }
        result.content = text;
        result.numFiles = 0;
        result.numLines = int(page.items.size());
        result.appliedLimit = page.appliedLimit;
        break;
    }
    }
    co_return result;
}

Task<GlobResult> FileSearchService::glob(GlobRequest r)
{
    if (!AppDataLayout::isWarmed())
        throw SandboxNotWarmedError();
    // The search uses the path and pattern returned here, not those of the request, and baseDir
    // falls back to this path too.
    const auto [path, pattern] = globSearchStart(r.path, r.pattern);
    const QString baseDir = r.baseDir.isEmpty() ? path : r.baseDir;
    CollectOptions options;
    options.path = path;
    options.excludeGlobs = r.excludeGlobs;
    options.refused = r.refused;
    options.includeGlobs = normalizeSearchGlob(pattern, baseDir, path);
    auto control = makeControl(r.signal, timeLimitMs_);
    QFuture<std::vector<FileEntry>> work = QtConcurrent::run(blockingWorkPool(), [options, control] { return collectFiles(options, *control); });
    std::vector<FileEntry> files = co_await awaitFuture(std::move(work));
    // As in grep, a stop with nothing found is an error, and one with partial results becomes a
    // note.
    if (control->timedOut && files.empty())
        throw GrepError(timedOutMessage);
    if (control->aborted && files.empty())
        throw GrepError(searchStoppedMessage());
    // Sorting comes before the cut, so the 100 files kept are the newest of those found. Files
    // with equal times stay in walk order.
    std::stable_sort(files.begin(), files.end(), [](const FileEntry& a, const FileEntry& b) { return a.mtime > b.mtime; });
    GlobResult result;
    if (files.size() > 100) {
        files.resize(100);
        result.truncated = true;
    }
    for (const FileEntry& e : files)
        result.files << searchPaths::relativizeForDisplay(e.path, baseDir);
    if (control->timedOut)
        result.notes << incompleteNote;
    else if (control->aborted)
        result.notes << searchStoppedNote();
    co_return result;
}

} // namespace tallisk
