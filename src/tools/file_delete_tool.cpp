/*
 * Deletes a single file named by the model, provided that the injected scope test accepts it as a
 * memory note. Validation resolves the path and tests its scope; execution repeats both, then
 * takes the file's turn, reads the file, lets the gate judge the content, records history and
 * removes the file. The removal is tied to what was read, so a file swapped in the meantime is not
 * deleted. A file that is already gone counts as a normal result, not an error. Bad requests end
 * in ToolArgumentError, while failures to read, decode or delete end in runtime_error.
 */
#include "tools/file_delete_tool.h"

#include "services/dodedov_chat/tool_category.h"
#include "tasks/local_agent/agent_memory.h"
#include "tools/file_text.h"
#include "tools/file_tools_sandbox.h"
#include "tools/file_write_collaborators.h"
#include "tools/tool_path_resolver.h"
#include "utils/async/on_worker.h"
#include "utils/files/file_history.h"
#include "utils/files/fs_paths.h"
#include "utils/files/regular_file.h"
#include "utils/files/user_file_save.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cstring>
#include <stdexcept>

namespace tallisk {

namespace {
// Far above any memory note; the gate reads what it deletes, and nothing larger is read for it.
constexpr qint64 kMaxCheckedDeleteBytes = 16 << 20;

// Shared by validation and execution so both refuse with the same words. It shows the display
// path, not the absolute one.
QString outsideScope(const SandboxedPath& p)
{
    return QString::fromUtf8("delete rejected \u2014 path outside the permitted scope: ") + p.displayPath;
}
} // namespace

FileDeleteTool::FileDeleteTool(std::shared_ptr<const ToolPathResolver> resolver, ScopeTest scope, DeleteGate gate,
                               AfterDelete afterDelete, HistoryProvider history)
    : resolver_(std::move(resolver)), scope_(std::move(scope)), gate_(std::move(gate)), afterDelete_(std::move(afterDelete)),
      history_(std::move(history))
{
    // These two are used later without a test, so a missing one must fail at construction. The
    // gate, the after-delete hook and the history provider are optional and are tested before each
    // use. The members are checked because the parameters have already been moved from.
    if (!resolver_ || !scope_)
        throw std::invalid_argument("the Delete tool needs a path resolver and a scope test");
}

// Builds the scope test to pass to the constructor. A path must lie under the current user's root
// and also be either a memory note or an agent memory path of that user.
FileDeleteTool::ScopeTest FileDeleteTool::memoryScope(std::function<QString()> userId)
{
    return [userId = std::move(userId)](const SandboxedPath& p) {
        // Asked on each test and not once at setup, so a change of account takes effect on the
        // next call.
        const QString user = userId();
        // Another account's note, or a "memory" folder anywhere else on disk, is not ours to forget.
        try {
            if (!FsPaths::isWithin(FileToolsSandbox::userRootPath(user), p.absolutePath))
                return false;
        } catch (const std::invalid_argument&) {
            // A user id or path that the helpers reject as invalid puts the file out of scope
            // instead of failing the call.
            return false;
        }
        return isMemoryNotePath(p.absolutePath, user) || isAgentMemoryPath(p.absolutePath, user);
    };
}

QString FileDeleteTool::description() const
{
    return QStringLiteral("Forget a saved memory: deletes a memory note file and keeps the memory index and cloud "
                          "state in step. Only for memory notes; delete ordinary files with the shell.");
}

Json FileDeleteTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties", Json{{"file_path", Json{{"type", "string"},
                                                       {"description", "The memory note to delete. Relative paths "
                                                                       "resolve against the working directory; "
                                                                       "absolute paths are used as they are."}}}}},
                {"required", Json::array({"file_path"})},
                {"additionalProperties", false}};
}

std::optional<QString> FileDeleteTool::searchHint() const { return QStringLiteral("forget a memory"); }

std::optional<QString> FileDeleteTool::getToolUseSummary(const Json& input) const { return jsonOptString(input, "file_path"); }

// Gives the resolved path only and does not apply the scope test, so a path returned here is not
// yet approved for deletion.
std::optional<QString> FileDeleteTool::getPath(const Json& input) const
{
    return resolver_->resolveSync(jsonOptString(input, "file_path"));
}

std::optional<QString> FileDeleteTool::toAutoClassifierInput(const Json& input) const
{
    return jsonString(input, "file_path");
}

std::optional<QString> FileDeleteTool::renderToolUseMessage(const Json& input, bool verbose) const
{
    return file_write::renderPathArgument(*resolver_, input, verbose);
}

// Does not look for the file itself, so a path with nothing behind it is not refused here and ends
// in executeData as "already absent". Code 100 means no path was given; 103 covers both a sandbox
// violation and a path outside the scope.
Task<ToolValidation> FileDeleteTool::validateInput(const Json& input)
{
    const QString filePath = jsonString(input, "file_path");
    if (filePath.isEmpty())
        co_return ToolValidation::invalid(QStringLiteral("file_path is required"), 100);
    SandboxedPath p;
    try {
        p = resolver_->resolveWrite(filePath);
    } catch (const SandboxViolation& v) {
        co_return ToolValidation::invalid(v.message(), 103);
    }
    if (!scope_(p))
        co_return ToolValidation::invalid(outsideScope(p), 103);
    co_return ToolValidation::valid();
}

// The turn taken below is held until the coroutine ends, so reading, judging, the history copy,
// the removal and the after-delete hook all happen within it.
Task<Json> FileDeleteTool::executeData(Json input)
{
    SandboxedPath p;
    try {
        // Resolved and scope-tested again because the answer may differ from the one at
        // validation, for example when the current user has changed. Only this second result
        // decides what is deleted.
        p = resolver_->resolveWrite(jsonString(input, "file_path"));
    } catch (const SandboxViolation& v) {
        throw ToolArgumentError(v.message());
    }
    if (!scope_(p))
        throw ToolArgumentError(outsideScope(p));
    // One change of a file at a time: an edit or a save of it ends first.
    const std::unique_ptr<UserFileTurn> turn = co_await awaitUserFileTurn(p.absolutePath);
    // On a worker, and only a regular file within a bound: the path is the model's, and a FIFO
    // or a device put there would hold whoever opens it. A link is no memory note: removing it
    // would not remove what was read through it.
    const QString target = p.absolutePath;
    // Captures the path by value, so the worker needs nothing from this coroutine's locals.
    std::function<RegularFileRead()> read = [target] {
        // Tested before reading because a read would follow the link. Reporting it as notRegular
        // sends it to the same rejection as a device or a folder.
        if (QFileInfo(target).isSymLink()) {
            RegularFileRead link;
            link.status = RegularFileRead::Status::notRegular;
            return link;
        }
        // The bound is 16 << 20 = 16,777,216 bytes, or 16 MiB.
        return readRegularFile(target, kMaxCheckedDeleteBytes);
    };
    const RegularFileRead current = co_await onWorker(std::move(read));
    // The three tests that follow end the call. A read that passes them and is still not ok() is
    // taken to mean that there is no file, and the deletion steps are skipped.
    if (current.status == RegularFileRead::Status::notRegular)
        throw ToolArgumentError(QString::fromUtf8("delete rejected \u2014 not a regular file: ") + p.displayPath);
    if (current.status == RegularFileRead::Status::tooLarge)
        throw ToolArgumentError(QString::fromUtf8("delete rejected \u2014 too large for a memory file: ") + p.displayPath);
    if (current.status == RegularFileRead::Status::unreadable)
        throw std::runtime_error(QString("cannot read " + p.absolutePath).toStdString());
    bool exists = current.ok();
    if (exists) {
        // Strict decoding, because the gate judges text: replacing bad bytes would show it
        // something other than what is on disk. Such a file is refused even when no gate is set.
        const std::optional<QString> decoded = decodeUtf8Strict(current.bytes);
        if (!decoded)
            throw std::runtime_error(QString("file is not valid UTF-8 text: " + p.absolutePath).toStdString());
        const QString& content = *decoded;
        // The gate sees the absolute path and the full text. Any reason it returns stops the call
        // before the history copy and the removal, so a refused file leaves no trace in the
        // history.
        if (gate_) {
            if (const auto reason = gate_(p.absolutePath, content))
                throw ToolArgumentError(QString::fromUtf8("delete rejected \u2014 ") + *reason);
        }
        // A copy first, as Write and Edit keep one: a rewind brings the file back.
        if (history_)
            if (std::shared_ptr<FileHistoryState> history = history_())
                co_await fileHistoryTrackEdit(std::move(history), target);
        // What goes is the file judged above, or nothing: a link, a folder or another file put
        // at the name since is left where it is.
        std::function<JudgedRemoval()> removing = [target, judged = current.identity, bytes = current.bytes] {
            // Passes along the identity and the bytes from the earlier read, since the gate and
            // the awaited history step leave time for the file to be replaced.
            return removeJudgedFile(target, judged, bytes);
        };
        const JudgedRemoval removal = co_await onWorker(std::move(removing));
        switch (removal.status) {
        case JudgedRemoval::Status::removed:
            break;
        // Someone else removed the file after it was read. That is reported as absent, and
        // clearing the flag also keeps the after-delete hook from running.
        case JudgedRemoval::Status::missing:
            exists = false;
            break;
        case JudgedRemoval::Status::changed:
            throw ToolArgumentError(QString::fromUtf8("delete rejected \u2014 the file changed after it was checked: ") + p.displayPath);
        case JudgedRemoval::Status::failed:
            throw std::runtime_error(
                QString("cannot delete " + p.absolutePath + ": " + QString::fromLocal8Bit(std::strerror(removal.error))).toStdString());
        }
        // Runs only when this call removed the file. An exception from the hook fails the call
        // although the file is already gone.
        if (exists && afterDelete_)
            co_await afterDelete_(p.absolutePath);
    }
    Json out = Json::object();
    // False is still a successful result: deleting the same note twice gives true the first time
    // and false the second, with a matching output text.
    out["deleted"] = exists;
    out["filePath"] = p.displayPath;
    out["output"] = QString((exists ? QStringLiteral("File deleted successfully at: ") : QStringLiteral("File already absent: "))
                            + p.displayPath);
    co_return out;
}

} // namespace tallisk
