/*
 * Drives processSlashCommand from the typed line to its result, with the built-in commands or
 * small skills made in the test. The run helper fixes the project and user and waits for the task,
 * and each test supplies only the callbacks it needs through CommandCallContext. Many checks
 * compare whole message texts by position, so wording and message order are both under test. The
 * /commit test runs real git commands in a temporary repository and therefore needs git and bash
 * on the machine.
 */
#include "utils/process_user_input/process_user_input.h"

#include "commands.h"
#include "services/state/session_cost_accumulator.h"
#include "services/state/session_scope.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "tools/bash_tool.h"
#include "utils/settings/user_settings.h"
#include "utils/shell/shell_mode.h"
#include "utils/suggestions/skill_usage_store.h"

#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <stdexcept>

namespace tallisk {
namespace {

using test::runTask;

// A null message or one without content reads as an empty string, so a missing message fails a
// comparison and does not crash.
QString textOf(const MessagePtr& m)
{
    return m ? m->content().value_or(QString()) : QString();
}

QStringList textsOf(const SlashCommandResult& r)
{
    QStringList out;
    for (const MessagePtr& m : r.messages)
        out << textOf(m);
    return out;
}

// As built, the skill is open to users and runs inline; tests change single fields to reach the
// other paths.
std::shared_ptr<PromptCommand> promptSkill(const char* name, const char* content = "Do it")
{
    auto c = std::make_shared<PromptCommand>();
    c->name = QString::fromLatin1(name);
    c->description = QStringLiteral("a skill");
    c->content = QString::fromLatin1(content);
    c->loadedFrom = LoadedFrom::skills;
    return c;
}

// Returns only when the task has finished, so locals that callbacks capture by reference are still
// alive while it runs.
SlashCommandResult run(const QList<CommandPtr>& commands, const QString& text, CommandCallContext context = {},
                       SessionSkillState* skills = nullptr, ShellRunnerFactory shell = {})
{
    return runTask(processSlashCommand(commands, std::move(context), text, QStringLiteral("p1"), QStringLiteral(""), QString(), skills,
                                       std::move(shell), QStringLiteral("u1")));
}

TEST(SlashParseTest, ModesNamesAndArguments)
{
    EXPECT_EQ(getModeFromInput("!ls"), PromptInputMode::bash);
    EXPECT_EQ(getValueFromInput("!ls"), "ls");
    EXPECT_EQ(getModeFromInput(" !ls"), PromptInputMode::prompt);
    EXPECT_EQ(promptInputModeText(PromptInputMode::bash), "PromptInputMode.bash");

    struct Case {
        const char* text;
        std::optional<ParsedSlashCommand> parsed;
    };
    // The whole line is trimmed first. Two spaces after `/review` then leave one in front of `12`,
    // and the tab in the last row stays in the arguments because only spaces split.
    const Case cases[] = {
        {"hello", std::nullopt},
        {"/", std::nullopt},
        {"/ review", std::nullopt},
        {"  /review  ", ParsedSlashCommand{"review", ""}},
        {"/review  12", ParsedSlashCommand{"review", " 12"}},
        {"/github (MCP) list open", ParsedSlashCommand{"github (MCP)", "list open"}},
        {"/x ünïcode\targs", ParsedSlashCommand{"x", "ünïcode\targs"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseSlashCommand(QString::fromUtf8(c.text)), c.parsed) << c.text;

    EXPECT_TRUE(looksLikeCommand("foo-bar_1:x"));
    EXPECT_TRUE(looksLikeCommand(""));
    EXPECT_FALSE(looksLikeCommand("etc/hosts"));
    EXPECT_FALSE(looksLikeCommand("a.b"));
    EXPECT_FALSE(looksLikeCommand(QString::fromUtf8("é")));
}

// Separates three outcomes: passed to the model as typed, answered with the usage line, and
// answered as an unknown skill.
TEST(ProcessSlashCommandTest, LinesThatAreNoCommandOrNameNone)
{
    const QList<CommandPtr> commands = builtInCommands();
    const SlashCommandResult plain = run(commands, "hello");
    EXPECT_TRUE(plain.messages.isEmpty());
    EXPECT_TRUE(plain.shouldQuery);

    // Both start with a slash but have no name directly after it.
    for (const char* usage : {"/", "/ review"}) {
        const SlashCommandResult r = run(commands, usage);
        EXPECT_EQ(textsOf(r), QStringList{"Commands are in the form `/command [args]`"}) << usage;
        EXPECT_FALSE(r.shouldQuery);
    }

    EXPECT_TRUE(run(commands, "/etc/hosts").shouldQuery) << "a path goes to the model as typed";
    EXPECT_TRUE(run(commands, "/etc/hosts").messages.isEmpty());

    const SlashCommandResult unknown = run(commands, "/foo-bar");
    EXPECT_EQ(textsOf(unknown), QStringList{"Unknown skill: foo-bar"});
    EXPECT_FALSE(unknown.shouldQuery);

    const SlashCommandResult withArgs = run(commands, "/foo-bar x y");
    // Typed arguments come back as a second, transcript-only message. The size is asserted because
    // the next line indexes it.
    ASSERT_EQ(withArgs.messages.size(), 2);
    const auto* note = dynamic_cast<const SystemMessage*>(withArgs.messages[1].get());
    ASSERT_TRUE(note);
    EXPECT_EQ(note->subtype, SystemSubtype::informational);
    EXPECT_EQ(note->text, "Args from unknown skill: x y");
    EXPECT_TRUE(note->isVisibleInTranscriptOnly);
}

// Uses one skill for each way executePrompt can end, plus a model-only skill that
// processSlashCommand turns away before that function is reached.
TEST(ProcessSlashCommandTest, PromptCommandsRunInlineForkOrNotAtAll)
{
    // The two leading spaces are there to be stripped; the body expected below starts at `Do it`.
    auto inlineSkill = promptSkill("deploy", "  Do it");
    inlineSkill->allowedTools = {"Read", "Bash(git add:*)"};
    inlineSkill->skillRoot = QStringLiteral("/skills/deploy");
    auto modelOnly = promptSkill("secret");
    modelOnly->userInvocable = false;
    auto forked = promptSkill("research");
    forked->context = CommandContext::fork;
    auto mcp = promptSkill("mcp-prompt");
    mcp->isMcp = true;
    auto failing = promptSkill("broken");
    // This lambda has no co_return, so it is a plain function that throws during the call, before
    // there is a task to await. executePrompt makes the call inside its try block, so the error is
    // caught all the same.
    failing->getPromptForCommand = [](QString, SkillInvokeContext) -> Task<QString> {
        throw PromptShellCommandError(QStringLiteral("Shell command failed for pattern \"!`false`\": boom"));
    };
    const QList<CommandPtr> commands{inlineSkill, modelOnly, forked, mcp, failing};

    SessionSkillState skills;
    const SlashCommandResult r = run(commands, "/deploy now", {}, &skills);
    EXPECT_TRUE(r.shouldQuery);
    EXPECT_EQ(r.allowedTools, inlineSkill->allowedTools);
    // The first message is the metadata made from the typed name and arguments, the second the
    // stripped content with the arguments under their heading.
    EXPECT_EQ(textsOf(r), (QStringList{"<command-message>deploy</command-message>\n<command-name>/deploy</command-name>\n"
                                       "<command-args>now</command-args>",
                                       "Do it\n\n## User Request\n\nnow"}));
    EXPECT_TRUE(r.messages[0]->isMeta && r.messages[1]->isMeta);
    EXPECT_EQ(skills.getInvokedSkillsForAgent().value(":deploy").skillRoot, "/skills/deploy");

    const QString modelOnlyText = QStringLiteral("This skill can only be invoked by the model, not directly by users. Ask the model to use "
                                                 "the \"secret\" skill for you.");
    EXPECT_EQ(textsOf(run(commands, "/secret")), QStringList{modelOnlyText});

    CommandCallContext context;
    QString forkedWith;
    // run gets a copy of the context, but the reference capture still writes to the local
    // forkedWith, which shows what command and body arrived.
    context.forkSkill = [&](PromptCommandPtr command, QString body) -> Task<QString> {
        forkedWith = command->name + ":" + body;
        co_return QStringLiteral("found 3 things");
    };
    const SlashCommandResult f = run(commands, "/research", context);
    EXPECT_EQ(textsOf(f), QStringList{"<local-command-stdout>\nfound 3 things\n</local-command-stdout>"});
    EXPECT_FALSE(f.shouldQuery);
    // No arguments were typed, so the body has no request section.
    EXPECT_EQ(forkedWith, "research:Do it");

    EXPECT_FALSE(run(commands, "/mcp-prompt").shouldQuery);
    EXPECT_TRUE(textsOf(run(commands, "/mcp-prompt")).value(0).startsWith("This is an MCP prompt"));

    // The error text is answered as it is, without the stdout or stderr tags that local commands
    // get.
    const SlashCommandResult shellFailed = run(commands, "/broken");
    EXPECT_EQ(textsOf(shellFailed), QStringList{"Shell command failed for pattern \"!`false`\": boom"});
    EXPECT_FALSE(shellFailed.shouldQuery);

    // A fork without the controller's help is an error the caller handles (it sends the line as typed).
    EXPECT_TRUE(test::failureOf<std::runtime_error>(
        processSlashCommand(commands, {}, "/research", "p1", "", "", nullptr, {}, std::nullopt)));
}

TEST(ProcessSlashCommandTest, UsageOfTypedSkillNamesIsRecordedButNotForModelOnlySkills)
{
    // The store may already hold a count for this name, so the test compares the change and not an
    // absolute value.
    const qint64 before = skillUsageStore().entries().value("counted").usageCount;
    auto counted = promptSkill("counted");
    auto hidden = promptSkill("model-only");
    hidden->userInvocable = false;
    run({counted, hidden}, "/counted");
    run({counted, hidden}, "/model-only");
    EXPECT_EQ(skillUsageStore().entries().value("counted").usageCount, before + 1);
    EXPECT_FALSE(skillUsageStore().entries().contains("model-only"));
}

TEST(ProcessSlashCommandTest, LocalBuiltInsAnswerWithoutTheModel)
{
    const QList<CommandPtr> commands = builtInCommands();
    // The local commands below read their data through these callbacks, so fixed values here make
    // exact answers possible.
    CommandCallContext context;
    context.readFilePaths = [] { return QStringList{"/a.txt", "/b.txt"}; };
    context.costAccumulator = std::make_shared<SessionCostAccumulator>();
    context.reloadPlugins = []() -> Task<QString> { co_return QString::fromUtf8("插件已重载"); };
    context.analyzeContextUsage = []() -> Task<std::optional<ContextUsageData>> {
        ContextUsageData d;
        d.model = QStringLiteral("glm");
        d.contextWindow = 1000;
        // 10 of 1000 tokens gives the 1.0% expected in the card text.
        d.totalTokens = 10;
        co_return d;
    };

    const SlashCommandResult files = run(commands, "/files", context);
    EXPECT_FALSE(files.shouldQuery);
    EXPECT_EQ(textsOf(files), QStringList{"<local-command-stdout>Files in context:\n/a.txt\n/b.txt</local-command-stdout>"});

    // A new accumulator has nothing spent, hence the zero total. Only the two ends of the text are
    // compared, which leaves the lines between free to change.
    const QString cost = textsOf(run(commands, "/cost", context)).value(0);
    EXPECT_TRUE(cost.startsWith("<local-command-stdout>Total cost:            $0.0000\n")) << cost.toStdString();
    EXPECT_TRUE(cost.endsWith("0 cache write</local-command-stdout>"));

    const SlashCommandResult usage = run(commands, "/context", context);
    ASSERT_EQ(usage.messages.size(), 1);
    // The card carries structured data beside its markdown text, so the message is cast to reach
    // both.
    const auto* card = dynamic_cast<const UserMessage*>(usage.messages[0].get());
    ASSERT_TRUE(card && card->contextUsageData);
    EXPECT_TRUE(card->renderAsMarkdown);
    EXPECT_EQ(card->text, "<local-command-stdout>## Context Usage\n\n**Model:** glm\n**Tokens:** 10 / 1,000 (1.0%)</local-command-stdout>");

    EXPECT_EQ(textsOf(run(commands, "/reload-plugins", context)),
              QStringList{QString::fromUtf8("<local-command-stdout>插件已重载</local-command-stdout>")});

    // Without the controller's data the answers say so instead of failing the send.
    EXPECT_EQ(textsOf(run(commands, "/context")), QStringList{"<local-command-stdout>Context usage unavailable.</local-command-stdout>"});
    // The two commands report missing data differently: /context gives an ordinary stdout answer,
    // while /files fails and executeLocal wraps the error as stderr.
    const QString noFiles = textsOf(run(commands, "/files")).value(0);
    EXPECT_TRUE(noFiles.startsWith("<local-command-stderr>")) << noFiles.toStdString();
    EXPECT_TRUE(noFiles.contains("not available")) << noFiles.toStdString();
    // A callback that returns an empty list is a valid state and must not be reported like a
    // missing callback.
    CommandCallContext empty;
    empty.readFilePaths = [] { return QStringList(); };
    EXPECT_EQ(textsOf(run(commands, "/files", empty)), QStringList{"<local-command-stdout>No files in context</local-command-stdout>"});
}

TEST(ProcessSlashCommandTest, CompactSplicesTheCompactionBeforeItsAnswer)
{
    CommandCallContext context;
    QString instructions;
    // Captures the instructions by reference to show that the text after the command name arrives
    // unchanged.
    context.compact = [&](QString text) -> Task<CompactionResult> {
        instructions = text;
        CompactionResult r;
        r.boundaryMessage = std::make_shared<SystemMessage>(SystemSubtype::compactBoundary);
        r.summaryMessage = std::make_shared<UserMessage>(QStringLiteral("summary"));
        // Skills message, attachments and hook results are not set, so four messages are due:
        // boundary, summary, this kept one and the command's answer.
        r.messagesToKeep = {std::make_shared<UserMessage>(QStringLiteral("kept"))};
        r.hookDisplayText = QStringLiteral("PreCompact ran");
        co_return r;
    };
    const SlashCommandResult r = run(builtInCommands(), "/compact keep the API notes", context);
    EXPECT_EQ(instructions, "keep the API notes");
    ASSERT_EQ(r.messages.size(), 4);
    EXPECT_EQ(r.messages[0]->kind(), MessageKind::system);
    EXPECT_EQ(textOf(r.messages[1]), "summary");
    EXPECT_EQ(textOf(r.messages[2]), "kept");
    EXPECT_EQ(textOf(r.messages[3]), "<local-command-stdout>\nCompacted\nPreCompact ran\n</local-command-stdout>");

    context.compact = [](QString) -> Task<CompactionResult> {
        throw std::runtime_error("Compaction is not available for this conversation.");
        // Never reached, but its presence makes the lambda a coroutine, so the error travels
        // through the task and is not thrown by the call itself.
        co_return CompactionResult{};
    };
    EXPECT_EQ(textsOf(run(builtInCommands(), "/compact", context)),
              QStringList{"<local-command-stderr>Compaction is not available for this conversation.</local-command-stderr>"});
}

TEST(ProcessSlashCommandTest, PromptBodiesOfTheBuiltIns)
{
    const QList<CommandPtr> commands = builtInCommands();
    // Index 1 is the body, after the metadata at index 0. value() yields an empty string when the
    // message is missing, so the checks fail without reading out of range.
    const QString review = textsOf(run(commands, "/review 42")).value(1);
    EXPECT_TRUE(review.endsWith("PR number: 42\n")) << review.toStdString();
    EXPECT_TRUE(review.contains("gh pr diff"));

    // Without arguments the extra-input line must be absent altogether, not left with nothing
    // after it.
    const QString comments = textsOf(run(commands, "/pr-comments")).value(1);
    EXPECT_TRUE(comments.contains("## Comments"));
    EXPECT_FALSE(comments.contains("Additional user input"));
    EXPECT_TRUE(textsOf(run(commands, "/pr-comments only bots")).value(1).endsWith("\n\nAdditional user input: only bots"));

    const SlashCommandResult init = run(commands, "/init focus on tests");
    const QString body = init.messages.value(1) ? textOf(init.messages[1]) : QString();
    EXPECT_TRUE(body.startsWith("Set up a minimal")) << "leading blank lines are dropped";
    // Checks the headings by number only, so the phase titles can change but none of the eight may
    // go missing.
    for (int phase = 1; phase <= 8; ++phase)
        EXPECT_TRUE(body.contains(QStringLiteral("## Phase %1: ").arg(phase))) << phase;
    EXPECT_TRUE(body.endsWith("\n\n## User Request\n\nfocus on tests"));
}

// Runs each embedded command with bash in a folder, as the conversation's shell would.
PromptShellRunner bashIn(const QString& folder, QStringList* ran)
{
    // The folder is copied into the resolver because the runner outlives this function. The tool
    // sees a project rooted there, so commands run in the test repository.
    auto tool = std::make_shared<BashTool>(
        [folder] {
            ResolvedProject p;
            p.meta.id = QStringLiteral("p1");
            p.meta.name = QStringLiteral("repo");
            p.local.rootPath = folder;
            return std::optional<ResolvedProject>(p);
        },
        [] { return QStringLiteral("u1"); });
    // Notes each command and answers true for it. The list behind the pointer must outlive the
    // runner.
    return buildPromptShellRunner(tool, [ran](QString command) -> Task<bool> {
        ran->append(command);
        co_return true;
    });
}

// Returns void because the ASSERT macros need that. A failed assertion ends only this helper; the
// test itself goes on with the failure recorded.
void git(const QString& repo, const QStringList& args)
{
    QProcess p;
    p.setWorkingDirectory(repo);
    // Passing the identity on each call lets the commit work on a machine where git has none
    // configured.
    p.start(QStringLiteral("git"), QStringList{"-c", "user.name=T", "-c", "user.email=t@example.invalid"} + args);
    ASSERT_TRUE(p.waitForFinished(20000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
}

TEST(ProcessSlashCommandTest, CommitEmbedsTheRepositorysRealGitOutput)
{
    test::TempAppRoot root;
    QTemporaryDir repo;
    // The branch is named explicitly because git's default name depends on the machine's
    // configuration.
    git(repo.path(), {"init", "-q", "-b", "feature-x"});
    QFile f(repo.filePath("notes.txt"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("first line\n");
    f.close();
    git(repo.path(), {"add", "notes.txt"});
    git(repo.path(), {"commit", "-q", "-m", "Start the notes"});
    // This second line stays uncommitted, so the status lists notes.txt as modified and the diff
    // against HEAD has a line to show.
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write("second line\n");
    f.close();

    QStringList ran;
    QList<FrontmatterShell> shells;
    QStringList allowedSeen;
    // Records what it is asked for through reference captures; the recorded variables stay alive
    // until run returns.
    const ShellRunnerFactory factory = [&](FrontmatterShell shell, QStringList allowed) {
        shells << shell;
        allowedSeen = allowed;
        return bashIn(repo.path(), &ran);
    };
    const SlashCommandResult r = run(builtInCommands(), "/commit", {}, nullptr, factory);
    ASSERT_EQ(r.messages.size(), 2);
    EXPECT_TRUE(r.shouldQuery);
    EXPECT_EQ(r.allowedTools, (QStringList{"Bash(git add:*)", "Bash(git status:*)", "Bash(git commit:*)"}));
    EXPECT_EQ(allowedSeen, r.allowedTools);
    // A single entry means the factory was called once for the whole command and not once for each
    // embedded shell command.
    EXPECT_EQ(shells, QList<FrontmatterShell>{FrontmatterShell::bash});
    const QString body = textOf(r.messages[1]);
    EXPECT_TRUE(body.contains("## Git Safety Protocol"));
    EXPECT_TRUE(body.contains("Current branch: feature-x")) << body.toStdString();
    EXPECT_TRUE(body.contains("+second line")) << "the diff against HEAD";
    EXPECT_TRUE(body.contains("Start the notes")) << "the recent log";
    EXPECT_TRUE(body.contains("modified:   notes.txt")) << "the status";
    EXPECT_FALSE(body.contains("!`git")) << "every embedded command was replaced";
    // Sorted so that the test does not depend on the order in which the embedded commands ran.
    ran.sort();
    EXPECT_EQ(ran, (QStringList{"git branch --show-current", "git diff HEAD", "git log --oneline -10", "git status"}));
}

TEST(ProcessSlashCommandTest, ARefusedEmbeddedCommandEndsTheCommandWithoutAModelTurn)
{
    // The factory itself succeeds; the refusal comes only when a command is run. The co_return
    // after the throw makes the inner lambda a coroutine.
    const ShellRunnerFactory refuse = [](FrontmatterShell, QStringList) -> PromptShellRunner {
        return [](const QString&, const AbortSignal&) -> Task<PromptShellResult> {
            throw PromptShellPermissionError(QStringLiteral("not allowed"));
            co_return PromptShellResult{};
        };
    };
    // One message and no model turn: no prompt goes out with its shell output missing. The
    // message's wording is left open.
    const SlashCommandResult r = run(builtInCommands(), "/security-review", {}, nullptr, refuse);
    EXPECT_FALSE(r.shouldQuery);
    ASSERT_EQ(r.messages.size(), 1);
    EXPECT_FALSE(textOf(r.messages[0]).isEmpty());
}

} // namespace
} // namespace tallisk
