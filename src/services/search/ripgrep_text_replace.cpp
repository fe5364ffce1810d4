#include "services/search/ripgrep_text_replace.h"
#include "utils/shell/owned_process.h"

#include "utils/async/completer.h"
#include "utils/async/future.h"
#include "utils/async/on_worker.h"
#include "services/search/rg_binary_manager.h"
#include "utils/shell/child_output.h"
#include "utils/shell/process_tree.h"
#include "utils/files/regular_file.h"
#include "utils/files/user_file_save.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <limits>
#include <memory>
#include <tuple>

namespace tallisk {

namespace {
constexpr qsizetype kReplaceStderrLimit = 8192;
const QByteArray utf8Bom("\xEF\xBB\xBF", 3);

// Checked in place: decoding a large file to text only to learn whether it decodes would hold
// the event loop.
bool isUtf8Text(const QByteArray& bytes)
{
    return QByteArrayView(bytes).isValidUtf8();
}

bool isAscii(const QString& text)
{
    for (QChar c : text)
        if (c.unicode() >= 0x80)
            return false;
    return true;
}

// A byte above ASCII followed by an ASCII letter or sign is how GBK, Shift_JIS and their kind
// write a character: a match on that second byte would cut the character in two.
bool mayHoldDoubleByteText(const QByteArray& bytes)
{
    for (qsizetype i = 0; i + 1 < bytes.size(); ++i) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const auto trail = static_cast<unsigned char>(bytes[i + 1]);
        if (lead >= 0x80 && trail >= 0x40 && trail <= 0x7E)
            return true;
    }
    return false;
}

struct ProcessOutput {
    QByteArray out;
    QByteArray err;
    QString startError;
    Completer<void> finished;
};
} // namespace

QString toString(ReplaceStatus status)
{
    switch (status) {
    case ReplaceStatus::replaced:
        return QStringLiteral("ReplaceStatus.replaced");
    case ReplaceStatus::unchanged:
        return QStringLiteral("ReplaceStatus.unchanged");
    case ReplaceStatus::skipped:
        return QStringLiteral("ReplaceStatus.skipped");
    case ReplaceStatus::failed:
        break;
    }
    return QStringLiteral("ReplaceStatus.failed");
}

RipgrepTextReplace::RipgrepTextReplace(QString executable, std::chrono::milliseconds limit) : executable_(std::move(executable)), limit_(limit) {}

QString RipgrepTextReplace::expandReplacement(const QString& replacement, bool isRegex)
{
    if (!isRegex) {
        QString literal = replacement;
        return literal.replace(u'$', QStringLiteral("$$"));
    }
    QString out;
    for (qsizetype i = 0; i < replacement.size(); ++i) {
        const QChar c = replacement.at(i);
        const QChar next = i + 1 < replacement.size() ? replacement.at(i + 1) : QChar();
        if (c == u'\\' && next.isDigit() && next.unicode() < 128) {
            out += QStringLiteral("${") + next + u'}';
            ++i;
        } else if (c == u'\\' && next == u'\\') {
            out += u'\\';
            ++i;
        } else if (c == u'$' && next.isDigit() && next.unicode() < 128) {
            qsizetype j = i + 1;
            while (j < replacement.size() && replacement.at(j).isDigit() && replacement.at(j).unicode() < 128)
                ++j;
            out += QStringLiteral("${") + replacement.mid(i + 1, j - i - 1) + u'}';
            i = j - 1;
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// The bytes with the matches replaced, and the numbers of the lines that matched, from ripgrep's
// numbered pass-through ("12:" a matched line, "13-" another).
struct ReplacedBytes {
    QByteArray content;
    QList<int> matchedLines;
};

std::optional<ReplacedBytes> unnumber(const QByteArray& out)
{
    ReplacedBytes r;
    r.content.reserve(out.size());
    qsizetype from = 0;
    while (from < out.size()) {
        qsizetype nl = out.indexOf('\n', from);
        if (nl < 0)
            nl = out.size() - 1;
        qsizetype i = from;
        while (i < nl && out[i] >= '0' && out[i] <= '9')
            ++i;
        if (i == from || i >= out.size() || (out[i] != ':' && out[i] != '-'))
            return std::nullopt;
        if (out[i] == ':')
            r.matchedLines.append(out.mid(from, i - from).toInt());
        r.content.append(out.constData() + i + 1, nl + 1 - (i + 1));
        from = nl + 1;
    }
    return r;
}

// Every match ripgrep finds in the bytes, by its line and where it lies in them, from its JSON
// lines; none when the output is not what a search prints.
std::optional<QList<std::tuple<int, qint64, qint64>>> matchesIn(const QByteArray& out)
{
    QList<std::tuple<int, qint64, qint64>> found;
    for (const QByteArray& raw : out.split('\n')) {
        if (raw.trimmed().isEmpty())
            continue;
        const std::optional<Json> message = tryParseJson(raw);
        if (!message || !message->is_object())
            return std::nullopt;
        if (jsonString(*message, "type") != u"match")
            continue;
        const Json data = message->value("data", Json::object());
        const qint64 offset = data.value("absolute_offset", qint64(-1));
        const int line = data.value("line_number", 0);
        const Json subs = data.value("submatches", Json::array());
        if (offset < 0 || !subs.is_array())
            return std::nullopt;
        for (const Json& sub : subs)
            found.append({line, offset + sub.value("start", qint64(0)), offset + sub.value("end", qint64(0))});
    }
    return found;
}

// Whether the bytes still match where and as the search showed: the same lines match, and each
// reads as it was shown.
bool sameAsShown(const QByteArray& bytes, const QList<int>& matchedLines, const FileMatches& shown)
{
    QList<const ResultLine*> shownMatches;
    for (const ResultLine& line : shown.lines)
        if (line.isMatch)
            shownMatches.append(&line);
    if (shownMatches.size() != matchedLines.size())
        return false;
    const QList<QByteArray> lines = bytes.split('\n');
    for (qsizetype k = 0; k < matchedLines.size(); ++k) {
        const int number = matchedLines[k];
        if (shownMatches[k]->lineNumber != number || number < 1 || number > lines.size())
            return false;
        // Read as the search reads a line of ripgrep's, so that both are cut and decoded alike.
        const Json data{{"line_number", number}, {"lines", Json{{"bytes", QString::fromLatin1(lines[number - 1].toBase64())}}}};
        const std::optional<ResultLine> now = RipgrepTextSearch::parseLine(data, false);
        if (!now || now->text != shownMatches[k]->text)
            return false;
    }
    return true;
}

struct RipgrepRun {
    std::optional<QString> failure;
    int code = -1;
    QByteArray out;
    QByteArray err;
};

// ripgrep over input on its standard input; its output past cap ends it as a failure.
Task<RipgrepRun> runOver(QString executable, QStringList args, QByteArray input, qint64 cap, std::chrono::milliseconds limit)
{
    RipgrepRun run;
    auto state = std::make_shared<ProcessOutput>();
    auto process = OwnedProcess::create();
    QProcess* p = process.get();
    prepareRipgrepProcess(*p, limit);
    // Diagnostics stay on their own channel so they can never end up in the file.
    p->setProcessChannelMode(QProcess::SeparateChannels);
    ChildOutput output(*p, cap, kReplaceStderrLimit);
    output.onExceeded([p](QProcess::ProcessChannel channel) {
        if (channel == QProcess::StandardOutput)
            endProcessTreeNow(*p);
    });
    QObject::connect(p, &QProcess::finished, p, [state] { state->finished.complete(); });
    QObject::connect(p, &QProcess::errorOccurred, p, [p, state](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            state->startError = p->errorString();
            state->finished.complete();
        }
    });
    QObject::connect(p, &QProcess::started, p, [p, input] {
        p->write(input);
        p->closeWriteChannel();
    });
    p->start(executable, args);
    SharedFuture<void> finished = state->finished.future();
    co_await finished;
    if (!state->startError.isEmpty()) {
        run.failure = state->startError;
        co_return run;
    }
    if (ripgrepRunTimedOut(*p)) {
        run.failure = I(QStringLiteral("ripgrep took longer than {seconds} s"), {{"seconds", limit.count() / 1000.0}});
        co_return run;
    }
    output.drain();
    if (output.exceeded(QProcess::StandardOutput)) {
        run.failure = QStringLiteral("the replaced text would be larger than %1 MB").arg(childOutputMegabytes(cap));
        co_return run;
    }
    run.out = output.takeStandardOutput();
    run.err = output.takeStandardError();
    run.code = p->exitStatus() == QProcess::CrashExit ? -1 : p->exitCode();
    co_return run;
}

} // namespace

Task<ReplaceFileResult> RipgrepTextReplace::replaceFile(QString path, bool caseSensitive, bool isRegex, QString pattern,
                                                        QString replacement, bool wholeWord, std::optional<FileMatches> shown) const
{
    ReplaceFileResult result{path, ReplaceStatus::failed, std::nullopt};
    // An editor save or an agent's edit of the same file ends first; none starts until this one
    // has written.
    const std::unique_ptr<UserFileTurn> turn = co_await awaitUserFileTurn(path);
    // The file is read and written on a worker: a large file, or a disk slow to sync, would
    // otherwise hold up the event loop.
    // Only a regular file: a FIFO would hold the worker until a writer came, a device never ends.
    auto reading = awaitFuture(QtConcurrent::run(blockingWorkPool(), [path]() -> std::pair<QByteArray, QString> {
        RegularFileRead got = readRegularFile(path, std::numeric_limits<qint64>::max());
        switch (got.status) {
        case RegularFileRead::Status::ok:
            return {std::move(got.bytes), QString()};
        case RegularFileRead::Status::notRegular:
            return {QByteArray(), I("Not a regular file: {path}", {{"path", path}})};
        default:
            return {QByteArray(), I("Cannot read {path}", {{"path", path}})};
        }
    }));
    std::pair<QByteArray, QString> read = co_await std::move(reading);
    if (!read.second.isEmpty()) {
        result.message = read.second;
        co_return result;
    }
    const QByteArray original = std::move(read.first);
    if (original.size() >= 2 && (original.startsWith("\xFF\xFE") || original.startsWith("\xFE\xFF"))) {
        result.status = ReplaceStatus::skipped;
        result.message = I(QStringLiteral("UTF-16 file"));
        co_return result;
    }
    // Replacing in a binary file would break it; ripgrep would also print its NUL bytes as line
    // breaks and add a "binary file matches" notice to what comes back.
    if (original.contains('\0')) {
        result.status = ReplaceStatus::skipped;
        result.message = I(QStringLiteral("binary file"));
        co_return result;
    }
    // The pattern and the replacement are UTF-8: in a file of another encoding they would insert
    // bytes of the wrong kind, or match inside a character. Single-byte files with plain ASCII
    // on both sides are safe.
    if (!isUtf8Text(original) && (!isAscii(pattern) || !isAscii(replacement) || mayHoldDoubleByteText(original))) {
        result.status = ReplaceStatus::skipped;
        result.message = I(QStringLiteral("not UTF-8 text"));
        co_return result;
    }
    const bool hadBom = original.size() >= 3 && original.startsWith(utf8Bom);

    // The bytes just read go to ripgrep, not the path: what it replaces is what the save checks.
    QStringList args{QStringLiteral("--passthru"), QStringLiteral("--line-number"), QStringLiteral("--no-filename"),
                     QStringLiteral("--no-heading"), QStringLiteral("--color"), QStringLiteral("never")};
    // Should a NUL byte appear after the check above, the output still holds only the file's
    // bytes with the matches replaced, never a notice of ripgrep's own.
    args << QStringLiteral("--text");
    args << (caseSensitive ? QStringLiteral("-s") : QStringLiteral("-i"));
    if (wholeWord)
        args << QStringLiteral("-w");
    if (!isRegex)
        args << QStringLiteral("-F");
    args << QStringLiteral("-r") << expandReplacement(replacement, isRegex) << QStringLiteral("-e") << pattern
         << QStringLiteral("--") << QStringLiteral("-");

    const qint64 outputCap = std::max<qint64>(64LL << 20, qint64(original.size()) * 8);
    auto replacing = runOver(executable_, args, original, outputCap, limit_);
    const RipgrepRun run = co_await std::move(replacing);
    if (run.failure) {
        result.message = *run.failure;
        co_return result;
    }
    const int code = run.code;
    const auto changedSinceSearch = [&] {
        result.status = ReplaceStatus::skipped;
        result.message = I(QStringLiteral("changed since the search"));
        return result;
    };
    if (code == 1) {
        if (shown && shown->matchCount > 0)
            co_return changedSinceSearch();
        result.status = ReplaceStatus::unchanged;
        co_return result;
    }
    if (code != 0) {
        const QString err = QString::fromLatin1(run.err).trimmed();
        result.message = err.isEmpty() ? QStringLiteral("ripgrep exited with ") + QString::number(code) : err;
        co_return result;
    }
    std::optional<ReplacedBytes> replaced = unnumber(run.out);
    if (!replaced) {
        result.message = I(QStringLiteral("ripgrep printed something other than the file"));
        co_return result;
    }
    if (shown && !sameAsShown(original, replaced->matchedLines, *shown))
        co_return changedSinceSearch();
    if (shown) {
        // ripgrep replaces every match it finds: they must be exactly the ones the search showed,
        // where it showed them, or a match the user never saw would change.
        TextSearchQuery query;
        query.pattern = pattern;
        query.isRegex = isRegex;
        query.caseSensitive = caseSensitive;
        query.wholeWord = wholeWord;
        QStringList findArgs = RipgrepTextSearch::buildArgs(query, false);
        findArgs.insert(findArgs.indexOf(QStringLiteral("-e")), QStringLiteral("--text"));
        findArgs << QStringLiteral("-");
        auto finding = runOver(executable_, findArgs, original, outputCap, limit_);
        const RipgrepRun found = co_await std::move(finding);
        const auto now = found.failure || found.code != 0 ? std::nullopt : matchesIn(found.out);
        if (!now) {
            result.message = found.failure ? *found.failure : I(QStringLiteral("ripgrep printed something other than the file"));
            co_return result;
        }
        QSet<std::pair<qint64, qint64>> seen;
        for (const ResultLine& line : shown->lines)
            for (const auto& range : line.fileBytes)
                seen.insert(range);
        QSet<std::pair<qint64, qint64>> there;
        for (const auto& [line, start, end] : *now)
            there.insert({start, end});
        if (there != seen) {
            if (!seen.isEmpty() && there.contains(seen)) {
                result.status = ReplaceStatus::skipped;
                result.message = I(QStringLiteral("has matches the search did not show"));
                co_return result;
            }
            co_return changedSinceSearch();
        }
    }

    // The file as the search read it, or the preview showed another file: an edit since, on a
    // line without a match too, would be written over.
    if (shown && QCryptographicHash::hash(original, QCryptographicHash::Sha256) != shown->searchedSha256)
        co_return changedSinceSearch();

    QByteArray content = std::move(replaced->content);
    if (!original.isEmpty() && !original.endsWith('\n') && content.endsWith('\n'))
        content.chop(1);
    if (hadBom && !content.startsWith(utf8Bom))
        content.prepend(utf8Bom);
    if (content == original) {
        result.status = ReplaceStatus::unchanged;
        co_return result;
    }
    // The one save: only over the bytes read, keeping links, mode and owner, the old file whole
    // on failure.
    std::function<UserFileSaveResult()> save = [path, content = std::move(content), basis = UserFileBasis::ofBytes(original)] {
        return saveUserFile(path, content, basis);
    };
    const UserFileSaveResult saved = co_await onWorker(std::move(save));
    if (saved.status == UserFileSaveResult::Status::conflict)
        co_return changedSinceSearch();
    if (!saved.ok()) {
        result.message = saved.reason.translated();
        co_return result;
    }
    result.status = ReplaceStatus::replaced;
    co_return result;
}

} // namespace tallisk
