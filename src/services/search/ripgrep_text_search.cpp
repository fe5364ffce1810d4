/*
 * Runs ripgrep once per search target and turns its JSON lines into per-file results and one
 * summary. start() detaches execute(), which builds the arguments, starts the process and splits
 * its output into lines: "begin" opens a file, "match" and "context" collect lines, "end" hands
 * the file on. A file with matches then goes through a one-thread pool that hashes it, and a
 * queued call emits it from the session. The session's cancelled_ flag and current_ process are
 * shared by a user's cancel and the match limit. The pool must be emptied before the summary is
 * returned, so that no found file arrives after it.
 */
#include "services/search/ripgrep_text_search.h"
#include "utils/shell/owned_process.h"

#include "services/search/rg_binary_manager.h"
#include "utils/i18n/i18n.h"
#include "utils/async/on_worker.h"
#include "utils/files/regular_file.h"
#include "utils/shell/child_output.h"
#include "utils/shell/process_tree.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QStringDecoder>
#include <QtCore/QThreadPool>

#include <mutex>
#include <stdexcept>

namespace tallisk {

namespace {
constexpr const char* kTextSearchVcsFolders[] = {".git", ".svn", ".hg", ".bzr", ".jj", ".sl"};
constexpr qsizetype kTextSearchStderrLimit = 8192;
constexpr qint64 kTextSearchLineBytes = 16LL << 20;
// Counted in UTF-16 units without the ellipsis, so a cut line is 401 units long.
constexpr qsizetype lineLimit = 400;

// ripgrep counts offsets in UTF-8 bytes, QString in UTF-16 units, so the bytes before the offset
// are decoded and measured. In "é=1" byte offset 2 gives 1.
int byteToCharOffset(const QByteArray& utf8, qint64 offset)
{
    const qsizetype clamped = qsizetype(std::clamp<qint64>(offset, 0, utf8.size()));
    return int(QString::fromUtf8(utf8.left(clamped)).size());
}

// A file larger than this is not hashed, and so not replaced in.
constexpr qint64 kMaxHashedFileBytes = 256LL << 20;

// Files with matches wait here while one worker (the run's own pool of one thread) hashes them,
// and are told in the order found.
struct SearchedFiles {
    // Guards hashed, which the pool thread appends to while tell() empties it.
    std::mutex mutex;
    QList<FileMatches> hashed;
    // Both a cancel and the match limit set the session's cancelled_. This flag tells them apart:
    // after the limit, files already found are still emitted.
    bool limitHit = false;

    // The task and the queued call each hold session and self, so both objects outlive them even
    // when execute() has returned.
    static void add(QThreadPool& pool, FileMatches file, const std::shared_ptr<TextSearchSession>& session,
                    const std::shared_ptr<SearchedFiles>& self)
    {
        pool.start([file = std::move(file), session, self]() mutable {
            // A file that is too large or unreadable keeps an empty searchedSha256 but is still
            // reported.
            const RegularFileRead read = readRegularFile(file.path, kMaxHashedFileBytes);
            if (read.ok())
                file.searchedSha256 = QCryptographicHash::hash(read.bytes, QCryptographicHash::Sha256);
            {
                const std::lock_guard lock(self->mutex);
                self->hashed.append(std::move(file));
            }
            // Queued, so that the signal is emitted on the session's thread and not on the pool's.
            // One call may emit several files; a later one then finds the list empty.
            QMetaObject::invokeMethod(session.get(), [session, self] { self->tell(*session); }, Qt::QueuedConnection);
        });
    }

    void tell(TextSearchSession& session)
    {
        // The list is swapped out under the lock and emitted without it, so slots never run while
        // the worker waits. cancelled_ is read again for each file, so a slot that cancels also
        // stops the rest of this batch.
        QList<FileMatches> ready;
        {
            const std::lock_guard lock(mutex);
            ready.swap(hashed);
        }
        for (const FileMatches& file : std::as_const(ready))
            if (!session.isCancelled() || limitHit)
                Q_EMIT session.fileMatches(file);
    }
};

// What one ripgrep run reads from its JSON lines.
struct RunState {
    bool folder = false;
    QString folderPath;
    // Unset between files, and when "begin" gives no path as text; the lines that follow are then
    // ignored.
    std::optional<QString> currentFile;
    QList<ResultLine> lines;
    int fileMatches = 0;
    // Bytes after the last newline, waiting for the next chunk to complete the line.
    QByteArray pending;
    QString err;
    bool decodeError = false;
    // Completed by the process finishing or by its failure to start, whichever applies.
    Completer<void> finished;
    QString startError;
};
} // namespace

QString ResultRange::toString() const
{
    return u'[' + QString::number(start) + u',' + QString::number(end) + u')';
}

TextSearchSession::TextSearchSession() = default;
TextSearchSession::~TextSearchSession() = default;

void TextSearchSession::cancel()
{
    // The flag goes first: ending the process stops only this run, while the flag keeps execute()
    // from starting the next target.
    cancelled_ = true;
    endRun();
}

void TextSearchSession::endRun()
{
    if (current_)
        endProcessTreeNow(*current_);
}

RipgrepTextSearch::RipgrepTextSearch(QString executable, std::chrono::milliseconds limit) : executable_(std::move(executable)), limit_(limit) {}

// The result ends in "--", so the caller must append the path to search as the last argument.
QStringList RipgrepTextSearch::buildArgs(const TextSearchQuery& q, bool isFolder)
{
    QStringList args{QStringLiteral("--json"), QStringLiteral("--hidden")};
    if (isFolder) {
        // --hidden lets ripgrep into dot folders, so these must be shut out by name. Globs are
        // given for folders only; a target that is a file is searched whatever the globs say.
        for (const char* vc : kTextSearchVcsFolders)
            args << QStringLiteral("--glob") << QStringLiteral("!") + QLatin1String(vc);
        for (const QString& g : q.includeGlobs)
            args << QStringLiteral("--glob") << g;
        // In ripgrep a later glob wins over an earlier one, so a file matched by both lists is
        // excluded.
        for (const QString& g : q.excludeGlobs)
            args << QStringLiteral("--glob") << QStringLiteral("!") + g;
    }
    args << (q.caseSensitive ? QStringLiteral("-s") : QStringLiteral("-i"));
    if (q.wholeWord)
        args << QStringLiteral("-w");
    if (!q.isRegex)
        args << QStringLiteral("-F");
    if (q.contextLines > 0)
        args << QStringLiteral("-C") << QString::number(q.contextLines);
    // -e takes the next argument as the pattern even if it starts with a dash, and "--" does the
    // same for the path.
    args << QStringLiteral("-e") << q.pattern << QStringLiteral("--");
    return args;
}

// Gives nothing when the line number or the text is missing, and the caller then drops the line.
std::optional<ResultLine> RipgrepTextSearch::parseLine(const Json& data, bool isMatch)
{
    const auto number = data.find("line_number");
    if (number == data.end() || !number->is_number())
        return std::nullopt;
    const auto lines = data.find("lines");
    if (lines == data.end() || !lines->is_object())
        return std::nullopt;
    QString text;
    if (lines->contains("text") && (*lines)["text"].is_string()) {
        text = (*lines)["text"].get<QString>();
    } else if (lines->contains("bytes") && (*lines)["bytes"].is_string()) {
        // ripgrep sends a line that is not valid UTF-8 as base64 under "bytes" instead of "text".
        text = QString::fromUtf8(QByteArray::fromBase64((*lines)["bytes"].get<QString>().toLatin1()));
    } else {
        return std::nullopt;
    }

    ResultLine line;
    line.lineNumber = int(number->get<double>());
    line.isMatch = isMatch;
    const qint64 lineOffset = data.value("absolute_offset", qint64(-1));
    QList<std::pair<qint64, qint64>> bytes;
    if (isMatch) {
        const QByteArray utf8 = text.toUtf8();
        // Any character outside ASCII takes more UTF-8 bytes than UTF-16 units, so equal sizes
        // mean that byte offsets can be used as they are.
        const bool ascii = utf8.size() == text.size();
        const auto subs = data.find("submatches");
        if (subs != data.end() && subs->is_array()) {
            for (const Json& s : *subs) {
                if (!s.is_object())
                    continue;
                const qint64 start = s.value("start", qint64(0));
                const qint64 end = s.value("end", qint64(0));
                // With the line at byte 120, a submatch 4 to 7 lies at 124 to 127 in the file. A
                // pair is added even when the offset is unknown, so that bytes and line.ranges
                // keep the same indexes.
                bytes.append(lineOffset >= 0 ? std::pair{lineOffset + start, lineOffset + end} : std::pair{qint64(-1), qint64(-1)});
                if (ascii)
                    line.ranges.append({int(start), int(end)});
                else
                    line.ranges.append({byteToCharOffset(utf8, start), byteToCharOffset(utf8, end)});
            }
        }
    }
    // The line ending goes only after the ranges were converted, since ripgrep's offsets refer to
    // the text with it.
    if (text.endsWith(u'\n'))
        text.chop(1);
    if (text.endsWith(u'\r'))
        text.chop(1);
    qsizetype length = text.size();
    if (text.size() > lineLimit) {
        text = text.left(lineLimit) + QString::fromUtf8("\u2026");
        length = lineLimit;
    }
    QList<ResultRange> kept;
    for (qsizetype i = 0; i < line.ranges.size(); ++i) {
        ResultRange r = line.ranges[i];
        // Ranges starting past the kept text are dropped. With length 400, a match at 395 to 410
        // is shown as 395 to 400, while its fileBytes still cover the whole match.
        if (r.start >= length)
            continue;
        r.end = int(std::clamp<qsizetype>(r.end, 0, length));
        kept.append(r);
        if (i < bytes.size() && bytes[i].first >= 0)
            line.fileBytes.append(bytes[i]);
    }
    line.ranges = kept;
    line.text = text;
    return line;
}

QString RipgrepTextSearch::summarizeError(const QString& stderrText)
{
    QStringList lines;
    for (const QString& raw : stderrText.split(u'\n')) {
        const QString t = raw.trimmed();
        if (!t.isEmpty())
            lines << t;
    }
    // Searched from the end, because ripgrep prints the reason for a bad pattern last. "regex
    // parse error:", the pattern, then "error: unclosed group" gives "unclosed group". Without
    // such a line the first non-blank one is used, cut at 200 units.
    for (qsizetype i = lines.size() - 1; i >= 0; --i)
        if (lines[i].startsWith(QLatin1String("error:")))
            return lines[i].mid(6).trimmed();
    QString first = lines.isEmpty() ? stderrText : lines.first();
    if (first.size() > 200)
        first = first.left(200) + QString::fromUtf8("\u2026");
    return first;
}

std::shared_ptr<TextSearchSession> RipgrepTextSearch::start(TextSearchQuery query) const
{
    auto session = std::make_shared<TextSearchSession>();
    // The lambda captures nothing: its arguments are kept in the coroutine frame, while captures
    // would die with the closure when start() returns. It builds its own engine for the same
    // reason.
    auto run = [](TextSearchQuery q, std::shared_ptr<TextSearchSession> s, QString exe, std::chrono::milliseconds limit) -> Task<void> {
        RipgrepTextSearch engine(exe, limit);
        try {
            const TextSearchSummary summary = co_await engine.execute(std::move(q), s);
            s->done_.complete(summary);
        } catch (...) {
            // An exception from execute() reaches whoever waits on done().
            s->done_.completeError(std::current_exception());
        }
    };
    spawnDetached(run(std::move(query), session, executable_, limit_), "find in files");
    return session;
}

Task<TextSearchSummary> RipgrepTextSearch::execute(TextSearchQuery query, std::shared_ptr<TextSearchSession> session) const
{
    int files = 0;
    int matches = 0;
    bool limitHit = false;
    std::optional<QString> firstError;
    // A run ended at its limit is said even beside the matches it found: they may not be all.
    std::optional<QString> timedOut;
    const auto searched = std::make_shared<SearchedFiles>();
    // The pool's destructor waits for its tasks, so no hashing outlives this frame even when the
    // loop below throws.
    QThreadPool hashing;
    hashing.setMaxThreadCount(1);

    for (const TextSearchTarget& target : query.targets) {
        if (session->cancelled_ || limitHit)
            break;
        const bool folder = !target.isFile;
        QStringList args = buildArgs(query, folder);
        // A folder is searched as "." from inside it, so globs are anchored at the target and the
        // printed paths are relative to it.
        args << (folder ? QStringLiteral(".") : target.path);

        auto state = std::make_shared<RunState>();
        state->folder = folder;
        state->folderPath = target.path;
        auto process = OwnedProcess::create();
        QProcess* p = process.get();
        prepareRipgrepProcess(*p, limit_);
        if (folder)
            p->setWorkingDirectory(target.path);

        // Captures the counters and the pool by reference, which holds because this coroutine
        // frame stays alive while the process runs.
        auto handleLine = [&, state, session](const QByteArray& raw) {
            if (raw.trimmed().isEmpty())
                return;
            // Stateless makes an incomplete sequence at the end of a line an error instead of
            // keeping it for the next call.
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            const QString text = decoder(raw);
            if (decoder.hasError()) {
                state->decodeError = true;
                return;
            }
            const auto message = tryParseJson(text.toUtf8());
            if (!message || !message->is_object())
                return;
            const auto data = message->find("data");
            if (data == message->end() || !data->is_object())
                return;
            const QString type = jsonString(*message, "type");
            if (type == u"begin") {
                state->currentFile.reset();
                const auto path = data->find("path");
                if (path != data->end() && path->is_object() && path->contains("text") && (*path)["text"].is_string()) {
                    QString file = (*path)["text"].get<QString>();
                    // "./src/a.cpp" found in "/work" becomes "/work/src/a.cpp" once cleaned.
                    if (state->folder && QDir::isRelativePath(file))
                        file = QDir(state->folderPath).filePath(file);
                    state->currentFile = QDir::cleanPath(file);
                }
                state->lines.clear();
                state->fileMatches = 0;
            } else if (type == u"match" || type == u"context") {
                if (!state->currentFile)
                    return;
                if (auto line = parseLine(*data, type == u"match")) {
                    // Counts shown ranges, not lines: a line with three matches adds 3, a context
                    // line adds 0.
                    state->fileMatches += int(line->ranges.size());
                    state->lines.append(std::move(*line));
                }
            } else if (type == u"end") {
                if (state->currentFile && state->fileMatches != 0) {
                    if (!session->cancelled_)
                        SearchedFiles::add(hashing, FileMatches{*state->currentFile, state->lines, state->fileMatches, {}}, session, searched);
                    matches += state->fileMatches;
                    // Checked only when a file ends, and after that file was queued, so the total
                    // may pass the limit. With a limit of 100, files of 90 and 30 matches give
                    // 120.
                    if (matches >= query.matchLimit && !limitHit) {
                        session->cancelled_ = true;
                        limitHit = true;
                        searched->limitHit = true;
                        session->endRun();
                    }
                    ++files;
                }
                state->currentFile.reset();
            }
        };
        // One message line at most is held; ripgrep cuts long lines itself (--max-columns).
        ChildOutput output(*p, kTextSearchLineBytes, kTextSearchStderrLimit);
        // Handles each complete line and keeps the rest. From "ab\ncd" it handles "ab", keeps "cd"
        // and releases 3 bytes. With all set, the rest counts as a line too.
        auto drain = [state, handleLine, &output](bool all, const QByteArray& bytes) {
            state->pending += bytes;
            const qsizetype before = state->pending.size();
            qsizetype from = 0;
            for (qsizetype nl = state->pending.indexOf('\n'); nl >= 0; nl = state->pending.indexOf('\n', from)) {
                handleLine(state->pending.mid(from, nl - from));
                from = nl + 1;
            }
            state->pending.remove(0, from);
            if (all && !state->pending.isEmpty()) {
                handleLine(state->pending);
                state->pending.clear();
            }
            output.release(QProcess::StandardOutput, before - state->pending.size());
        };
        output.onStandardOutput([drain](const QByteArray& bytes) { drain(false, bytes); });
        // Only standard output ends the run here; too much error text does not.
        output.onExceeded([session](QProcess::ProcessChannel channel) {
            if (channel == QProcess::StandardOutput)
                session->endRun();
        });
        QObject::connect(p, &QProcess::finished, p, [state] { state->finished.complete(); });
        QObject::connect(p, &QProcess::errorOccurred, p, [p, state](QProcess::ProcessError error) {
            // QProcess emits no finished signal when it could not start, so without this the await
            // below would never return.
            if (error == QProcess::FailedToStart) {
                state->startError = p->errorString();
                state->finished.complete();
            }
        });
        session->current_ = p;
        p->start(executable_, args);
        // A cancel that came before the process started had nothing to end, so the flag is looked
        // at once more.
        if (session->cancelled_)
            session->endRun();
        SharedFuture<void> finished = state->finished.future();
        // The coroutine is suspended here while the handlers above take in the output.
        co_await finished;
        session->current_ = nullptr;
        if (!state->startError.isEmpty()) {
            if (!firstError)
                firstError = QStringLiteral("Failed to start ripgrep: ") + state->startError;
            continue;
        }
        if (ripgrepRunTimedOut(*p) && !timedOut)
            timedOut = I(QStringLiteral("ripgrep took longer than {seconds} s"), {{"seconds", limit_.count() / 1000.0}});
        output.drain();
        // Must follow output.drain(): only then is a last line without a newline known to be
        // complete.
        drain(true, {});
        state->err += QString::fromUtf8(output.takeStandardError());
        if (output.exceeded(QProcess::StandardOutput) && !firstError)
            firstError = QStringLiteral("ripgrep printed a line longer than %1 MB").arg(childOutputMegabytes(kTextSearchLineBytes));
        // Ends the whole search with an error, unlike the failures above, which are noted while
        // the other targets still run.
        if (state->decodeError)
            throw std::runtime_error("ripgrep printed text that is not valid UTF-8");
        const QString err = state->err.trimmed();
        if (!err.isEmpty() && !firstError)
            firstError = summarizeError(err);
    }

    // Every file found is told before the summary.
    std::function<bool()> hashed = [pool = &hashing] {
        // Blocks until the last file is hashed, so it runs on a worker and leaves this thread
        // free.
        pool->waitForDone();
        return true;
    };
    co_await onWorker<bool>(std::move(hashed));
    // Emits what the queued calls have not yet taken; those that run later find nothing.
    searched->tell(*session);

    TextSearchSummary summary;
    summary.fileCount = files;
    summary.matchCount = matches;
    summary.limitHit = limitHit;
    summary.cancelled = session->cancelled_ && !limitHit;
    // With matches found, a complaint such as one about an unreadable folder is left out of the
    // summary.
    if (matches == 0 && !session->cancelled_)
        summary.error = firstError;
    if (timedOut)
        summary.error = timedOut;
    co_return summary;
}

} // namespace tallisk
