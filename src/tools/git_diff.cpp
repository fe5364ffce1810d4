#include "tools/git_diff.h"

#include "utils/error.h"
#include "utils/shell/inspection_git.h"
#include "utils/structured_patch.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace tallisk {

namespace {

constexpr int kGitTimeoutMs = 3000;
constexpr qsizetype kPatchCap = 30000;
// Ends a last line that has no line break, so that it differs from the same line with one. UTF-8
// decoding never yields a lone surrogate, so no text line can hold it.
constexpr char16_t kNoFinalBreak = 0xDC00;

// Standard output of one git run; none on a start failure, a non-zero exit or the time limit. A
// diff only looks: it asks git for plumbing alone and compares the committed blob here, and a
// file named like a pattern ("*.txt", ":x") is that file.
Task<std::optional<QByteArray>> git(QString folder, QStringList args)
{
    InspectionGitOptions options;
    options.timeoutMs = kGitTimeoutMs;
    options.literalPathspecs = true;
    co_return co_await runInspectionGit(folder, QStringList(), args, std::move(options));
}

QString capPatch(const QString& patch)
{
    if (patch.size() <= kPatchCap)
        return patch;
    return patch.left(kPatchCap) + QStringLiteral("\n[patch truncated]");
}

std::optional<ToolUseDiff> syntheticDiff(const QString& relative, const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (bytes.contains('\0'))
        return std::nullopt;
    QStringList lines = QString::fromUtf8(bytes).split(u'\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    QString patch = QStringLiteral("@@ -0,0 +1,%1 @@\n").arg(lines.size());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i)
            patch += u'\n';
        patch += u'+' + lines[i];
    }
    return ToolUseDiff{relative, QStringLiteral("added"), int(lines.size()), 0, capPatch(patch)};
}

// The attributes that decide how git compares a file: "set", "unset", "unspecified" or a value.
struct CompareAttributes {
    QByteArray diff;
    QByteArray text;
    QByteArray eol;
    QByteArray crlf;
};

CompareAttributes parseAttributes(const QByteArray& output)
{
    // check-attr -z: path, attribute and value, each ended by a zero byte.
    CompareAttributes out;
    const QList<QByteArray> fields = output.split('\0');
    for (qsizetype i = 0; i + 2 < fields.size(); i += 3) {
        const QByteArray& name = fields[i + 1];
        const QByteArray& value = fields[i + 2];
        if (name == "diff")
            out.diff = value;
        else if (name == "text")
            out.text = value;
        else if (name == "eol")
            out.eol = value;
        else if (name == "crlf")
            out.crlf = value;
    }
    return out;
}

enum class LineEnds { undecided, kept, converted, automatic };

LineEnds lineEndsOf(const QByteArray& value)
{
    if (value == "set" || value == "input")
        return LineEnds::converted;
    if (value == "unset")
        return LineEnds::kept;
    if (value == "auto")
        return LineEnds::automatic;
    return LineEnds::undecided;
}

bool gitTrue(const QByteArray& value)
{
    const QByteArray v = value.trimmed().toLower();
    return v == "true" || v == "yes" || v == "on" || (!v.isEmpty() && v.toLongLong() != 0);
}

bool hasLoneCarriageReturn(const QByteArray& bytes)
{
    for (qsizetype i = bytes.indexOf('\r'); i >= 0; i = bytes.indexOf('\r', i + 1)) {
        if (i + 1 >= bytes.size() || bytes[i + 1] != '\n')
            return true;
    }
    return false;
}

// Git compares the working file as it would commit it: where line-end conversion is set up (the
// text, crlf and eol attributes, else core.autocrlf), CRLF becomes LF first. The automatic kind
// leaves a file alone that looks binary or was committed with CRLF.
Task<bool> convertsLineEnds(QString root, CompareAttributes attributes, QByteArray committed, QByteArray working)
{
    LineEnds mode = lineEndsOf(attributes.text);
    if (mode == LineEnds::undecided)
        mode = lineEndsOf(attributes.crlf);
    if ((attributes.eol == "lf" || attributes.eol == "crlf") && mode != LineEnds::kept && mode != LineEnds::automatic)
        mode = LineEnds::converted;
    if (mode == LineEnds::undecided) {
        const QStringList args{QStringLiteral("config"), QStringLiteral("--get"), QStringLiteral("core.autocrlf")};
        const auto autocrlf = co_await git(root, args);
        const bool on = autocrlf && (autocrlf->trimmed().toLower() == "input" || gitTrue(*autocrlf));
        mode = on ? LineEnds::automatic : LineEnds::kept;
    }
    if (mode == LineEnds::automatic)
        co_return !hasLoneCarriageReturn(working) && !committed.contains("\r\n");
    co_return mode == LineEnds::converted;
}

QStringList linesOf(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return {};
    QStringList lines = QString::fromUtf8(bytes).split(u'\n');
    if (lines.last().isEmpty())
        lines.removeLast();
    else
        lines.last() += QChar(kNoFinalBreak);
    return lines;
}

// Git's default hunk heading: a line that starts like an identifier, cut to 80 bytes, trailing
// white space removed.
std::optional<QString> headingAt(const QStringList& oldLines, int index)
{
    QString line = oldLines[index];
    if (line.endsWith(QChar(kNoFinalBreak)))
        line.chop(1);
    const char16_t first = line.isEmpty() ? 0 : line.front().unicode();
    const bool letter = (first >= u'a' && first <= u'z') || (first >= u'A' && first <= u'Z');
    if (!letter && first != u'_' && first != u'$')
        return std::nullopt;
    QByteArray bytes = line.toUtf8().left(80);
    while (!bytes.isEmpty() && QByteArrayLiteral(" \t\n\r").contains(bytes.back()))
        bytes.chop(1);
    return QString::fromUtf8(bytes);
}

QString rangeText(int start, int count)
{
    return count == 1 ? QString::number(start) : QStringLiteral("%1,%2").arg(start).arg(count);
}

std::optional<ToolUseDiff> lineDiff(const QString& relative, const QByteArray& committed, const QByteArray& working)
{
    const QStringList oldLines = linesOf(committed);
    const QStringList newLines = linesOf(working);
    if (oldLines == newLines)
        return std::nullopt;
    QList<StructuredPatchHunk> hunks;
    if (oldLines.isEmpty() || newLines.isEmpty()) {
        StructuredPatchHunk whole;
        for (const QString& line : oldLines)
            whole.lines << u'-' + line;
        for (const QString& line : newLines)
            whole.lines << u'+' + line;
        whole.oldLines = int(oldLines.size());
        whole.newLines = int(newLines.size());
        whole.oldStart = whole.oldLines ? 1 : 0;
        whole.newStart = whole.newLines ? 1 : 0;
        hunks << whole;
    } else {
        // Neither side is empty, so the joined texts split back into exactly these lines.
        hunks = buildStructuredPatch(oldLines.join(u'\n'), newLines.join(u'\n'));
    }

    QStringList out;
    int additions = 0;
    int deletions = 0;
    QString heading;
    int searchedTo = -1;
    for (const StructuredPatchHunk& hunk : hunks) {
        // The nearest heading above the hunk; lines searched for an earlier hunk are not searched
        // again, its heading stands until a nearer one turns up.
        const int first = hunk.oldStart - 1;
        for (int i = first - 1; i > searchedTo; --i) {
            if (const auto found = headingAt(oldLines, i)) {
                heading = *found;
                break;
            }
        }
        searchedTo = std::max(searchedTo, first - 1);
        QString header = QStringLiteral("@@ -") + rangeText(hunk.oldStart, hunk.oldLines) + QStringLiteral(" +")
                         + rangeText(hunk.newStart, hunk.newLines) + QStringLiteral(" @@");
        if (!heading.isEmpty())
            header += u' ' + heading;
        out << header;
        for (QString line : hunk.lines) {
            if (line.startsWith(u'+'))
                ++additions;
            else if (line.startsWith(u'-'))
                ++deletions;
            if (line.endsWith(QChar(kNoFinalBreak))) {
                line.chop(1);
                line += QStringLiteral("\n\\ No newline at end of file");
            }
            out << line;
        }
    }
    QString patch = out.join(u'\n');
    while (!patch.isEmpty() && patch.back().isSpace())
        patch.chop(1);
    return ToolUseDiff{relative, QStringLiteral("modified"), additions, deletions, capPatch(patch)};
}

Task<std::optional<ToolUseDiff>> fetch(QString path)
{
    const QString folder = QFileInfo(path).absolutePath();
    const QStringList topArgs{QStringLiteral("rev-parse"), QStringLiteral("--show-toplevel")};
    const auto top = co_await git(folder, topArgs);
    if (!top)
        co_return std::nullopt;
    const QString root = QString::fromUtf8(*top).trimmed();
    if (root.isEmpty())
        co_return std::nullopt;
    // git names the top folder with links resolved; so must the file.
    const QString real = QFileInfo(path).canonicalFilePath();
    const QString relative = QDir::fromNativeSeparators(QDir(root).relativeFilePath(real.isEmpty() ? path : real));
    const QStringList lsArgs{QStringLiteral("ls-files"), QStringLiteral("--error-unmatch"), QStringLiteral("--"),
                             relative};
    if (!co_await git(root, lsArgs))
        co_return syntheticDiff(relative, path);

    const QStringList attrArgs{QStringLiteral("check-attr"), QStringLiteral("-z"),   QStringLiteral("diff"),
                               QStringLiteral("text"),       QStringLiteral("eol"),  QStringLiteral("crlf"),
                               QStringLiteral("--"),         relative};
    const auto attrOutput = co_await git(root, attrArgs);
    if (!attrOutput)
        co_return std::nullopt;
    const CompareAttributes attributes = parseAttributes(*attrOutput);
    if (attributes.diff == "unset") // marked binary
        co_return std::nullopt;

    // No commit yet gives no diff; a path that HEAD lacks (only in the index) is all new.
    const QStringList treeArgs{QStringLiteral("ls-tree"), QStringLiteral("-z"), QStringLiteral("HEAD"),
                               QStringLiteral("--"), relative};
    const auto entry = co_await git(root, treeArgs);
    if (!entry)
        co_return std::nullopt;
    QByteArray committed;
    if (!entry->isEmpty()) {
        // "<mode> <type> <object>\t<path>"
        const QList<QByteArray> head = entry->left(entry->indexOf('\t')).split(' ');
        if (head.size() != 3 || head[1] != "blob")
            co_return std::nullopt;
        const QStringList blobArgs{QStringLiteral("cat-file"), QStringLiteral("blob"), QString::fromLatin1(head[2])};
        const auto blob = co_await git(root, blobArgs);
        if (!blob)
            co_return std::nullopt;
        committed = *blob;
    }

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        co_return std::nullopt;
    QByteArray working = file.readAll();
    file.close();
    if (committed.contains('\0') || working.contains('\0'))
        co_return std::nullopt;
    if (working.contains("\r\n")) {
        const bool convert = co_await convertsLineEnds(root, attributes, committed, working);
        if (convert)
            working.replace("\r\n", "\n");
    }
    co_return lineDiff(relative, committed, working);
}

} // namespace

Task<std::optional<ToolUseDiff>> fetchSingleFileGitDiff(QString absolutePath)
{
    try {
        co_return co_await fetch(std::move(absolutePath));
    } catch (...) {
        if (isCancellation(std::current_exception()))
            throw;
        co_return std::nullopt;
    }
}

} // namespace tallisk
