// The prompt and context builders driving a real turn against the scripted model server.
#include "query_engine/ai_service.h"
#include "query_engine/attachment_texts.h"
#include "query_engine/personas.h"
#include "query_engine/system_prompt.h"
#include "query_engine/turn_context.h"
#include "services/api/openai_client.h"
#include "services/dodedov_chat/message_packer.h"
#include "services/state/session_scope.h"
#include "tests/support/async_test.h"
#include "tests/support/scripted_model_server.h"
#include "tool_registry.h"

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Returns the content of the first system message in a recorded request body, or an empty string
// when there is none.
QString systemTextOf(const RecordedRequest& r)
{
    const Json body = Json::parse(r.body.toStdString());
    for (const Json& m : body["messages"])
        if (m.value("role", std::string()) == "system")
            return QString::fromStdString(m["content"].get<std::string>());
    return {};
}

// Runs two prompts through a real AiService and compares the recorded requests. The system text
// has to be identical in both, while the environment and plan texts must appear once in the whole
// second conversation rather than once per turn.
TEST(TurnContextService, PromptAndAttachmentsReachTheModelAndStayStableAcrossTurns)
{
    PersonaRegistry::registerBuiltIns();
    ScriptedModelServer server;
    ChatEndpoint endpoint;
    endpoint.model.id = QStringLiteral("custom:scripted");
    endpoint.openAi = std::make_shared<OpenAiClient>(
        LlmProviderConfig{server.openAiBaseUrl(), QStringLiteral("sk-test"), QStringLiteral("scripted-model"), 0.7, 4096, {}});

    auto prompts = std::make_shared<SystemPromptBuilder>(SystemPromptBuilder::Options{
        [] { return std::optional<QString>("dev"); }, {}, {}});
    int systemBuilds = 0;
    auto context = std::make_shared<TurnContextBuilder>(TurnContextBuilder::Options{
        .envSnapshotBuilder = [](const QList<MessagePtr>& history) {
            // The clock and directory are fixed, so the two turns' snapshots differ only in their
            // history and unchanged texts can be recognised as such.
            EnvSnapshot s;
            s.messages = history;
            s.now = QDateTime(QDate(2026, 12, 15), QTime(10, 0));
            s.showsDevEnvironment = true;
            s.workingDirectory = "/work/app";
            s.modelName = "scripted-model";
            return s;
        },
        .isPlanMode = [] { return true; },
        .planFilePath = [] { return std::optional<QString>("/plans/p.md"); },
        .planFileExists = [](const QString&) { return false; },
    });

    AiServiceOptions o;
    o.endpointProvider = [endpoint] { return std::optional<ChatEndpoint>(endpoint); };
    o.toolRegistry = std::make_shared<ToolRegistry>();
    o.sessionIdProvider = [] { return QStringLiteral("conv-1"); };
    o.userIdProvider = [] { return QString(); };
    o.projectIdProvider = [] { return QString(); };
    o.scope = std::make_shared<SessionScope>(QStringLiteral("conv-1"));
    o.packerProvider = [](const ChatEndpoint&) {
        return std::make_shared<const DefaultMessagePacker>(chatMessagePackerOptions(false, QString()));
    };
    // Counts the builds, to show that the equal system texts come from building again and not from
    // one stored result.
    o.systemPromptBuilder = [prompts, &systemBuilds](QStringList tools) -> Task<QString> {
        ++systemBuilds;
        co_return prompts->build(tools);
    };
    o.attachmentsBuilder = [context](QList<MessagePtr> history) { return context->buildAttachments(std::move(history)); };
    AiService service(std::move(o));

    QList<MessagePtr> history;
    // The test itself adds only prompts to this list, so the attachments counted at the end were
    // put there by sendMessage. Each reply is queued before the turn that consumes it.
    for (const QString& prompt : {QStringLiteral("first"), QStringLiteral("second")}) {
        history << std::make_shared<UserMessage>(prompt);
        server.enqueue(ModelTurn::reply({ModelStep::text({QStringLiteral("ok")})}));
        runTask(service.sendMessage(TurnCancelToken(), history, true, [](const AgentEvent&) {}), 20000);
    }

    const QList<RecordedRequest> requests = server.requests();
    // An assertion rather than an expectation, because the lines below index both requests.
    ASSERT_EQ(requests.size(), 2);
    const QString system = systemTextOf(requests[0]);
    EXPECT_TRUE(system.startsWith("You are an interactive agent that helps users with software engineering tasks."));
    EXPECT_TRUE(system.endsWith("Never write temporary files into the project tree."));
    EXPECT_EQ(systemTextOf(requests[1]), system);
    // A lower bound is enough here: at least one build per turn, with more allowed.
    EXPECT_GE(systemBuilds, 2);

    // The raw body is searched, so line breaks appear as the JSON escape, a backslash followed by
    // n; hence the doubled backslash in the expected text. The second request also carries the
    // first turn's messages, which is why counts of 1 below prove that nothing was repeated. For
    // plan mode, only one real prompt follows the first reminder, short of the five needed.
    const QString second = QString::fromUtf8(requests[1].body);
    EXPECT_TRUE(second.contains("<system-reminder>\\n# Environment (this turn)\\n- Working directory: /work/app"));
    EXPECT_TRUE(second.contains("- Model: scripted-model"));
    // The conversation's packer gives plan mode its text; one full reminder, none on the next prompt.
    EXPECT_EQ(second.count("Plan mode is active."), 1);
    // This wording follows from planFileExists returning false above.
    EXPECT_TRUE(second.contains("No plan file exists yet. You should create your plan at /plans/p.md using the Write tool."));
    // Unchanged texts are not appended again on the second turn.
    EXPECT_EQ(second.count("# Runtime Context"), 1);
    // Checks the same in the history itself, where each attachment is a message of its own; the
    // comparison adds 1 for a match and 0 otherwise.
    int runtimeAttachments = 0;
    for (const MessagePtr& m : history)
        if (m->kind() == MessageKind::attachment)
            runtimeAttachments += static_cast<const AttachmentMessage&>(*m).attachment->type() == u"runtime_context";
    EXPECT_EQ(runtimeAttachments, 1);
}

} // namespace
