#include "app/state/conversation/session_memory_run.h"

#include "agents/subagent_definitions.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/conversation/conversation_sources.h"
#include "app/state/conversation/conversation_tool_registry.h"
#include "app/state/permission_context_providers.h"
#include "query/read_file_state.h"
#include "tool_registry.h"
#include "tools/file_edit_tool.h"
#include "tools/file_read_tool.h"
#include "tools/file_tools_sandbox.h"
#include "tools/tool_path_resolver.h"
#include "utils/async/task_scope.h"
#include "utils/files/fs_paths.h"
#include "utils/permissions/capability_context.h"
#include "utils/state/state_container.h"
#include "utils/tool_results/tool_result_text.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>

namespace tallisk {

namespace {

Task<void> nothingToSync(QString) { co_return; }

QString sessionMemorySystemPrompt()
{
    for (const SubagentDefinition& d : builtInSubagentDefinitions(false))
        if (d.agentType == u"session-memory")
            return d.systemPrompt();
    return {};
}

struct KnownConversations {
    StateContainer* container = nullptr;
    QHash<QString, QString> projectOf;
    // Each conversation's side runs: closing it (or signing out) stops its notes run.
    QHash<QString, std::weak_ptr<TaskScope>> sideRunsOf;
};

KnownConversations& known()
{
    static KnownConversations k;
    return k;
}

// Lives as long as its container: when the account's state goes, the notes module's sources go
// with it, so no extraction reaches a container that is gone.
const Provider<bool> sessionMemoryInstalledProvider(QStringLiteral("sessionMemoryInstalledProvider"), [](StateContainer& c) {
    StateContainer* self = &c;
    c.onDispose([self] {
        if (known().container != self)
            return;
        known() = KnownConversations{};
        installSessionMemorySources({});
    });
    return true;
});

// The notes' Edit, telling the run of each call of it that did not land: a refused one (a key
// the secret scan kept out, a file changed since it was read) may have carried a turn that the
// notes now lack, so the run may not claim the conversation it was given. A call that names
// another file is refused by the path gate and says nothing about the notes.
class NotesEditTool final : public FileEditTool {
public:
    NotesEditTool(FileWriteCollaborators collaborators, QString notesPath, std::shared_ptr<bool> refused)
        : FileEditTool(std::move(collaborators)), notesPath_(std::move(notesPath)), refused_(std::move(refused))
    {
    }
    Task<ToolValidation> validateInput(const Json& input) override
    {
        const std::optional<QString> path = getPath(input);
        otherFile_ = path && !path->isEmpty() && QDir::cleanPath(*path) != QDir::cleanPath(notesPath_);
        return FileEditTool::validateInput(input);
    }
    // The runner answers one call at a time: this follows the validation of the same call.
    void observeModelContent(const Json& resultMap, const QString& modelText) override
    {
        if (toolResultOk(resultMap) != true && !otherFile_)
            *refused_ = true;
        otherFile_ = false;
        FileEditTool::observeModelContent(resultMap, modelText);
    }

private:
    QString notesPath_;
    std::shared_ptr<bool> refused_;
    bool otherFile_ = false;
};

} // namespace

Task<bool> runSessionMemory(StateContainer& container, SessionMemoryRunRequest request)
{
    StateContainer* c = &container;
    std::shared_ptr<ConversationSources> sources = c->read(conversationSourcesProvider);
    const std::optional<QString> user = c->read(currentUserIdProvider).value();
    if (!sources->subagents || !user || user->isEmpty())
        co_return false;
    const ResolvedProject project = co_await resolveConversationProject(*c, request.sessionId);
    const QString userId = *user;
    auto userIdGetter = [userId] { return userId; };
    auto state = request.clonedReadFileState ? request.clonedReadFileState : std::make_shared<ReadFileState>();
    auto resolver = std::make_shared<const ToolPathResolver>(userId, project.id(), isDesktopPlatform(CapabilityContext().platform));

    auto tools = std::make_shared<ToolRegistry>();
    tools->registerTool(std::make_shared<FileReadTool>([state] { return state; }, userIdGetter, FileReadTool::Options{{}, resolver}));
    FileWriteCollaborators edit;
    edit.readState = [state] { return state; };
    edit.resolver = resolver;
    // Set once an Edit of the notes reached the file: the gates below refuse any other path.
    auto written = std::make_shared<bool>(false);
    edit.postWriteHook = [written](QString path) {
        *written = true;
        return nothingToSync(std::move(path));
    };
    edit.writeContentGate = [](const QString&, const std::optional<QString>&, const QString&) -> std::optional<QString> { return std::nullopt; };
    // As in the conversation: notes that would hold a key are refused.
    edit.secretScan = sources->secretScan;
    const QString memoryPath = request.memoryPath;
    // Only the notes file itself, inside this user's notes folder of this project, and no link.
    const QString notesProject = request.projectId.isEmpty() ? project.id() : request.projectId;
    const QString notesFolder = notesProject.isEmpty() ? QString() : FileToolsSandbox::sessionMemoryPath(userId, notesProject);
    edit.writePathGate = [memoryPath, notesFolder](const SandboxedPath& p) {
        return !notesFolder.isEmpty() && p.absolutePath == memoryPath && !QFileInfo(memoryPath).isSymLink()
               && FsPaths::isWithinResolved(notesFolder, memoryPath);
    };
    auto refused = std::make_shared<bool>(false);
    tools->registerTool(std::make_shared<NotesEditTool>(std::move(edit), memoryPath, refused));

    std::optional<SubagentRunContext> context = subagentRunContext(*c, request.sessionId, tools, project);
    if (!context)
        co_return false;
    SubagentRunRequest run;
    run.agentId = QStringLiteral("session-memory");
    run.toolNames = {QStringLiteral("Read"), QStringLiteral("Edit")};
    run.prompt = request.userPrompt;
    run.systemPrompt = sessionMemorySystemPrompt();
    run.maxTurns = 50;
    // Nobody answers a background agent's questions; its Edit can reach only the notes file, so it
    // needs no asking. Its reads meet the conversation's rules like any other.
    run.extraAlwaysAllowTools = {QStringLiteral("Edit")};
    run.forkContextMessages = request.messages;
    // Notes written by a run cut at its turn limit may stop short of the messages it was given,
    // and the caller's coverage mark claims all of them.
    auto answered = std::make_shared<bool>(false);
    run.onAnswered = [answered] { *answered = true; };
    const std::shared_ptr<TaskScope> sideRuns = known().sideRunsOf.value(request.sessionId).lock();
    if (!sideRuns)
        co_return false;
    run.signal = sideRuns->signal();
    co_await sources->subagents->run(std::move(*context), std::move(run));
    co_return *written && *answered && !*refused;
}

void installConversationSessionMemory(StateContainer& container, const QString& conversationId, const QString& projectId,
                                      std::weak_ptr<TaskScope> sideRuns)
{
    KnownConversations& k = known();
    // Another account's container: its conversations are not this one's.
    if (k.container != &container) {
        k.container = &container;
        k.projectOf.clear();
    }
    k.projectOf.insert(conversationId, projectId);
    k.sideRunsOf.insert(conversationId, std::move(sideRuns));
    (void)container.read(sessionMemoryInstalledProvider);
    StateContainer* c = &container;
    SessionMemorySources sources;
    sources.runner = [c](SessionMemoryRunRequest request) { return runSessionMemory(*c, std::move(request)); };
    sources.userId = [c] { return c->read(currentUserIdProvider).value().value_or(QString()); };
    sources.projectIdFor = [](const QString& sessionId) { return known().projectOf.value(sessionId); };
    installSessionMemorySources(std::move(sources));
}

} // namespace tallisk
