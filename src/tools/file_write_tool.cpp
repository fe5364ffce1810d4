/*
 * Checks and carries out whole-file writes, then reports what changed. validateInput refuses bad
 * arguments and unread files early; executeData resolves the path and checks the read record
 * again, because the disk and the record can change between the two calls. The heavy work runs on
 * workers in two steps: planWrite compares the old text with the record and builds the patch, then
 * the save uses the basis that planWrite read. A change on disk is therefore caught either as a
 * stale plan or as a save conflict. The read record, line counts and git diff follow only after a
 * successful save.
 */
#include "tools/file_write_tool.h"

#include "query/read_file_state.h"
#include "tools/file_edit_diff.h"
#include "tools/file_text.h"
#include "tools/git_diff.h"
#include "tools/tool_path_resolver.h"
#include "utils/async/on_worker.h"
#include "utils/files/fs_paths.h"
#include "utils/structured_patch.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <stdexcept>

namespace tallisk {

namespace {
// Shared by both ways of noticing a foreign change, the stale plan and the save conflict, so the
// caller sees the same text for either.
QString modifiedMessage()
{
    return QStringLiteral("File has been modified since read, either by the user or by a linter. Read it again before "
                          "attempting to write it.");
}

// What planWrite hands back to executeData. When stale is set, the other fields keep their
// defaults and must not be used. Without a value in old, the write creates a file; an existing but
// empty file still has one.
struct PlannedWrite {
    bool stale = false;
    std::optional<QString> old;
    FileTextFormat format;
    UserFileBasis basis = UserFileBasis::absent();
    qint64 added = 0;
    qint64 removed = 0;
    Json result; // the result's keys up to the patch
};

// Blocking, on a worker: the old file read within the cap and compared with what was read
// before, and the result's patch made.
PlannedWrite planWrite(const QString& path, const QString& display, bool exists, const QString& content,
                       const std::optional<ReadFileEntry>& entry)
{
    PlannedWrite plan;
    if (exists) {
        // A missing record counts as stale too, so an existing file is never planned for
        // replacement without something to compare it with.
        FileTextRead read = readFileTextForRewrite(path, kMaxRewriteBytes);
        // By content, not time: a copy that kept the file's time still changed it.
        if (!entry || !file_write::matchesRecord(read.decoded.text, *entry)) {
            plan.stale = true;
            return plan;
        }
        // The text is moved out of read, so this has to come after the comparison above. The
        // format and basis go on to the save.
        plan.old = std::move(read.decoded.text);
        plan.format = read.decoded.format;
        plan.basis = read.basis;
    }
    const Json patch = plan.old ? structuredPatchToJson(buildStructuredPatch(*plan.old, content)) : Json::array();
    if (plan.old) {
        const auto [added, removed] = countPatchChanges(patch);
        plan.added = added;
        plan.removed = removed;
    } else {
        // A new file has an empty patch, so there is nothing to count in it and the content's own
        // lines are counted: "one\ntwo" adds 2.
        plan.added = countLinePieces(content);
    }
    // executeData later adds "output" and, where there is one, "gitDiff".
    plan.result = Json::object();
    plan.result["type"] = plan.old ? "update" : "create";
    plan.result["filePath"] = display;
    plan.result["content"] = content;
    plan.result["originalFile"] = plan.old ? Json(*plan.old) : Json(nullptr);
    plan.result["structuredPatch"] = patch;
    return plan;
}
} // namespace

FileWriteTool::FileWriteTool(FileWriteCollaborators collaborators) : c_(std::move(collaborators))
{
    // Tests the member, since the parameter has already been moved from. These four are called
    // later without a check; conditionalSkillActivator and writePathGate may stay empty and are
    // tested at each use.
    if (!c_.readState || !c_.resolver || !c_.postWriteHook || !c_.writeContentGate)
        throw std::invalid_argument(
            "the Write tool needs a read state provider, a path resolver, a post-write hook and a content gate");
}

QString FileWriteTool::description() const
{
    return QStringLiteral(
        "Writes a file to the local filesystem.\n\n"
        "Usage:\n"
        "- This tool will overwrite the existing file if there is one at the provided path.\n"
        "- If this is an existing file, you MUST use the Read tool first to read the file's contents. This tool "
        "will fail if you did not read the file first.\n"
        "- ALWAYS prefer editing existing files with the Edit tool, which only sends the difference. Use this tool "
        "only to create new files or for complete rewrites.\n"
        "- NEVER proactively create documentation files (*.md) or README files. Only create documentation files if "
        "explicitly requested by the User.\n"
        "- Only use emojis if the user explicitly requests it. Avoid writing emojis to files unless asked.");
}

Json FileWriteTool::parametersSchema() const
{
    // The property names must match the keys that validateInput, executeData and the summary
    // methods read.
    return Json{{"type", "object"},
                {"properties",
                 Json{{"file_path", Json{{"type", "string"},
                                         {"description", "The absolute path to the file to write (must be absolute, "
                                                         "not relative)"}}},
                      {"content", Json{{"type", "string"}, {"description", "The content to write to the file"}}}}},
                {"required", Json::array({"file_path", "content"})},
                {"additionalProperties", false}};
}

std::optional<QString> FileWriteTool::searchHint() const { return QStringLiteral("create or overwrite files"); }

std::optional<QString> FileWriteTool::getToolUseSummary(const Json& input) const { return jsonOptString(input, "file_path"); }

std::optional<QString> FileWriteTool::getActivityDescription(const Json& input) const
{
    const auto s = getToolUseSummary(input);
    return s ? QStringLiteral("Writing ") + *s : QStringLiteral("Writing file");
}

std::optional<QString> FileWriteTool::getPath(const Json& input) const
{
    return c_.resolver->resolveSync(jsonOptString(input, "file_path"));
}

std::optional<QString> FileWriteTool::renderToolUseMessage(const Json& input, bool verbose) const
{
    return file_write::renderPathArgument(*c_.resolver, input, verbose);
}

std::optional<QString> FileWriteTool::toAutoClassifierInput(const Json& input) const
{
    return file_write::classifierInput(input, "content");
}

// Only the sentence under "output" becomes the text; the content, original file and patch stay in
// the data.
std::optional<QString> FileWriteTool::formatToolResult(const Json& data) const { return jsonString(data, "output"); }

Task<ToolValidation> FileWriteTool::validateInput(const Json& input)
{
    const QString filePath = jsonString(input, "file_path");
    if (filePath.isEmpty())
        co_return ToolValidation::invalid(QStringLiteral("file_path is required"), 100);
    // Only an absent value is refused here; the length of the text is not checked.
    const auto content = jsonOptString(input, "content");
    if (!content)
        co_return ToolValidation::invalid(QStringLiteral("content is required"), 101);
    // Runs before the path is resolved, so content refused here is reported even when the path
    // would be refused as well.
    if (const auto secret = co_await file_write::secretRefusal(c_, QStringLiteral("content"), *content))
        co_return ToolValidation::invalid(*secret, 0);
    SandboxedPath p;
    try {
        p = c_.resolver->resolveWrite(filePath);
    } catch (const SandboxViolation& v) {
        co_return ToolValidation::invalid(v.message(), 103);
    }
    const QFileInfo info(p.absolutePath);
    // A path with no file yet needs no earlier read, so creation passes straight through.
    if (info.exists() && !info.isDir()) {
        const auto entry = c_.readState()->get(p.absolutePath);
        if (file_write::isUnread(entry))
            co_return ToolValidation::invalid(file_write::unreadMessage(), 6);
    }
    co_return ToolValidation::valid();
}

// Every refusal up to the content gate comes before folders are made or the target is written.
// ToolArgumentError carries the refusals; a failed read or folder creation is a runtime_error.
Task<Json> FileWriteTool::executeData(Json input)
{
    const QString filePath = jsonString(input, "file_path");
    const QString content = jsonString(input, "content");
    SandboxedPath p;
    try {
        p = c_.resolver->resolveWrite(filePath);
    } catch (const SandboxViolation& v) {
        throw ToolArgumentError(v.message());
    }
    if (c_.conditionalSkillActivator)
        c_.conditionalSkillActivator(p.absolutePath, c_.resolver->baseFolder());
    if (c_.writePathGate && !c_.writePathGate(p))
        throw ToolArgumentError(QString::fromUtf8("write rejected \u2014 path outside the permitted scope: ")
                                + p.displayPath);

    const QFileInfo info(p.absolutePath);
    const bool exists = info.exists() && !info.isDir();
    const auto readState = c_.readState();
    if (exists)
        co_await file_write::backUpBeforeChange(c_, p.absolutePath);
    // Never read whole past the cap: a file that grew (or a sparse one) is refused unread.
    if (exists && info.size() > kMaxRewriteBytes)
        throw ToolArgumentError(QStringLiteral("file too large to replace (%1 bytes; cap 1024MiB). Write only replaces "
                                               "files it can compare with what was read.")
                                    .arg(info.size()));
    // Another edit or save of this file ends first, and what it wrote is what this one checks.
    const std::unique_ptr<UserFileTurn> turn = co_await awaitUserFileTurn(p.absolutePath);
    // Looked up only once the turn is held, so a record left by a write that has just finished is
    // the one compared. The turn lives until this coroutine ends, which keeps the save and the
    // record update inside it.
    std::optional<ReadFileEntry> entry;
    if (exists) {
        entry = readState->get(p.absolutePath);
        if (file_write::isUnread(entry))
            throw ToolArgumentError(file_write::unreadMessage());
    }
    // Read, compared and diffed on a worker: the old file may be up to the cap.
    std::function<PlannedWrite()> planning = [path = p.absolutePath, display = p.displayPath, exists, content, entry] {
        // The lambda holds its own copies, so the worker touches none of this coroutine's locals.
        return planWrite(path, display, exists, content, entry);
    };
    PlannedWrite plan;
    try {
        plan = co_await onWorker(std::move(planning));
    } catch (const FileTextReadError& e) {
        // Made on the worker, shown in the interface language.
        throw std::runtime_error(e.shown().translated().toStdString());
    }
    // Must come before any other use of plan, because planWrite returned early without a result.
    if (plan.stale) {
        file_write::forgetStaleRead(c_, p.absolutePath);
        throw ToolArgumentError(modifiedMessage());
    }
    // Asked before mkpath, so a refusal leaves no new folders behind. It gets the old text, or no
    // value for a new file.
    if (const auto refusal = c_.writeContentGate(p.absolutePath, plan.old, content))
        throw ToolArgumentError(QString::fromUtf8("write rejected \u2014 ") + *refusal);
    const QString parent = QFileInfo(p.absolutePath).absolutePath();
    // mkpath also succeeds when the folder is already there.
    if (!QDir().mkpath(parent))
        throw std::runtime_error(QString("cannot create folder " + parent).toStdString());
    // The save's fsync can take long on a busy disk; the loop keeps turning meanwhile. A file
    // replaced keeps its encoding.
    std::function<UserFileSaveResult()> save = [path = p.absolutePath, content, format = plan.format, basis = plan.basis,
                                                judged = currentToolJudgedWriteTarget()] {
        // The basis ties the save to the version planWrite compared, so a change made between the
        // two steps can be answered with a conflict. judged was taken when the lambda was built,
        // not on the worker.
        return writeFileText(path, content, format, basis, judged);
    };
    const UserFileSaveResult saved = co_await onWorker(std::move(save));
    if (saved.status == UserFileSaveResult::Status::conflict) {
        file_write::forgetStaleRead(c_, p.absolutePath);
        throw ToolArgumentError(modifiedMessage());
    }
    // Conflicts are handled above because they call for a new read; other failures get a sentence
    // naming the path.
    if (!saved.ok())
        throw ToolArgumentError(saveFailureText(p.displayPath, saved));
    co_await file_write::afterWrite(c_, p.absolutePath, content, content);
    file_write::countLinesChanged(c_, plan.added, plan.removed);
    // Has to follow the save, since it reads the file from disk. Trouble with git only leaves
    // "gitDiff" out, but a cancellation still propagates.
    const auto gitDiff = co_await fetchSingleFileGitDiff(p.absolutePath);

    Json out = std::move(plan.result);
    if (gitDiff)
        out["gitDiff"] = gitDiff->toJson();
    out["output"] = plan.old ? QString(QStringLiteral("The file ") + p.displayPath + QStringLiteral(" has been updated successfully."))
                             : QString(QStringLiteral("File created successfully at: ") + p.displayPath);
    // The old text may be large, so it is released away from the loop. plan.old is read just above
    // and must not be used after this.
    freeOnWorker(std::move(plan));
    co_return out;
}

} // namespace tallisk
