/*
 * Serves a file's contents to the model as numbered text, extracted PDF pages, flattened notebook
 * cells or an attached image. execute resolves and checks the path, then picks one of four readers
 * by the lower-cased extension. The blocking file work goes to workers through onWorker, and the
 * coroutines turn the returned status into an exception or a result. Plain text streams through
 * LineSlicer, which counts lines while it keeps just the asked slice. Each successful read is
 * noted in the shared read state, which readText also consults to answer a repeated, unchanged
 * read briefly.
 */
#include "tools/file_read_tool.h"

#include "query/read_file_state.h"
#include "services/dodedov_chat/chat_image_store.h"
#include "tools/file_text.h"
#include "tools/file_tools_sandbox.h"
#include "tools/pdf_extract.h"
#include "tools/tool_input_number.h"
#include "tools/tool_path_resolver.h"
#include "utils/async/on_worker.h"
#include "utils/error.h"
#include "utils/files/fs_paths.h"
#include "utils/files/owner_only_files.h"
#include "utils/files/user_file_save.h"
#include "utils/i18n/i18n.h"
#include "utils/tool_results/tool_result_storage.h"
#include "utils/uuid.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QUrl>

#include <atomic>
#include <cmath>
#include <limits>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tallisk {

namespace {

// 256 KiB. Caps a text read that gives no limit, and also a notebook. A text read with a limit is
// exempt from it and is held back by kMaxTokens instead.
constexpr qint64 kMaxTextBytes = 262144;
// A ranged read keeps the whole text for Edit's later comparison only up to this size; a larger
// file is recorded without it and judged by its time alone.
constexpr qint64 kMaxRecordedBytes = qint64(16) << 20;
// Once a ranged read has its lines, it goes on counting (for the total and Edit's check) only
// this far: a sparse file of gigabytes would take minutes.
constexpr qint64 kCountedChars = qint64(64) << 20;
// 20 MiB, checked against the size on disk in readPdf and handed to the extractor as well.
constexpr qint64 kMaxPdfBytes = 20971520;
// An image is decoded whole before it is made smaller for the model.
constexpr qint64 kMaxImageFileBytes = 52428800;
// Compared with an estimate drawn from lengths, not with a real tokenizer's count: 2 or 4
// characters a token for text, 4 for PDF and notebook text, 8 base64 characters for images.
constexpr qint64 kMaxTokens = 25000;
// Two separate limits: a named range may span 20 pages, while a PDF of more than 10 pages is
// refused outright when no range is given, rather than cut to its first ten.
constexpr qint64 kMaxPdfPagesPerRead = 20;
constexpr qint64 kPdfPagesWithoutRange = 10;
// A NUL after the first 8 KiB is not noticed by this test.
constexpr int kSniffBytes = 8192;

// Entries are lower case and carry the dot, so look them up with what lowerExtension returns:
// "photo.PNG" has to arrive here as ".png".
const QSet<QString>& imageExtensions()
{
    static const QSet<QString> set = {".png", ".jpg", ".jpeg", ".gif", ".webp"};
    return set;
}

QString lowerExtension(const QString& path)
{
    return pathExtension(path, hostPathStyle()).toLower();
}

// execute answers a folder with the same message as a missing path, and refuses other (devices,
// FIFOs, sockets) before anything opens it.
enum class PathKind { missing, folder, regular, other };

// What the path is once every link is followed, judged by its type and not its name: a link
// notes.md -> /dev/ptmx is a device. A stat never blocks the way opening a FIFO does.
PathKind pathKind(const QString& path)
{
#ifdef Q_OS_UNIX
    // A failed stat counts as missing whatever the cause, so a path behind an unreadable folder is
    // also reported as not existing.
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return PathKind::missing;
    if (S_ISDIR(st.st_mode))
        return PathKind::folder;
    return S_ISREG(st.st_mode) ? PathKind::regular : PathKind::other;
#else
    const QFileInfo info(path);
    return !info.exists() ? PathKind::missing : info.isDir() ? PathKind::folder : info.isFile() ? PathKind::regular : PathKind::other;
#endif
}

// The outcome of opening or reading, carried back from a worker as plain data. The coroutine that
// awaited it picks the exception, and the translated text is made there too.
struct TextFileRead {
    enum class Status { ok, notRegular, binary, tooLarge, unreadable, stopped };
    // Starts as a failure, so an early return that sets nothing but the error is still reported as
    // one.
    Status status = Status::unreadable;
    qint64 size = 0;
    QByteArray bytes;
    QString error;
    int errorCode = 0; // errno, where it is known
};

// "Cannot read <path>: <why>" in the interface language. UI thread.
QString readFailureText(const QString& shownPath, const TextFileRead& read)
{
#ifdef Q_OS_UNIX
    // ENOENT gets its own wording, another known errno goes through the shared translations, and
    // with errno 0 the text reported by QFile is shown as it is.
    const QString reason = read.errorCode == ENOENT ? I(QStringLiteral("The file does not exist"))
                           : read.errorCode         ? fileErrorReason(read.errorCode).translated()
                                                    : read.error;
#else
    const QString reason = read.error;
#endif
    return I(QStringLiteral("Cannot read {path}: {reason}"), {{"path", shownPath}, {"reason", reason}});
}

// On a worker: opens a regular file only (checked again on the opened file) and looks for a NUL
// in its first sniffBytes.
TextFileRead openTextFile(const QString& path, QFile& file, qint64 sniffBytes)
{
    TextFileRead out;
#ifdef Q_OS_UNIX
    // O_NONBLOCK keeps the open itself from hanging if the path has become a FIFO since pathKind
    // looked at it. O_CLOEXEC keeps the descriptor out of child programs.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        out.errorCode = errno;
        out.error = QString::fromLocal8Bit(std::strerror(out.errorCode));
        return out;
    }
    // Asks the descriptor and not the path, so the answer holds for the very file that will be
    // read, even if the name was pointed elsewhere in between.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        out.status = TextFileRead::Status::notRegular;
        return out;
    }
    // From a successful open on, the QFile owns the descriptor and closes it. Until then each
    // failing path has to close it by hand.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        out.error = file.errorString();
        return out;
    }
#else
    file.setFileName(path);
    if (!file.open(QIODevice::ReadOnly)) {
        out.error = file.errorString();
        return out;
    }
#endif
    // peek leaves the position at the start, so the bytes looked at here are still delivered by
    // the later reads. Callers that expect NULs, or judge the content in another way, pass 0 to
    // skip the test.
    if (sniffBytes > 0 && file.peek(sniffBytes).contains('\0')) {
        out.status = TextFileRead::Status::binary;
        return out;
    }
    // What the file system reports, which can be 0 for a file that has text. Callers use it for an
    // early refusal and count the real bytes while reading.
    out.size = file.size();
    out.status = TextFileRead::Status::ok;
    return out;
}

// On a worker: at most maxBytes of a regular file.
TextFileRead readTextFile(const QString& path, qint64 maxBytes, qint64 sniffBytes)
{
    QFile file;
    TextFileRead out = openTextFile(path, file, sniffBytes);
    if (out.status != TextFileRead::Status::ok)
        return out;
    // Turned back to a failure until the loop has reached the end without an error. The ok from
    // openTextFile meant no more than that the file was opened.
    out.status = TextFileRead::Status::unreadable;
    // Refuses by the reported size before a byte is loaded. The check inside the loop covers files
    // that hold more than they report.
    if (out.size > maxBytes) {
        out.status = TextFileRead::Status::tooLarge;
        return out;
    }
    // Read to the end, not to the size: files under /proc say 0 and still hold text.
    while (true) {
        // read does not clear errno when it succeeds, so a value left by an earlier call would
        // otherwise be taken for the reason this one ended.
        errno = 0;
        const QByteArray chunk = file.read(64 * 1024);
        if (chunk.isEmpty()) {
            out.errorCode = errno;
            break;
        }
        // Tested before the chunk is added, so bytes never grows past maxBytes. The size is then
        // what was seen up to here, a lower bound for the message.
        if (out.bytes.size() + chunk.size() > maxBytes) {
            out.size = out.bytes.size() + chunk.size();
            out.status = TextFileRead::Status::tooLarge;
            return out;
        }
        out.bytes += chunk;
    }
    // An empty chunk means either the end or a failure, and the file's own error state tells them
    // apart.
    if (file.error() != QFileDevice::NoError) {
        out.error = file.errorString();
        return out;
    }
    out.status = TextFileRead::Status::ok;
    return out;
}

// A text file as Read shows it, worked out on a worker.
struct TextLines {
    TextFileRead read; // status and size only: the bytes are decoded as they come
    // False with read.status ok means the bytes were read but fit no supported encoding. readText
    // has to check both.
    bool decoded = false;
    qsizetype total = 0;
    qsizetype returned = 0;
    qint64 estimate = 0; // tokens of the asked lines
    QString content;     // numbered, within the token limit only
    QString recorded;    // every line, joined by LF, for a file of at most kMaxRecordedBytes
    QByteArray recordedSha256; // of that text, in its place for a larger file
    bool countedAll = true;    // false: the count stopped past the slice, total is a lower bound
};

// Declared ahead for LineSlicer::finish and defined further down.
qint64 roundedDiv(qint64 n, qint64 d);

// Splits the decoded pieces into lines as splitFileLines does, counting every line but keeping
// only the asked slice (while within the token limit) and, for a file small enough, the whole text.
class LineSlicer final : public DecodedTextSink {
public:
    // keptChars_ lies one token above the limit. With a divisor of 4 it is 25001 * 4 = 100004
    // characters: past that the estimate is at least 25001, so text is dropped just when the read
    // is going to be refused anyway.
    LineSlicer(int offset, std::optional<int> limit, qint64 divisor, bool recordWhole,
               const std::atomic<bool>* stop)
        : offset_(offset), limit_(limit), divisor_(divisor), keptChars_((kMaxTokens + 1) * divisor),
          recordWhole_(recordWhole), stop_(stop)
    {
    }

    // Forgets what was taken so far, so that pieces delivered again from the beginning are not
    // counted twice. recordWhole_ is left alone: once it is off, the hash goes on standing in for
    // the text.
    void restart() override
    {
        total_ = 0;
        chars_ = 0;
        seen_ = 0;
        cut_ = false;
        returned_ = 0;
        afterCr_ = false;
        lineOpen_ = false;
        keeping_ = false;
        content_.clear();
        recorded_.clear();
        hash_.reset();
    }

    // Takes the next piece of decoded text, cut at arbitrary places, and returns false to end the
    // decode. LF, CR and CRLF each end one line. For "a\r\nb" the CR closes "a", the LF is skipped
    // through afterCr_, and "b" stays open for the next piece or for finish.
    bool take(QStringView piece) override
    {
        // Looked at once a piece, which bounds how long a cancelled read goes on. Relaxed order is
        // enough because the flag publishes no other data.
        if (stop_ && stop_->load(std::memory_order_relaxed))
            return false;
        qsizetype start = 0;
        const qsizetype n = piece.size();
        for (qsizetype i = 0; i < n; ++i) {
            const QChar c = piece[i];
            if (c == u'\n' && afterCr_) {
                // The LF of a CRLF, even one split over two pieces.
                afterCr_ = false;
                start = i + 1;
                continue;
            }
            afterCr_ = false;
            if (c != u'\n' && c != u'\r')
                continue;
            // Called for an empty stretch too: the blank line in "a\n\nb" has no characters, yet
            // it has to be opened to get its number and its place in the hash.
            append(piece.sliced(start, i - start));
            endLine();
            afterCr_ = c == u'\r';
            start = i + 1;
        }
        // The rest of the piece belongs to a line whose end has not been seen yet. The line stays
        // open, and the next piece continues it.
        if (start < n)
            append(piece.sliced(start));
        // Giving up the text loses nothing for the later comparison: the hash has been fed from
        // the first character, so it already covers what is dropped here.
        if (recordWhole_ && recorded_.size() > kMaxRecordedBytes) {
            // A file that said it was small and kept growing (/proc and friends).
            recordWhole_ = false;
            recorded_ = QString();
        }
        seen_ += n;
        if (limit_ && seen_ > kCountedChars && total_ >= qint64(offset_) - 1 + *limit_) {
            cut_ = true;
            return false;
        }
        return true;
    }

    // Tells a stop the slicer chose itself, which is a success, from one asked for by the abort
    // flag. The decoder reports both as stopped.
    bool cut() const { return cut_; }

    // Call once, after the last piece: it moves the buffers out.
    void finish(TextLines& out)
    {
        // A last line without a newline still counts, so "a\nb" and "a\nb\n" both have two lines.
        // After a cut the open line is left out, being incomplete.
        if (lineOpen_ && !cut_)
            endLine();
        out.countedAll = !cut_;
        out.total = total_;
        out.returned = returned_;
        out.estimate = roundedDiv(chars_, divisor_);
        // Above the limit the kept text may have gaps, so just the estimate is handed over, and
        // readText refuses on it.
        if (out.estimate <= kMaxTokens)
            out.content = std::move(content_);
        if (cut_)
            return; // what was seen stands for no whole file
        if (recordWhole_) {
            // endLine puts an LF after each line, and the last one goes so that the text is joined
            // by LF like the hashed one. On an empty file there is nothing to chop.
            recorded_.chop(1);
            out.recorded = std::move(recorded_);
        } else {
            out.recordedSha256 = hash_.result();
        }
    }

private:
    bool inSlice(qint64 number) const { return number >= offset_ && (!limit_ || number < qint64(offset_) + *limit_); }

    // Adds a stretch of the current line to the slice, the recorded text and the hash, opening the
    // line first if needed. A line split over several pieces arrives in several calls but gets its
    // number once.
    void append(QStringView text)
    {
        if (text.isEmpty() && lineOpen_)
            return;
        if (!lineOpen_) {
            lineOpen_ = true;
            // The LF goes in front of each line but the first, so the hash covers the lines joined
            // by LF with none at the end, whichever newline style the file uses.
            if (total_ > 0)
                addTextToSha256(hash_, u"\n");
            // Decided once as the line opens. total_ counts finished lines, so the one opening now
            // has the number total_ + 1.
            keeping_ = inSlice(total_ + 1);
            if (keeping_) {
                // The newline between two returned lines counts toward the estimate. The line
                // number and tab added for display do not.
                if (returned_ > 0)
                    ++chars_;
                ++returned_;
                if (chars_ <= keptChars_)
                    content_ += QString::number(total_ + 1) + u'\t';
            }
        }
        if (keeping_) {
            // Counted even when the text is no longer kept, so the refusal can name the real
            // estimate of the whole slice.
            chars_ += text.size();
            if (chars_ <= keptChars_)
                content_ += text;
        }
        if (recordWhole_)
            recorded_ += text;
        addTextToSha256(hash_, text);
    }

    // Closes the open line in each buffer and counts it. The hash gets nothing here, as its
    // separator comes with the next line.
    void endLine()
    {
        if (!lineOpen_)
            append(QStringView());
        if (keeping_ && chars_ <= keptChars_)
            content_ += u'\n';
        if (recordWhole_)
            recorded_ += u'\n';
        ++total_;
        lineOpen_ = false;
        keeping_ = false;
    }

    const int offset_;
    const std::optional<int> limit_;
    const qint64 divisor_;
    const qint64 keptChars_;
    bool recordWhole_;
    const std::atomic<bool>* stop_;
    // Finished lines, whether inside the slice or not.
    qsizetype total_ = 0;
    // Characters of the slice alone, the basis of the token estimate; seen_ below counts all the
    // decoded text, newlines included.
    qint64 chars_ = 0;
    qint64 seen_ = 0;
    bool cut_ = false;
    qsizetype returned_ = 0;
    // Survives from one piece to the next, so a CR ending one piece and an LF starting the next
    // make one line end.
    bool afterCr_ = false;
    bool lineOpen_ = false;
    bool keeping_ = false;
    QString content_;
    QString recorded_;
    QCryptographicHash hash_{QCryptographicHash::Sha256};
};

// Streams the file: however large it is, only the asked lines (and, for a file of at most
// kMaxRecordedBytes, its whole text) are held.
TextLines readTextLines(const QString& path, int offset, std::optional<int> limit, qint64 divisor,
                        std::shared_ptr<const std::atomic<bool>> stop)
{
    TextLines out;
    QFile file;
    out.read = openTextFile(path, file, kSniffBytes);
    if (out.read.status != TextFileRead::Status::ok)
        return out;
    // An offset alone does not lift the cap, since a slice without a limit may run to the end of
    // the file.
    if (!limit && out.read.size > kMaxTextBytes) {
        out.read.status = TextFileRead::Status::tooLarge;
        return out;
    }
    // The slicer gets a bare pointer to the flag; the stop parameter keeps the flag alive until
    // this function returns.
    LineSlicer slicer(offset, limit, divisor, out.read.size <= kMaxRecordedBytes, stop.get());
    // Without a limit the byte cap is applied again while streaming, for files whose reported size
    // was too small.
    const StreamedDecode decode
        = decodeFileTextStreamed(file, slicer, limit ? std::numeric_limits<qint64>::max() : kMaxTextBytes);
    switch (decode.status) {
    case StreamedDecode::Status::decoded:
        break;
    // Status stays ok with decoded false, which readText reports as text in no supported encoding.
    case StreamedDecode::Status::undecodable:
        return out;
    case StreamedDecode::Status::tooLarge:
        out.read.status = TextFileRead::Status::tooLarge;
        out.read.size = decode.bytesRead;
        return out;
    // A cut still has its asked lines in full and goes on to finish. Otherwise the abort flag
    // ended the decode, and the partial lines are thrown away.
    case StreamedDecode::Status::stopped:
        if (slicer.cut())
            break;
        out.read.status = TextFileRead::Status::stopped;
        return out;
    case StreamedDecode::Status::unreadable:
        out.read.status = TextFileRead::Status::unreadable;
        out.read.error = decode.error;
        out.read.errorCode = decode.errorCode;
        return out;
    }
    out.decoded = true;
    slicer.finish(out);
    return out;
}

// On a worker: a folder of a million names is not listed whole for a hint.
constexpr int kMaxSimilarNameEntries = 10000;

std::optional<QString> similarName(const QString& missing)
{
    try {
        const QFileInfo info(missing);
        const QDir dir = info.absoluteDir();
        if (!dir.exists())
            return std::nullopt;
        // A dot in first place does not start an extension, so ".profile" is compared whole, while
        // "a.tar.gz" becomes "a.tar".
        const QString wanted = info.fileName().lastIndexOf(u'.') > 0 ? info.fileName().left(info.fileName().lastIndexOf(u'.'))
                                                                    : info.fileName();
        QDirIterator entries(dir.absolutePath(), QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
        for (int seen = 0; seen < kMaxSimilarNameEntries && entries.hasNext(); ++seen) {
            entries.next();
            const QString name = entries.fileName();
            const qsizetype dot = name.lastIndexOf(u'.');
            const QString base = dot > 0 ? name.left(dot) : name;
            if (base == wanted && entries.filePath() != info.absoluteFilePath())
                return name;
        }
    } catch (...) {
    }
    // Also reached when the search threw. The name is a mere hint in an error message, so a
    // failure here must not replace that error.
    return std::nullopt;
}

// Rounds to the nearest whole number with halves away from zero: 10 / 4 gives 3 and 9 / 4 gives 2.
qint64 roundedDiv(qint64 n, qint64 d)
{
    return std::llround(double(n) / double(d));
}

// Notebook text may be one string or a list of them. The parts are joined with nothing between, as
// the notebook format keeps the newline inside each part. Items that are not strings are skipped,
// and another kind of value is shown as JSON.
QString sourceText(const Json& v)
{
    if (v.is_string())
        return v.get<QString>();
    if (v.is_array()) {
        QString out;
        for (const Json& item : v)
            if (item.is_string())
                out += item.get<QString>();
        return out;
    }
    if (v.is_null())
        return QStringLiteral("null");
    return toJsonText(v);
}

// Turns one cell output into text. For results and display data just the text/plain form is used,
// so an output that has nothing but an image gives an empty string, which readNotebook leaves out.
QString flattenOutput(const Json& output)
{
    if (!output.is_object())
        return {};
    const QString type = jsonString(output, "output_type");
    if (type == u"stream")
        return output.contains("text") ? sourceText(output["text"]) : QString();
    if (type == u"execute_result" || type == u"display_data") {
        const auto data = output.find("data");
        if (data != output.end() && data->is_object() && data->contains("text/plain"))
            return sourceText((*data)["text/plain"]);
        return {};
    }
    // The traceback is preferred when it is a list. Without one the error is put together from its
    // name and value.
    if (type == u"error") {
        const auto tb = output.find("traceback");
        if (tb != output.end() && tb->is_array()) {
            QStringList parts;
            for (const Json& line : *tb)
                if (line.is_string())
                    parts << line.get<QString>();
            return parts.join(u'\n');
        }
        return jsonString(output, "ename") + QStringLiteral(": ") + jsonString(output, "evalue");
    }
    return {};
}

// Four characters for each started group of three bytes, padding included: 100 bytes give 4 * 34 =
// 136.
qint64 base64Length(qint64 bytes) { return 4 * ((bytes + 2) / 3); }

} // namespace

// The state and the user id are kept as callbacks and asked for at the time of use, so the tool
// does not hold on to the values of the moment it was made.
FileReadTool::FileReadTool(ReadStateProvider readState, UserIdProvider userId, Options options)
    : readState_(std::move(readState)), userId_(std::move(userId)), options_(std::move(options))
{
}

QString FileReadTool::description() const
{
    return QStringLiteral(
        "Reads a file from the local filesystem. You can access any file directly by using this tool.\n"
        "Assume this tool is able to read all files on the machine. If the User provides a path to a file assume "
        "that path is valid. It is okay to read a file that does not exist; an error will be returned.\n\n"
        "Usage:\n"
        "- The file_path parameter must be an absolute path, not a relative path\n"
        "- By default, it reads up to 2000 lines starting from the beginning of the file\n"
        "- You can optionally specify a line offset and limit (especially handy for long files), but it's "
        "recommended to read the whole file by not providing these parameters\n"
        "- Results are returned using cat -n format, with line numbers starting at 1\n"
        "- This tool allows reading images (PNG, JPG, GIF, WEBP). The image is shown to you as a follow-up "
        "message.\n"
        "- This tool can read PDF files (.pdf). For PDFs with more than 10 pages you must provide the pages "
        "parameter (for example \"1-5\"); at most 20 pages per request.\n"
        "- This tool can read Jupyter notebooks (.ipynb files) and returns all cells with their outputs.\n"
        "- This tool can only read files, not directories. To list a directory, use ls via the Bash tool.\n"
        "- Screenshots and files in temporary paths always work with this tool.\n"
        "- If you read a file that exists but has empty contents you will receive a system reminder warning in "
        "place of file contents.");
}

// The bounds of offset, limit and pages stand here at most as prose. readText and readPdf enforce
// them and answer a bad value with ToolArgumentError.
Json FileReadTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties",
                 Json{{"file_path", Json{{"type", "string"}, {"description", "The absolute path to the file to read"}}},
                      {"offset", Json{{"type", "integer"},
                                      {"description", "The line number to start reading from (1-based). Only provide "
                                                      "if the file is too large to read at once"}}},
                      {"limit", Json{{"type", "integer"},
                                     {"description", "The number of lines to read. Only provide if the file is too "
                                                     "large to read at once."}}},
                      {"pages", Json{{"type", "string"},
                                     {"description", "Page range for PDF files (e.g., \"1-5\", \"3\", \"10-20\"). "
                                                     "Only applicable to PDF files. Maximum 20 pages per request."}}}}},
                {"required", Json::array({"file_path"})},
                {"additionalProperties", false}};
}

std::optional<QString> FileReadTool::searchHint() const { return QStringLiteral("read files, images, PDFs, notebooks"); }

std::optional<QString> FileReadTool::getToolUseSummary(const Json& input) const { return jsonOptString(input, "file_path"); }

std::optional<QString> FileReadTool::getActivityDescription(const Json& input) const
{
    const auto s = getToolUseSummary(input);
    return s ? QStringLiteral("Reading ") + *s : QStringLiteral("Reading file");
}

std::optional<QString> FileReadTool::getPath(const Json& input) const
{
    return resolver()->resolveSync(jsonOptString(input, "file_path"));
}

std::optional<QString> FileReadTool::toAutoClassifierInput(const Json& input) const
{
    return jsonString(input, "file_path");
}

// An empty string, as opposed to the path, is returned for a missing file_path and for the output
// files of background tasks. Verbose mode shows the path as given, otherwise it is shortened for
// display.
std::optional<QString> FileReadTool::renderToolUseMessage(const Json& input, bool verbose) const
{
    const QString path = jsonString(input, "file_path");
    if (path.isEmpty())
        return QString();
    // A background task's output file is the task's business, not a read to show.
    try {
        const QString prefix = FileToolsSandbox::tasksPath(userId_()) + pathSeparator(hostPathStyle());
        if (path.startsWith(prefix) && path.endsWith(QStringLiteral(".out"))) {
            // "<task id>", or "<conversation id>/<task id>" in a conversation's own folder.
            static const QRegularExpression id(QStringLiteral("^([A-Za-z0-9_-]{1,128}[/\\\\])?[a-zA-Z0-9_-]{1,20}$"));
            // Cuts off the prefix and the four characters of ".out": what follows the tasks folder
            // in "ab12.out" becomes "ab12". The pattern then admits at most one folder level, so
            // deeper files are shown as ordinary reads.
            const QString middle = path.mid(prefix.size(), path.size() - prefix.size() - 4);
            if (id.match(middle).hasMatch())
                return QString();
        }
    } catch (...) {
    }
    // Also reached when the tasks folder could not be worked out: the path is then simply
    // displayed.
    if (verbose)
        return path;
    return FsPaths::getDisplayPath(path, resolver()->displaySearchDirs());
}

// Accepts the result either bare or wrapped in "data". 20 returned lines of 100 count as
// truncated. Results without both counts, such as images, PDFs and the unchanged notice, do not.
bool FileReadTool::isResultTruncated(const Json& resultMap) const
{
    const Json* m = &resultMap;
    if (resultMap.is_object() && resultMap.contains("data") && resultMap["data"].is_object())
        m = &resultMap["data"];
    if (!m->is_object())
        return false;
    const auto returned = m->find("lines_returned");
    const auto total = m->find("total_lines");
    return returned != m->end() && total != m->end() && returned->is_number_integer() && total->is_number_integer()
           && returned->get<qint64>() < total->get<qint64>();
}

std::optional<QString> FileReadTool::formatToolResult(const Json& data) const
{
    // Even a blank line comes with its number and a tab, so for a text read empty content means
    // that no line was returned, and a reminder takes its place.
    const QString content = jsonString(data, "content");
    if (!content.isEmpty())
        return content;
    const auto total = data.find("total_lines");
    if (total == data.end() || !total->is_number_integer() || total->get<qint64>() == 0)
        return QStringLiteral("<system-reminder>Warning: the file exists but the contents are empty.</system-reminder>");
    const auto start = data.find("start_line");
    // Here the file has lines but the offset lies behind them, which readText reports through
    // start_line and total_lines.
    const qint64 startLine = start != data.end() && start->is_number_integer() ? start->get<qint64>() : 1;
    return QStringLiteral("<system-reminder>Warning: the file exists but is shorter than the provided offset (%1). "
                          "The file has %2 lines.</system-reminder>")
        .arg(startLine)
        .arg(total->get<qint64>());
}

// Without a resolver in the options a fresh one is built for the current user on each call. The
// caller must hold the returned pointer while it uses the resolver.
std::shared_ptr<const ToolPathResolver> FileReadTool::resolver() const
{
    if (options_.resolver)
        return options_.resolver;
    return std::make_shared<ToolPathResolver>(userId_(), std::nullopt, false);
}

// Notes what the model has now seen of a file. Call it after the size and token checks, so that a
// refused read does not count as one that was seen.
void FileReadTool::record(const QString& absolute, const QString& content, std::optional<int> offset,
                          std::optional<int> limit, const QByteArray& contentSha256) const
{
    // The current time stands in when the file's own time cannot be had, for instance because it
    // was deleted meanwhile.
    const qint64 mtime = fileMtimeMs(absolute).value_or(QDateTime::currentMSecsSinceEpoch());
    readState_()->set(absolute, content, false, mtime, offset, limit, contentSha256);
}

Task<ToolOutcome> FileReadTool::execute(Json input)
{
    const QString filePath = jsonString(input, "file_path");
    if (filePath.isEmpty())
        throw ToolArgumentError(QStringLiteral("file_path is required"));
    // Held in a local so the resolver lives until the coroutine ends.
    const auto res = resolver();
    ReadPathResolution r;
    try {
        r = res->resolveRead(filePath);
    } catch (const SandboxViolation& v) {
        throw ToolArgumentError(v.message());
    }
    if (r.isBase)
        throw ToolArgumentError(QStringLiteral("path must point to a file, not the root directory"));
    // Judged, and a missing file's folder searched for a near name, off the loop.
    using Judged = std::pair<PathKind, std::optional<QString>>;
    // Captures a copy of the path, because the work runs on another thread and must not reach into
    // the coroutine's variables.
    std::function<Judged()> judging = [path = r.absolutePath] {
        const PathKind kind = pathKind(path);
        return Judged{kind, kind == PathKind::missing || kind == PathKind::folder ? similarName(path) : std::nullopt};
    };
    const Judged judged = co_await onWorker(std::move(judging));
    const PathKind kind = judged.first;
    const std::optional<QString>& suggestion = judged.second;
    // Must come before the extension is looked at: a device can carry an ordinary name through a
    // link, and reading one may not end.
    if (kind == PathKind::other)
        throw ToolArgumentError(QString::fromUtf8("reading ") + r.absolutePath
                                + QString::fromUtf8(" is disabled \u2014 it never returns (/dev/zero, /dev/tty, "
                                                    "/proc/self/fd/0 and friends)."));
    if (kind != PathKind::regular) {
        QString message = QStringLiteral("file does not exist: ") + r.displayPath;
        if (suggestion)
            message += QStringLiteral(". Did you mean ") + *suggestion + u'?';
        throw ToolArgumentError(message);
    }
    // Runs after the path has proved to be an existing regular file, so a mistyped path activates
    // nothing, but before the content is read or refused.
    if (options_.conditionalSkillActivator)
        options_.conditionalSkillActivator(r.absolutePath, r.base);
    const QString ext = lowerExtension(r.absolutePath);
    const bool image = imageExtensions().contains(ext);
    // Images and PDFs are let through because they have readers of their own. A binary file with a
    // harmless extension passes here and is caught later by the NUL test in readTextLines.
    if (FileToolsSandbox::hasBinaryExtension(r.absolutePath) && !image && ext != u".pdf")
        throw ToolArgumentError(QStringLiteral("This tool cannot read binary files. The file appears to be a binary ")
                                + ext + QStringLiteral(" file. Please use appropriate tools for binary file analysis."));
    if (image)
        co_return co_await readImage(r.absolutePath, r.displayPath);
    if (ext == u".ipynb")
        co_return co_await readNotebook(r.absolutePath, r.displayPath);
    if (ext == u".pdf")
        co_return co_await readPdf(std::move(input), r.absolutePath, r.displayPath);
    co_return co_await readText(std::move(input), r.absolutePath, r.displayPath);
}

// Arguments are taken by value so the coroutine's frame owns them while it is suspended; a
// reference could outlive what it points to.
Task<ToolOutcome> FileReadTool::readText(Json input, QString absolute, QString display)
{
    const std::optional<int> givenOffset = toolInputInt(input, "offset", INT_MIN);
    // A missing offset becomes 1 here and is recorded as 1, so a read without an offset and one
    // with offset 1 are the same read to the unchanged check below.
    const int offset = givenOffset.value_or(1);
    if (offset < 1)
        throw ToolArgumentError(QStringLiteral("offset must be >= 1"));
    const std::optional<int> limit = toolInputInt(input, "limit", INT_MIN);
    if (limit && *limit < 1)
        throw ToolArgumentError(QStringLiteral("limit must be >= 1"));

    // With a range every line of the file is still counted: the file streams through a worker,
    // which holds only the asked lines, and stops when the call is cancelled.
    const QString ext = lowerExtension(absolute);
    // JSON is dense in short tokens, so it is counted at 2 characters a token and other text at 4.
    // A slice of 60000 characters comes to 30000 tokens and is refused in a .json file, but to
    // 15000 in a .txt file, which passes.
    const qint64 divisor = (ext == u".json" || ext == u".jsonl" || ext == u".jsonc") ? 2 : 4;
    // Shared by the listener and the worker, each holding its own reference, so the flag outlives
    // whichever of them ends first.
    const auto stop = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<AbortSignal> signal = currentToolAbortSignal();
    const AbortListenerId listening = signal ? signal->addAbortListener([stop] { stop->store(true); }) : 0;
    std::function<TextLines()> reading = [absolute, offset, limit, divisor, stop] {
        return readTextLines(absolute, offset, limit, divisor, stop);
    };
    TextLines lines = co_await onWorker(std::move(reading));
    if (signal)
        signal->removeAbortListener(listening);
    const TextFileRead& read = lines.read;
    switch (read.status) {
    case TextFileRead::Status::ok:
        break;
    case TextFileRead::Status::notRegular:
        throw ToolArgumentError(QString::fromUtf8("reading ") + absolute
                                + QString::fromUtf8(" is disabled \u2014 it never returns (/dev/zero, /dev/tty, "
                                                    "/proc/self/fd/0 and friends)."));
    case TextFileRead::Status::binary:
        throw ToolArgumentError(QStringLiteral("file appears to be binary"));
    case TextFileRead::Status::tooLarge:
        // Checked before the whole file is loaded, so an oversized file never fills memory.
        throw ToolArgumentError(QStringLiteral("File content (") + formatFileSize(read.size)
                                + QStringLiteral(") exceeds maximum allowed size (")
                                + formatFileSize(kMaxTextBytes)
                                + QStringLiteral("). Use offset and limit parameters to read specific portions of the "
                                                 "file, or search for specific content instead of reading the whole "
                                                 "file."));
    // A cancel is raised as its own type, so it is not mistaken for a failed read.
    case TextFileRead::Status::stopped:
        throw CancelledError();
    // An I/O failure is a runtime error with a translated message, while the refusals above are
    // argument errors the model can answer by changing its call.
    case TextFileRead::Status::unreadable:
        throw std::runtime_error(readFailureText(display, read).toStdString());
    }
    if (!lines.decoded)
        throw ToolArgumentError(QStringLiteral("file is not valid UTF-8 or GBK text"));
    const qsizetype total = lines.total;

    // With 10 lines, offset 10 still returns the last one and offset 11 ends up here. An empty
    // file does so with offset 1. A count that was cut short cannot, because the cut waits until
    // the asked lines have been passed.
    if (offset - 1 >= total) {
        record(absolute, QString(), offset, limit);
        Json out = Json::object();
        out["path"] = display;
        out["total_lines"] = total;
        out["start_line"] = offset;
        out["content"] = "";
        out["warning"] = total >= 1 ? QStringLiteral("offset (%1) is beyond file end (%2 lines)").arg(offset).arg(total)
                                    : QStringLiteral("file exists but is empty");
        co_return ToolOutcome::fromData(std::move(out));
    }
    // Has to come before the content is used or recorded: above the limit LineSlicer hands over no
    // content at all.
    if (lines.estimate > kMaxTokens)
        throw ToolArgumentError(QStringLiteral("File content (%1 tokens) exceeds maximum allowed tokens (%2). Use "
                                               "offset and limit parameters to read specific portions of the file, or "
                                               "search for specific content instead of reading the whole file.")
                                    .arg(lines.estimate)
                                    .arg(kMaxTokens));
    // No text and no hash are kept, since what was counted does not cover the whole file and could
    // not prove later that it is unchanged.
    if (!lines.countedAll) {
        // Edit and Write read such a file whole again before they change it.
        readState_()->set(absolute, QString(), true, fileMtimeMs(absolute).value_or(QDateTime::currentMSecsSinceEpoch()), offset, limit);
    } else {
        // Unchanged in its time and its text: a copy that kept the time (cp -p, rsync -t, an
        // unpacked archive) still changed it.
        if (const auto entry = readState_()->get(absolute); entry && entry->offset == std::optional<int>(offset)
            && entry->limit == limit && fileMtimeMs(absolute) == std::optional<qint64>(entry->timestamp)
            && entry->content == lines.recorded && entry->contentSha256 == lines.recordedSha256) {
            // Shortens the answer and not the work: the file has been read again by now to compare
            // it. Offset and limit must match too, because another slice was not shown before. The
            // existing entry already says the same, so it is not written anew.
            Json out = Json::object();
            out["path"] = display;
            out["kind"] = "file_unchanged";
            out["deduplicated"] = true;
            out["content"] = "File unchanged since last read. The content from the earlier Read tool_result in this "
                             "conversation is still current \u2014 refer to that instead of re-reading.";
            co_return ToolOutcome::fromData(std::move(out));
        }
        record(absolute, lines.recorded, offset, limit, lines.recordedSha256);
    }
    Json out = Json::object();
    out["path"] = display;
    out["total_lines"] = total;
    out["start_line"] = offset;
    out["lines_returned"] = lines.returned;
    out["content"] = lines.content;
    // total_lines is then a lower bound, and the warning says so.
    if (!lines.countedAll)
        out["warning"] = QStringLiteral("the file goes on past the first %1 lines; they were not counted further").arg(total);
    co_return ToolOutcome::fromData(std::move(out));
}

Task<ToolOutcome> FileReadTool::readPdf(Json input, QString absolute, QString display)
{
    // Refuses an oversized file before the extractor opens it.
    const qint64 size = QFileInfo(absolute).size();
    if (size > kMaxPdfBytes)
        throw ToolArgumentError(QStringLiteral("PDF too large (%1 bytes; cap 20MiB)").arg(size));
    const auto pagesArg = jsonOptString(input, "pages");
    // The page count and the range are checked before any page is read.
    const auto choose = [pagesArg](qint64 n) -> std::pair<qint64, qint64> {
        // Given the page count, returns the first and last page to read, both starting at 1 and
        // inclusive. A PDF without pages yields {1, 0}, an empty range that the code below copes
        // with.
        if (!pagesArg) {
            if (n > kPdfPagesWithoutRange)
                throw ToolArgumentError(QStringLiteral("This PDF has %1 pages, which is too many to read at once. Use the "
                                                       "pages parameter to read specific page ranges (e.g., pages: "
                                                       "\"1-5\"). Maximum %2 pages per request.")
                                            .arg(n)
                                            .arg(kMaxPdfPagesPerRead));
            return {1, n};
        }
        const auto range = parsePDFPageRange(*pagesArg);
        if (!range)
            throw ToolArgumentError(QStringLiteral("Invalid pages format \"") + *pagesArg
                                    + QStringLiteral("\". Use format: \"1-5\", \"3\", \"10-20\""));
        // Counts both ends, so "1-20" is 20 pages and passes, while "3-30" is 28 and is refused,
        // even if the PDF ends sooner.
        const qint64 count = range->second - range->first + 1;
        if (count > kMaxPdfPagesPerRead)
            throw ToolArgumentError(QStringLiteral("Page range is too large. Maximum %1 pages per request (got %2 pages)")
                                        .arg(kMaxPdfPagesPerRead)
                                        .arg(count));
        // Also a precondition of the clamp below, which is undefined when its lower bound exceeds
        // its upper one.
        if (range->first > n)
            throw ToolArgumentError(QStringLiteral("pages start (%1) is beyond page count (%2)").arg(range->first).arg(n));
        // An end past the last page is shortened silently: "8-12" in a PDF of 10 pages reads 8 to
        // 10.
        return {range->first, std::clamp(range->second, range->first, n)};
    };
    // Stop, or a cancel of this call alone, ends the read between streams and pages.
    const auto stop = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<AbortSignal> callSignal = currentToolCallAbortSignal();
    // The signal of this one call takes precedence, and the wider one is used when there is none.
    const std::shared_ptr<AbortSignal> signal = callSignal ? callSignal : currentToolAbortSignal();
    const AbortListenerId listening = signal ? signal->addAbortListener([stop] { stop->store(true); }) : 0;
    PdfTextRead read;
    // The listener has to go on failure too, and the exception is passed on unchanged so that the
    // argument errors thrown by choose keep their type and message.
    try {
        read = co_await extractPdfTextPages(absolute, kMaxPdfBytes, choose, stop);
    } catch (...) {
        if (signal)
            signal->removeAbortListener(listening);
        throw;
    }
    if (signal)
        signal->removeAbortListener(listening);
    switch (read.refusal) {
    case PdfTextRefusal::tooLarge:
        throw ToolArgumentError(I(QStringLiteral("{path} was not read: its content is too large once decompressed"), {{"path", display}}));
    case PdfTextRefusal::pageTree:
        throw ToolArgumentError(I(QStringLiteral("{path} was not read: its page tree contains itself or lists too many pages"), {{"path", display}}));
    case PdfTextRefusal::tooLong:
        throw ToolArgumentError(I(QStringLiteral("{path} was not read: reading its text took too long"), {{"path", display}}));
    // Has no message of its own here: the check for absent pages just below answers it.
    case PdfTextRefusal::unreadable: break;
    }
    const std::optional<PdfPages>& pdf = read.pages;
    if (!pdf)
        throw ToolArgumentError(QStringLiteral("could not extract text from PDF (encrypted or corrupt?): ") + display);
    const qint64 n = pdf->pageCount;
    const qint64 first = pdf->first;
    const qint64 last = pdf->last;
    QString content;
    bool allBlank = true;
    // pages starts at the first page read, so with first = 8 page 8 is at index 0. The second
    // condition keeps the index inside the list if fewer texts came back than the range names.
    for (qint64 p = first; p <= last && p - first < pdf->pages.size(); ++p) {
        const QString& text = pdf->pages[p - first];
        content += QStringLiteral("--- Page %1 ---\n").arg(p) + text + u'\n';
        // Page headers are in content regardless, so blankness has to be judged by the page texts
        // themselves.
        if (!text.trimmed().isEmpty())
            allBlank = false;
    }
    if (allBlank)
        content += QString::fromUtf8("\n[No extractable text on the requested pages \u2014 this is likely a "
                                     "scanned/image-only PDF. Re-reading it with this tool will not help; use OCR or "
                                     "another extraction approach via Bash if the content is needed.]\n");
    // Measured on the finished text, with page headers and the notice included, as that is what
    // the model gets.
    const qint64 estimate = roundedDiv(content.size(), 4);
    if (estimate > kMaxTokens)
        throw ToolArgumentError(QStringLiteral("PDF text (%1 tokens) exceeds maximum allowed tokens (%2). Narrow the "
                                               "pages range to read a smaller slice.")
                                    .arg(estimate)
                                    .arg(kMaxTokens));
    // Records the extracted text, not the PDF's bytes, and no offset or limit, since pages are not
    // lines.
    record(absolute, content, std::nullopt, std::nullopt);
    Json out = Json::object();
    out["path"] = display;
    out["kind"] = "pdf";
    out["total_pages"] = n;
    out["pages_returned"] = n == 0 ? 0 : last - first + 1;
    out["content"] = content;
    co_return ToolOutcome::fromData(std::move(out));
}

Task<ToolOutcome> FileReadTool::readNotebook(QString absolute, QString display)
{
    const qint64 size = QFileInfo(absolute).size();
    if (size > kMaxTextBytes)
        throw ToolArgumentError(QStringLiteral("Notebook content (") + formatFileSize(size)
                                + QStringLiteral(") exceeds maximum allowed size (") + formatFileSize(kMaxTextBytes)
                                + QStringLiteral("). Use Bash with jq to read specific portions:\n  cat \"") + display
                                + QStringLiteral("\" | jq '.cells[:20]' # First 20 cells"));
    // The NUL test is skipped with 0, as strict decoding and the JSON parser judge the content
    // instead.
    std::function<TextFileRead()> reading = [absolute] { return readTextFile(absolute, kMaxTextBytes, 0); };
    const TextFileRead read = co_await onWorker(std::move(reading));
    if (read.status != TextFileRead::Status::ok)
        throw std::runtime_error(readFailureText(display, read).toStdString());
    // UTF-8 is the single encoding taken here, unlike plain text, which may also be GBK.
    const auto text = decodeUtf8Strict(read.bytes);
    if (!text)
        throw std::runtime_error(QString("file is not valid UTF-8 text: " + absolute).toStdString());
    const QString& raw = *text;
    Json doc;
    try {
        doc = parseJson(raw);
    } catch (const std::exception& e) {
        throw ToolArgumentError(QStringLiteral("notebook JSON parse failed: ") + QString::fromUtf8(e.what()));
    }
    if (!doc.is_object())
        throw ToolArgumentError(QStringLiteral("notebook root must be an object"));
    // A notebook without a cells array is treated as one with no cells and not as an error.
    const Json cells = doc.contains("cells") && doc["cells"].is_array() ? doc["cells"] : Json::array();
    QString content;
    int k = 0;
    for (const Json& cell : cells) {
        if (!cell.is_object())
            continue;
        // Counts just the entries that are objects, so the headings run 1, 2, 3 without gaps when
        // a malformed entry is skipped.
        ++k;
        // Goes through sourceText so that a cell_type of an unexpected kind is printed instead of
        // throwing.
        const QString type = cell.contains("cell_type") ? sourceText(cell["cell_type"]) : QStringLiteral("unknown");
        content += QStringLiteral("## Cell %1 (%2)\n").arg(k).arg(type);
        const QString source = cell.contains("source") ? sourceText(cell["source"]) : QString();
        if (!source.isEmpty())
            content += source + u'\n';
        const auto outputs = cell.find("outputs");
        // Outputs are read from code cells alone, and the heading is written when the list is not
        // empty, even if each output then flattens to nothing.
        if (type == u"code" && outputs != cell.end() && outputs->is_array() && !outputs->empty()) {
            content += QStringLiteral("### Outputs\n");
            for (const Json& o : *outputs) {
                const QString flat = flattenOutput(o);
                if (!flat.isEmpty())
                    content += flat + u'\n';
            }
        }
        content += u'\n';
    }
    const qint64 estimate = roundedDiv(content.size(), 4);
    if (estimate > kMaxTokens)
        throw ToolArgumentError(QStringLiteral("Notebook content (%1 tokens) exceeds maximum allowed tokens (%2). Use "
                                               "Bash with jq to read specific portions of the notebook.")
                                    .arg(estimate)
                                    .arg(kMaxTokens));
    // Keeps the notebook's raw JSON and not the rendered cells, so the record matches what is in
    // the file.
    record(absolute, raw, std::nullopt, std::nullopt);
    Json out = Json::object();
    out["path"] = display;
    out["kind"] = "notebook";
    out["cell_count"] = cells.size();
    out["content"] = content;
    co_return ToolOutcome::fromData(std::move(out));
}

Task<ToolOutcome> FileReadTool::readImage(QString absolute, QString display)
{
    // No NUL test, since image formats are full of NULs. Whether this is an image is left to the
    // decoders below.
    std::function<TextFileRead()> reading = [absolute] { return readTextFile(absolute, kMaxImageFileBytes, 0); };
    const TextFileRead read = co_await onWorker(std::move(reading));
    if (read.status == TextFileRead::Status::tooLarge)
        throw ToolArgumentError(QStringLiteral("Image file (") + formatFileSize(read.size) + QStringLiteral(") exceeds maximum allowed size (")
                                + formatFileSize(kMaxImageFileBytes) + QStringLiteral(")."));
    if (read.status != TextFileRead::Status::ok)
        throw std::runtime_error(readFailureText(display, read).toStdString());
    const QByteArray& bytes = read.bytes;
    if (bytes.isEmpty())
        throw ToolArgumentError(QStringLiteral("image file is empty: ") + display);

    ProcessedChatImage processed;
    bool compressed = false;
    try {
        processed = co_await compressForModel(bytes);
        // One token for each 8 base64 characters, rounded up. The largest image that passes is
        // 150000 bytes: 200000 characters, exactly 25000 tokens. One byte more gives 200004
        // characters and 25001 tokens, and the original is compressed anew for the budget.
        if ((base64Length(processed.bytes.size()) + 7) / 8 > kMaxTokens)
            processed = co_await compressForTokenBudget(bytes);
        compressed = true;
    } catch (...) {
        // A cancel must get out. Swallowed here, it would start the fallback for a call that
        // nobody waits for.
        if (isCancellation(std::current_exception()))
            throw;
    }
    // The last attempt stands outside the handler because C++ does not allow co_await inside a
    // catch block; the flag carries the failure out. It starts from the original bytes, not from a
    // half-finished result.
    if (!compressed) {
        try {
            processed = co_await compressUltraJpeg(bytes);
            compressed = true;
        } catch (...) {
            if (isCancellation(std::current_exception()))
                throw;
        }
    }
    // Bytes no decoder reads are no image, and the model is never sent them as one.
    if (!compressed)
        throw ToolArgumentError(QStringLiteral("cannot read ") + display + QStringLiteral(" as an image: its contents could not be decoded"));

    // Without a user there is no folder to store into, and the message then points to the original
    // file instead of the compressed copy.
    QString reference = QUrl::fromLocalFile(absolute).toString();
    const QString user = userId_();
    if (!user.isEmpty()) {
        const QString folder = QDir(chatImagesRoot(user)).filePath(QStringLiteral("_read_tool"));
        co_await FileToolsSandbox::ensureDir(folder);
        // Taken from the compressed result, not from the source name, as compression may have
        // changed the format. An unlisted type falls back to jpg.
        const QString extension = processed.mediaType == u"image/png"    ? QStringLiteral("png")
                                  : processed.mediaType == u"image/gif"  ? QStringLiteral("gif")
                                  : processed.mediaType == u"image/webp" ? QStringLiteral("webp")
                                                                         : QStringLiteral("jpg");
        // A new random name for each read, so reading the same image again does not overwrite the
        // copy an earlier message points to.
        const QString target = QDir(folder).filePath(newUuidV4() + u'.' + extension);
        std::function<QString()> writing = [target, image = processed.bytes] {
            QFile out(target);
            // flush is checked as well because QFile buffers its writes, and a full disk may show
            // up only then. An empty string stands for success.
            if (!openOwnerOnly(out, QIODevice::WriteOnly) || out.write(image) != image.size() || !out.flush())
                return out.errorString();
            return QString();
        };
        if (const QString error = co_await onWorker(std::move(writing)); !error.isEmpty())
            throw std::runtime_error(QString("cannot write " + target + ": " + error).toStdString());
        reference = QUrl::fromLocalFile(target).toString();
    }

    // A placeholder goes into the read state, as an image has no text to compare later.
    record(absolute, QStringLiteral("<image:") + display + u'>', std::nullopt, std::nullopt);
    ToolOutcome outcome;
    outcome.data = Json::object();
    outcome.data["path"] = display;
    outcome.data["kind"] = "image";
    // The size of the file as read, not of the compressed copy.
    outcome.data["bytes"] = bytes.size();
    outcome.data["content"] = QString(QStringLiteral("<image ") + display + QStringLiteral(" attached as a follow-up user message>"));
    // The size note goes in ahead of the image message, and it is left out when the dimensions are
    // unknown or there is nothing to tell.
    if (processed.dimensions) {
        if (const auto meta = createImageMetadataText(*processed.dimensions))
            outcome.extraMessages.append(ExtraMessage{*meta, true, std::nullopt, std::nullopt, false});
    }
    // The image itself travels in this message. The tool result holds just a sentence pointing to
    // it, so dropping the message would leave the model without the picture.
    outcome.extraMessages.append(ExtraMessage{QStringLiteral("<image:") + display + u'>', true,
                                              QList<ChatImageRef>{ChatImageRef{0, reference, std::nullopt}},
                                              std::nullopt, false});
    co_return outcome;
}

} // namespace tallisk
