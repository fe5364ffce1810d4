/*
 * Moves a conversation into plan mode and, once the user approves the written plan, out of it
 * again. Entering prepares the project's scratchpad, switches the mode and returns the plan file's
 * path. Leaving runs through validateInput, which wants plan mode, checkPermissions, which builds
 * the approval card from the plan file, and executeData, which saves any edit and hands on the
 * chosen mode. The formatToolResult methods turn the JSON from executeData into the text of the
 * reply. The tools keep no plan in memory: the state they share is the file and what the callbacks
 * answer.
 */
#include "tools/plan_mode_tools.h"

#include "tool_registry.h"
#include "tools/file_tools_sandbox.h"
#include "utils/files/atomic_file.h"
#include "utils/files/owner_only_files.h"
#include "utils/files/regular_file.h"
#include "utils/permissions/capability_context.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace tallisk {

namespace {

// Keep this text ASCII: validateInput converts it with fromLatin1, which would garble a multi-byte
// UTF-8 character.
const char kNotInPlanMode[] =
    "You are not in plan mode. This tool is only for exiting plan mode after writing a plan. If your plan was already "
    "approved, continue with implementation.";

// Schema of a tool that declares no arguments; closed also forbids undeclared ones. Entering
// passes false, leaving passes true.
Json noProperties(bool closed)
{
    // Json::object() makes properties an empty object, {}; a default-constructed Json would put
    // null there.
    Json s{{"type", "object"}, {"properties", Json::object()}};
    if (closed)
        s["additionalProperties"] = false;
    return s;
}

// An empty text when the write worked, else why it failed.
QString writePlan(const QString& path, const QString& text)
{
    // The folder must exist before the write, so a failure here returns its own reason and leaves
    // the file untouched.
    if (!makeOwnerOnlyFolders(QFileInfo(path).absolutePath()))
        return QStringLiteral("cannot create the folder");
    return writeFileAtomically(path, text.toUtf8()).error;
}

} // namespace

// The mode in each pair has its counterpart in the mode_choice strings that
// ExitPlanModeTool::executeData recognises; a new button needs a branch there too.
PlanExitApproval acceptEditsApproval() { return {QString::fromUtf8("以 Accept Edits 开始"), PermissionMode::acceptEdits}; }
PlanExitApproval bypassApproval() { return {QString::fromUtf8("以 Bypass 开始"), PermissionMode::bypassPermissions}; }

std::optional<QString> readPlanFile(const QString& path)
{
    // Read where a card is drawn too: only a regular file, within a bound far above any plan, so
    // a FIFO or a device put in its place never holds the window.
    constexpr qint64 kMaxPlanBytes = 8 << 20;
    // 8 << 20 is 8,388,608 bytes. An empty path is answered here without touching the disk.
    if (path.isEmpty())
        return std::nullopt;
    const RegularFileRead read = readRegularFile(path, kMaxPlanBytes);
    if (!read.ok())
        return std::nullopt;
    return QString::fromUtf8(read.bytes);
}

// Rebuilt from the callbacks on each call, so it follows the current conversation; userId throws
// while nobody is signed in, and that reaches the caller.
QString PlanModeToolBase::planFilePath() const
{
    return FileToolsSandbox::planFilePath(cb_.userId(), cb_.projectId(), cb_.conversationId());
}

QString EnterPlanModeTool::description() const
{
    return QStringLiteral(
        "Use this tool before making code changes on non-trivial tasks: new features, tasks with several valid "
        "approaches, architectural decisions, changes across several files, or unclear requirements.\n\n"
        "In plan mode you explore by reading and searching only, write your plan to the plan file, then call "
        "ExitPlanMode to present it for approval.\n\n"
        "Skip it for trivial fixes, one-line edits, or clear and specific instructions.");
}

Json EnterPlanModeTool::parametersSchema() const { return noProperties(false); }

std::optional<QString> EnterPlanModeTool::searchHint() const
{
    return QStringLiteral("switch to plan mode to design an approach before coding");
}

std::optional<QString> EnterPlanModeTool::formatToolResult(const Json& data) const
{
    QString out = jsonOptString(data, "message").value_or(QStringLiteral("Entered plan mode.")) +
        QStringLiteral("\n\nIn plan mode, you should:\n"
                       "1. Thoroughly explore the codebase to understand existing patterns\n"
                       "2. Identify similar features and architectural approaches\n"
                       "3. Consider multiple approaches and their trade-offs\n"
                       "4. Use AskUserQuestion if you need to clarify the approach\n"
                       "5. Design a concrete implementation strategy\n"
                       "6. Write your plan to the plan file, then use ExitPlanMode to present it for approval\n");
    // The path line is left out when the data holds no path, so the reply never names an empty
    // file.
    const QString path = jsonString(data, "plan_file_path");
    if (!path.isEmpty())
        out += QStringLiteral("\nYour plan file is: ") + path + QStringLiteral("\n");
    out += QStringLiteral(
        "\nRemember: DO NOT write or edit any files yet (except the plan file). This is a read-only exploration and "
        "planning phase.");
    return out;
}

// The mode changes last: if userId throws or the scratchpad step does, the conversation stays in
// the mode it had.
Task<Json> EnterPlanModeTool::executeData(Json)
{
    const QString userId = cb_.userId();
    const QString projectId = cb_.projectId();
    const QString path = FileToolsSandbox::planFilePath(userId, projectId, cb_.conversationId());
    FileToolsSandbox::ensureProjectScratchpad(userId, projectId);
    cb_.enterPlanMode();
    co_return Json{{"message", "Entered plan mode. You should now focus on exploring the codebase and designing an implementation approach."},
                   {"plan_file_path", path}};
}

QString ExitPlanModeTool::description() const
{
    return QStringLiteral(
        "Call this tool once your plan is written to the plan file and implementation is the next step. The user "
        "reviews the plan, approves or edits it, and only then may you write code.\n\n"
        "Do not use it for research or exploration tasks that need no implementation.");
}

Json ExitPlanModeTool::parametersSchema() const { return noProperties(true); }

std::optional<QString> ExitPlanModeTool::searchHint() const
{
    return QStringLiteral("present plan for approval and start coding (plan mode only)");
}

bool ExitPlanModeTool::isEnabled(const CapabilityContext& c) const
{
    return c.hostPlatform == u"windows" || c.hostPlatform == u"macos" || c.hostPlatform == u"linux";
}

// Leaving plan mode asks the user to confirm, so the tool is inactive in a headless session.
bool ExitPlanModeTool::isActive(const SessionToolContext& s) const { return !s.isHeadless; }

Task<ToolValidation> ExitPlanModeTool::validateInput(const Json&)
{
    // An unset callback counts as not being in plan mode; calling an empty std::function would
    // throw std::bad_function_call.
    if (!cb_.currentMode || cb_.currentMode() != PermissionMode::plan)
        co_return ToolValidation::invalid(QString::fromLatin1(kNotInPlanMode), 1);
    co_return ToolValidation::valid();
}

PermissionDecision ExitPlanModeTool::checkPermissions(const Json& input) const
{
    if (input.is_object() && input.value("confirmed", Json()) == true)
        return PermissionAllow{};
    const QString path = planFilePath();
    PermissionAskConfirm ask;
    ask.title = QString::fromUtf8("退出 plan 模式并开始实现？");
    // A missing or unreadable plan still brings up the card, with an empty message.
    ask.message = readPlanFile(path).value_or(QString());
    ask.confirmLabel = QString::fromUtf8("开始实现");
    ask.cancelLabel = QString::fromUtf8("继续规划");
    ask.extraChoices.push_back(acceptEditsApproval());
    // Bypass appears only if the callback is set and says yes at this moment; the accept-edits
    // choice is always on the card.
    if (cb_.bypassOffered && cb_.bypassOffered())
        ask.extraChoices.push_back(bypassApproval());
    ask.planFilePath = path;
    return ask;
}

std::optional<QString> ExitPlanModeTool::formatToolResult(const Json& data) const
{
    // executeData stores null when there was no plan to read, so the type is checked first and
    // null becomes empty text.
    const QString plan = data.value("plan", Json()).is_string() ? jsonString(data, "plan") : QString();
    QString out;
    if (const auto failure = jsonOptString(data, "plan_write_error"))
        out += QStringLiteral("Note: the edited plan could not be saved to the plan file (") + *failure +
            QStringLiteral("); the approved plan is the text below.\n\n");
    // A plan of nothing but whitespace gets the short reply; a note about a failed save still
    // precedes it.
    if (plan.trimmed().isEmpty())
        return out + QStringLiteral("User has approved exiting plan mode. You can now proceed.");
    out += QStringLiteral("User has approved your plan. You can now start coding. Start with updating your todo list if applicable\n\n");
    const QString path = jsonString(data, "plan_file_path");
    if (!path.isEmpty())
        out += QStringLiteral("Your plan has been saved to: ") + path +
            QStringLiteral("\nYou can refer back to it if needed during implementation.\n\n");
    out += QStringLiteral("## ") +
        (data.value("plan_was_edited", false) ? QStringLiteral("Approved Plan (edited by user)") : QStringLiteral("Approved Plan")) +
        QStringLiteral(":\n") + plan;
    const QString feedback = jsonString(data, "accept_feedback");
    if (!feedback.trimmed().isEmpty())
        out += QStringLiteral("\n\n") + feedback;
    return out;
}

Task<Json> ExitPlanModeTool::executeData(Json input)
{
    const QString path = planFilePath();
    std::optional<QString> plan = readPlanFile(path);
    QString writeError;
    // Any string counts as an edit, even an empty one or one equal to the file's text; another
    // type is ignored and the file's plan stands.
    const bool edited = input.contains("edited_plan") && input["edited_plan"].is_string();
    if (edited) {
        plan = jsonString(input, "edited_plan");
        // A failed write doesn't stop the exit: plan already holds the edited text, and the error
        // travels on in the result.
        writeError = writePlan(path, *plan);
    }
    // Stays empty unless mode_choice matches exactly: "acceptEdits" gives
    // PermissionMode::acceptEdits, while a missing or unknown value passes nullopt to
    // exitPlanMode.
    std::optional<PermissionMode> mode;
    const QString choice = jsonString(input, "mode_choice");
    if (choice == u"acceptEdits")
        mode = PermissionMode::acceptEdits;
    else if (choice == u"bypassPermissions")
        mode = PermissionMode::bypassPermissions;
    // Comes after the edit has been written, so the plan file is settled before the mode changes.
    cb_.exitPlanMode(mode);
    Json out{{"plan", plan ? Json(*plan) : Json()}, {"plan_file_path", path}, {"plan_was_edited", edited}};
    if (input.contains("accept_feedback") && input["accept_feedback"].is_string())
        out["accept_feedback"] = input["accept_feedback"];
    // The user's edit must not vanish silently: the model is told the file still holds the old plan.
    if (!writeError.isEmpty())
        out["plan_write_error"] = writeError;
    co_return out;
}

} // namespace tallisk
