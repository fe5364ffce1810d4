/*
 * Builds the chat cards for reading, editing, writing and sending files. Results are unwrapped by
 * fileResultData and become a plain summary, a diff against the old text, or a listing of newly
 * written text. Error cards are kept short and are left out in verbose mode. A rejected write is
 * the involved case: its card is returned at once and carries a task, loadRejectionDiff, that
 * reads the current file on a worker and works out what would have changed.
 */
#include "app/state/tool_cards/file_tool_cards.h"

#include "tools/file_edit_diff.h"
#include "tools/file_text.h"
#include "tools/tool_path_resolver.h"
#include "utils/async/on_worker.h"
#include "utils/error.h"
#include "utils/async/shared_task.h"
#include "utils/files/fs_paths.h"
#include "utils/files/regular_file.h"
#include "utils/i18n/i18n_count.h"
#include "utils/structured_patch.h"
#include "utils/tool_results/tool_result_storage.h"


namespace tallisk {

namespace {

constexpr int kHeightHint = 600;
// Counted in UTF-16 units of the decoded text, not in bytes of the file.
constexpr qsizetype kMaxRejectionDiffChars = 10485760;

// Results arrive as the registry's {"ok", "data"} map or as the data map itself.
const Json& fileResultData(const Json& resultMap)
{
    // The returned reference points into the argument, so the map must outlive it. A map without
    // an object under "data" is taken to be the data itself.
    const auto it = resultMap.find("data");
    return it != resultMap.end() && it->is_object() ? *it : resultMap;
}

qint64 intOr0(const Json& m, const char* key)
{
    // Missing fields, strings and fractional numbers all become 0, so a malformed count cannot
    // throw while a card is drawn.
    const auto it = m.find(key);
    return it != m.end() && it->is_number_integer() ? it->get<qint64>() : 0;
}

ToolCardResult diffCard(QString summary, const Json& patch)
{
    ToolCardResult r = ToolCardResult::withSummary(std::move(summary));
    r.diffLines = patchToDiffLines(patch);
    // The counts come from the same patch as the lines shown, so the two cannot disagree about the
    // change.
    const auto [added, removed] = countPatchChanges(patch);
    r.linesAdded = added;
    r.linesRemoved = removed;
    r.expandable = true;
    r.maxBodyHeight = kHeightHint;
    return r;
}

ToolCardResult creationCard(QString summary, const QString& content, bool verbose)
{
    ToolCardResult r = ToolCardResult::withSummary(std::move(summary));
    // If no diff lines come back, the list is left empty while the line count is still taken from
    // the content.
    r.diffLines = createDiffLines(content, verbose).value_or(QList<DiffLine>());
    r.linesAdded = countLines(content);
    r.expandable = true;
    r.maxBodyHeight = kHeightHint;
    return r;
}

} // namespace

std::optional<ToolCardResult> ReadToolCard::buildToolResultCard(const Json& resultMap, bool) const
{
    const Json& d = fileResultData(resultMap);
    const QString kind = jsonString(d, "kind");
    if (kind == u"image")
        return ToolCardResult::withSummary(I(QStringLiteral("Read image ({size})"), {{QStringLiteral("size"), formatFileSize(intOr0(d, "bytes"))}}));
    if (kind == u"notebook")
        return ToolCardResult::withSummary(ICount(intOr0(d, "cell_count"), QStringLiteral("Read 1 cell"), QStringLiteral("Read {count} cells")));
    // Any kind other than image and notebook, a missing one included, is reported as lines of
    // text.
    return ToolCardResult::withSummary(ICount(intOr0(d, "lines_returned"), QStringLiteral("Read 1 line"), QStringLiteral("Read {count} lines")));
}

std::optional<ToolCardResult> ReadToolCard::buildToolUseErrorMessage(const Json& resultMap, bool verbose) const
{
    // The message is read from the top level of the map, not from under "data". The match is
    // case-sensitive and anchored at the start, so other failures, and verbose mode, yield no card
    // here.
    if (!verbose && jsonString(resultMap, "message").startsWith(QStringLiteral("file does not exist")))
        return ToolCardResult::withSummary(I(QStringLiteral("File not found")), true);
    return std::nullopt;
}

std::optional<ToolCardResult> EditToolCard::buildToolResultCard(const Json& resultMap, bool verbose) const
{
    const Json& d = fileResultData(resultMap);
    // An edit with an old string replaced something and has a patch to show. An empty one means
    // the new string is the whole text, so it is drawn like a newly written file.
    if (!jsonString(d, "oldString").isEmpty())
        return diffCard(I(QStringLiteral("Updated {path}"), {{QStringLiteral("path"), jsonString(d, "filePath")}}), d.value("structuredPatch", Json::array()));
    const QString text = jsonString(d, "newString");
    const int n = countLines(text);
    const QString summary = n == 0 ? I(QStringLiteral("Wrote empty file"))
                                   : ICount(n, QStringLiteral("Wrote **1** line"), QStringLiteral("Wrote **{count}** lines"));
    return creationCard(summary, text, verbose);
}

std::optional<ToolCardResult> EditToolCard::buildToolUseErrorMessage(const Json& resultMap, bool verbose) const
{
    const QString message = jsonString(resultMap, "message");
    if (verbose || message.isEmpty())
        return std::nullopt;
    // Checked before the general text at the end, which would otherwise hide what has to be done
    // first.
    if (message.contains(QStringLiteral("File has not been read yet")))
        return ToolCardResult::withSummary(I(QStringLiteral("File must be read first")));
    if (message.contains(QStringLiteral("File does not exist")))
        return ToolCardResult::withSummary(I(QStringLiteral("File not found")), true);
    return ToolCardResult::withSummary(I(QStringLiteral("Error editing file")), true);
}

WriteToolCard::WriteToolCard(std::shared_ptr<const ToolPathResolver> resolver) : resolver_(std::move(resolver)) {}

std::optional<ToolCardResult> WriteToolCard::buildToolResultCard(const Json& resultMap, bool verbose) const
{
    const Json& d = fileResultData(resultMap);
    const QString content = jsonString(d, "content");
    const int n = countLines(content);
    // An update shows the patch, though the line count in its summary is that of the whole new
    // content. Any other type is treated as a new file.
    if (jsonString(d, "type") == u"update")
        return diffCard(ICount(n, QStringLiteral("Updated {path} (1 line)"), QStringLiteral("Updated {path} ({count} lines)"),
                               {{QStringLiteral("path"), jsonString(d, "filePath")}}),
                        d.value("structuredPatch", Json::array()));
    // Zero lines get a wording of their own, so the count forms are used from one line upwards.
    const QString summary = n == 0 ? I(QStringLiteral("Wrote empty file"))
                                   : ICount(n, QStringLiteral("Wrote 1 line"), QStringLiteral("Wrote {count} lines"));
    return creationCard(summary, content, verbose);
}

std::optional<ToolCardResult> WriteToolCard::buildToolUseErrorMessage(const Json&, bool verbose) const
{
    if (verbose)
        return std::nullopt;
    return ToolCardResult::withSummary(I(QStringLiteral("Error writing file")), true);
}

std::optional<ToolCardResult> WriteToolCard::buildToolUseRejectedMessage(const Json& input, bool verbose) const
{
    const QString given = jsonString(input, "file_path");
    const QString content = jsonString(input, "content");
    // Two forms of one path: target is the file to compare with, shown is what the user reads.
    // Without a resolver both stay as given.
    QString target = given;
    QString shown = given;
    if (resolver_) {
        shown = FsPaths::getDisplayPath(given, resolver_->displaySearchDirs());
        // The resolver may refuse the path, and the rejection must be drawn all the same. On a
        // throw the target keeps the path as given.
        try {
            target = resolver_->resolveWrite(given).absolutePath;
        } catch (...) {
        }
    }
    ToolCardResult r = ToolCardResult::withSummary(I(QStringLiteral("User rejected write to {path}"), {{QStringLiteral("path"), shown}}), false, true);
    r.expandable = true;
    r.maxBodyHeight = kHeightHint;
    if (!content.isEmpty()) {
        const QStringList lines = content.split(u'\n');
        // Outside verbose mode the preview stops at ten lines: content of 12 lines shows the first
        // 10, content of 10 is shown whole.
        r.detail = !verbose && lines.size() > 10 ? lines.mid(0, 10).join(u'\n') : content;
    }
    // Gets the full content, not the shortened preview, since a cut text would make the missing
    // lines look deleted. The card does not wait for the result.
    r.rejectionDiff = shareTask(loadRejectionDiff(target, content));
    return r;
}

std::optional<ToolCardResult> SendUserFileCard::buildToolResultCard(const Json& resultMap, bool) const
{
    const Json& d = fileResultData(resultMap);
    const auto files = d.find("files");
    // An empty list yields no card, so a count of zero is never shown.
    if (files == d.end() || !files->is_array() || files->empty())
        return std::nullopt;
    return ToolCardResult::withSummary(
        ICount(qint64(files->size()), QStringLiteral("1 file delivered to user"), QStringLiteral("{count} files delivered to user")));
}

Task<RejectionDiff> loadRejectionDiff(QString targetPath, QString proposedContent)
{
    // On a worker and through the regular-file reader: the target is whatever the model named,
    // a FIFO or /dev/zero included, and the comparison of two large texts takes its time too.
    std::function<RejectionDiff()> work = [targetPath, proposedContent]() -> RejectionDiff {
        using Why = RejectionDiffError::Why;
        // UTF-8 takes at most three bytes for each UTF-16 unit of the limit.
        const RegularFileRead read = readRegularFile(targetPath, qint64(kMaxRejectionDiffChars) * 3);
        switch (read.status) {
        case RegularFileRead::Status::ok:
            break;
        case RegularFileRead::Status::missing:
            // A missing file is an ordinary outcome, not an error: the write would have created
            // it.
            return RejectionDiffCreate{};
        case RegularFileRead::Status::notRegular:
            return RejectionDiffError{Why::notRegular};
        case RegularFileRead::Status::tooLarge:
            return RejectionDiffError{Why::tooLarge};
        case RegularFileRead::Status::unreadable:
            return RejectionDiffError{Why::unreadable};
        }
        // Decoding is strict, so bytes that are not valid UTF-8 end as unreadable instead of being
        // compared as altered text.
        const std::optional<QString> current = decodeUtf8Strict(read.bytes);
        if (!current)
            return RejectionDiffError{Why::unreadable};
        // The byte limit alone is not enough. It allows 31457280 bytes, and plain ASCII of that
        // size would be three times the permitted number of units.
        if (current->size() > kMaxRejectionDiffChars)
            return RejectionDiffError{Why::tooLarge};
        return RejectionDiffUpdate{patchToDiffLines(structuredPatchToJson(buildStructuredPatch(*current, proposedContent)))};
    };
    try {
        co_return co_await onWorker(std::move(work));
    } catch (...) {
        // Cancellation has to travel on to whoever awaits this task, or a cancelled load would
        // look like a finished one. All other exceptions become an error value, so the card can
        // still be drawn.
        if (isCancellation(std::current_exception()))
            throw;
        co_return RejectionDiffError{};
    }
}

} // namespace tallisk
