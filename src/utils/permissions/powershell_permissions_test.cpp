/*
 * Checks which verdict a PowerShell command gets: allow, deny, ask, or no outcome at all. The
 * fixture tests record the parse of a command text first, then run the decision coroutine to its
 * end with a parser fed by that recording, and compare verdict, message and log reason. Other
 * tests take the parser away to see what rules and raw text still decide, or call the rule matcher
 * directly, which needs no parse. The last test sends JSON input through the permission engine and
 * shows that a deny rule also holds in bypass mode.
 */
#include "utils/permissions/powershell_permissions.h"

#include "tests/support/async_test.h"
#include "tests/support/powershell_stand_in.h"
#include "tools/powershell_tool.h"
#include "utils/permissions/permission_engine.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

QvPermissionContext psRepoContext(const QString& repo = QStringLiteral("/repo"))
{
    // The repo is both the one working directory and the current one, so /etc lies outside it. The
    // posix style is given explicitly, so these paths don't depend on the host's own path style.
    QvPermissionContext c;
    c.workingDirectories = WorkingDirSet({repo}, PathStyle::posix);
    c.workingDirectory = repo;
    return c;
}

PermissionRule psRule(const char* content)
{
    // The content goes in exactly as written, ":*" included, which is why log reasons can later be
    // compared with the same text.
    return PermissionRule{"PowerShell", std::string(content)};
}

QString kindOf(const std::optional<PermissionOutcome>& o)
{
    // An empty outcome is a result of its own: the analysis has no opinion and the engine's later
    // steps decide.
    if (!o)
        return QStringLiteral("none");
    if (std::holds_alternative<PermissionAllow>(o->decision))
        return QStringLiteral("allow");
    if (std::holds_alternative<PermissionDeny>(o->decision))
        return QStringLiteral("deny");
    // Ask is the remainder: whatever is neither allow nor deny ends here, whichever kind of ask it
    // holds.
    return QStringLiteral("ask");
}

// Deny and confirm outcomes carry a text for the user. An allow has none here, so its log reason
// is returned, and that is what the read-only row of the verdict table compares.
QString messageOf(const std::optional<PermissionOutcome>& o)
{
    if (!o)
        return {};
    if (const auto* d = std::get_if<PermissionDeny>(&o->decision))
        return d->message;
    if (const auto* a = std::get_if<PermissionAskConfirm>(&o->decision))
        return a->message;
    return o->logReason;
}

class PowerShellDecision : public ::testing::Test {
protected:
    // The path is copied into the closure. A coroutine lambda reads its captures through the
    // closure object, so the closure has to outlive the task it returns.
    PowerShellDecision()
        : parser([exe = standIn.executable()]() -> Task<std::optional<QString>> { co_return exe; })
    {
    }

    // Uses the overload that takes a parser, so the fixture's own one is asked. A command whose
    // verdict depends on its parse must be recorded before this call.
    std::optional<PermissionOutcome> decide(const QString& command, const QvPermissionContext& context)
    {
        return runTask(powershellToolHasPermission(command, context, parser));
    }
    // Records the parse as PowerShell gives it for commands of plain words.
    std::optional<PermissionOutcome> decideSimple(const QString& command, const QvPermissionContext& context = psRepoContext())
    {
        // The same string is recorded and decided. With a different spelling the recording would
        // belong to another command.
        standIn.record(command, ps::simple(command));
        return decide(command, context);
    }

    // Must stay declared before parser: members are initialized in declaration order, and the
    // parser's initializer calls standIn.executable().
    PowerShellStandIn standIn;
    PowerShellParser parser;
};

} // namespace

TEST_F(PowerShellDecision, VerdictsOfCommands)
{
    QvPermissionContext denyRemove = psRepoContext();
    // One rule naming the cmdlet has to cover rm, del and the module-qualified spelling. The deny
    // message still quotes the command as typed, for example "rm a.txt".
    denyRemove.rules.user.deny = {psRule("Remove-Item:*")};
    QvPermissionContext askList = psRepoContext();
    // "Get-ChildItem -Recurse" is allowed as read-only in the plain context, so the rows using
    // this context show that an ask rule comes before that approval.
    askList.rules.project.ask = {psRule("Get-ChildItem:*")};
    // Several rows work as pairs. "Set-Location ." alone is allowed but asks once git follows it,
    // and "Get-Process | Out-Null" is allowed but yields no outcome once Out-Null gets -Force.
    const struct {
        QString command;
        QvPermissionContext context;
        // One of the four words kindOf returns, "none" included.
        const char* kind;
        QString message; // checked when not empty
    } cases[] = {
        {QStringLiteral("Get-ChildItem -Recurse"), psRepoContext(), "allow", QStringLiteral("Command is read-only and safe to execute")},
        {QStringLiteral("gci -Recurse | Sort-Object Name"), psRepoContext(), "allow", {}},
        {QStringLiteral("Get-Process | Out-Null"), psRepoContext(), "allow", {}},
        {QStringLiteral("iex $payload"), psRepoContext(), "ask", QStringLiteral("Command uses Invoke-Expression which can execute arbitrary code")},
        {QStringLiteral("Remove-Item /etc -Recurse"), psRepoContext(), "deny",
         QStringLiteral("Remove-Item on system path '/etc' is blocked. This path is protected from removal.")},
        {QStringLiteral("rm a.txt"), denyRemove, "deny", QStringLiteral("Permission to use PowerShell with command rm a.txt has been denied.")},
        {QStringLiteral("del a.txt"), denyRemove, "deny", QStringLiteral("Permission to use PowerShell with command del a.txt has been denied.")},
        {QStringLiteral("Get-ChildItem; Microsoft.PowerShell.Management\\Remove-Item a.txt"), denyRemove, "deny", {}},
        {QStringLiteral("Get-ChildItem -Recurse"), askList, "ask", QStringLiteral("Permission to use PowerShell requires approval.")},
        {QStringLiteral("ls"), askList, "ask", QStringLiteral("Permission to use PowerShell requires approval.")},
        // Variables, splatting and encoded commands are never harmless.
        {QStringLiteral("Get-Content $path"), psRepoContext(), "ask", {}},
        {QStringLiteral("Get-ChildItem @opts"), psRepoContext(), "ask", QStringLiteral("Command uses splatting (@variable)")},
        {QStringLiteral("powershell -EncodedCommand SQBFAFgA"), psRepoContext(), "ask",
         QStringLiteral("Command uses encoded parameters which obscure intent")},
        {QStringLiteral("pwsh -e SQBFAFgA"), psRepoContext(), "ask", QStringLiteral("Command uses encoded parameters which obscure intent")},
        {QStringLiteral("pwsh -ec SQBFAFgA"), psRepoContext(), "ask", {}},
        {QStringLiteral("Get-Item HKLM:\\Software"), psRepoContext(), "ask",
         QStringLiteral("Command argument 'HKLM:\\Software' uses a non-filesystem provider path and requires approval")},
        {QStringLiteral("Get-Item -Path:Microsoft.PowerShell.Core\\Env::PATH"), psRepoContext(), "ask",
         QStringLiteral("Command argument '-Path:Microsoft.PowerShell.Core\\Env::PATH' uses a non-filesystem provider path and requires approval")},
        {QStringLiteral("Get-Content //server/share/x"), psRepoContext(), "ask", {}},
        {QStringLiteral("Get-ChildItem > out.txt"), psRepoContext(), "ask", {}},
        {QStringLiteral("Set-Location .; git status"), psRepoContext(), "ask",
         QStringLiteral("Compound commands with cd/Set-Location and git require approval to prevent bare repository attacks")},
        {QStringLiteral("Set-Content .git/hooks/pre-commit x; git status"), psRepoContext(), "ask",
         QStringLiteral("Command writes to a git-internal path (HEAD, objects/, refs/, hooks/, .git/) and runs git. This could plant a "
                        "malicious hook that git then executes.")},
        {QStringLiteral("Set-Location ."), psRepoContext(), "allow", {}},
        {QStringLiteral("Get-Process | Out-Null -Force"), psRepoContext(), "none", {}},
        {QStringLiteral("npm test"), psRepoContext(), "none", {}},
    };
    for (const auto& c : cases) {
        const std::optional<PermissionOutcome> o = decideSimple(c.command, c.context);
        EXPECT_EQ(kindOf(o).toStdString(), c.kind) << c.command.toStdString() << " (" << (o ? o->logReason.toStdString() : "") << ")";
        // An empty message means the row checks the verdict alone, so its wording may change
        // without breaking the test.
        if (!c.message.isEmpty())
            EXPECT_EQ(messageOf(o).toStdString(), c.message.toStdString()) << c.command.toStdString();
        // std::get would throw on any other alternative, so title and label are checked for
        // confirm outcomes alone. For "ls" the title must read "PowerShell (ls)".
        if (o && std::holds_alternative<PermissionAskConfirm>(o->decision)) {
            const auto& ask = std::get<PermissionAskConfirm>(o->decision);
            EXPECT_EQ(ask.title, QStringLiteral("PowerShell (") + c.command + QLatin1Char(')'));
            EXPECT_EQ(ask.confirmLabel, QStringLiteral("确认"));
        }
    }
}

TEST_F(PowerShellDecision, RuleOutcomesCarryTheirLayerAndBypassImmunity)
{
    QvPermissionContext c = psRepoContext();
    c.rules.project.ask = {psRule("Get-ChildItem:*")};
    const std::optional<PermissionOutcome> ask = decideSimple(QStringLiteral("dir"), c);
    // Fatal on purpose: the lines below dereference the outcome and take the confirm alternative
    // out of it.
    ASSERT_EQ(kindOf(ask), QStringLiteral("ask"));
    EXPECT_TRUE(ask->bypassImmune);
    const auto reason = std::get<PermissionAskConfirm>(ask->decision).reason;
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->type, QStringLiteral("rule"));
    // The source names the layer the rule was put in, here the project layer.
    EXPECT_EQ(reason->source, QStringLiteral("project"));
    // The log quotes the rule's own content, not the alias "dir" that was typed.
    EXPECT_EQ(ask->logReason, QStringLiteral("ask rule matched PowerShell:Get-ChildItem:*"));

    QvPermissionContext allow = psRepoContext();
    // Without this rule "npm test" has no outcome in the verdict table; the exact rule turns that
    // into an allow.
    allow.rules.user.allow = {psRule("npm test")};
    const std::optional<PermissionOutcome> allowed = decideSimple(QStringLiteral("npm test"), allow);
    EXPECT_EQ(kindOf(allowed), QStringLiteral("allow"));
    EXPECT_EQ(allowed->logReason, QStringLiteral("allow rule matched PowerShell:npm test"));
    // An allow rule never approves an external program on its own.
    allow.rules.user.allow = {psRule("tool.exe:*")};
    // The prefix rule covers "tool.exe run", yet no outcome comes back, unlike the exact rule for
    // "npm test" above.
    EXPECT_EQ(kindOf(decideSimple(QStringLiteral("tool.exe run"), allow)), QStringLiteral("none"));

    // Nothing is recorded for the three spaces, so this verdict does not rest on a recorded parse.
    EXPECT_EQ(decide(QStringLiteral("   "), psRepoContext())->logReason, QStringLiteral("Empty command is safe"));
}

TEST_F(PowerShellDecision, UnparseableCommands)
{
    // Recorded as PowerShell reports a syntax error: the partial tree and the error.
    const QString broken = QStringLiteral("Get-Item x; $r = Remove-Item '/etc' (");
    ps::Parse p;
    // No statements are set in this parse, so the denial below has to come from the command text
    // itself.
    p.valid = false;
    p.errors = {{QStringLiteral("MissingEndParenthesisInExpression"), QStringLiteral("Missing closing ')' in expression.")}};
    standIn.record(broken, ps::parse(p, broken));
    const std::optional<PermissionOutcome> removal = decide(broken, psRepoContext());
    EXPECT_EQ(kindOf(removal), QStringLiteral("deny"));
    // The doubled quotes are expected: the path is taken from the raw text with its own quotes,
    // and the message adds another pair. The assignment "$r =" in front and the open parenthesis
    // behind must not hide the removal.
    EXPECT_EQ(messageOf(removal), QStringLiteral("Remove-Item on system path ''/etc'' is blocked. This path is protected from removal."));

    const QString odd = QStringLiteral("Get-Item (");
    // The same failed parse is reused with a text that removes nothing, so the verdict drops from
    // deny to ask.
    standIn.record(odd, ps::parse(p, odd));
    const std::optional<PermissionOutcome> malformed = decide(odd, psRepoContext());
    EXPECT_EQ(kindOf(malformed), QStringLiteral("ask"));
    EXPECT_EQ(messageOf(malformed), QStringLiteral("Command contains malformed syntax that cannot be parsed."));
    // The user sees the short sentence, while the log adds the parser's first error message after
    // a colon.
    EXPECT_EQ(malformed->logReason, QStringLiteral("Command contains malformed syntax that cannot be parsed: Missing closing ')' in expression."));

    // Without PowerShell nothing parses: only rules decide, an exact allow rule included.
    PowerShellParser none([]() -> Task<std::optional<QString>> { co_return std::nullopt; });
    QvPermissionContext c = psRepoContext();
    c.rules.user.allow = {psRule("Get-ChildItem")};
    c.rules.user.deny = {psRule("Remove-Item:*")};
    EXPECT_EQ(kindOf(runTask(powershellToolHasPermission(QStringLiteral("Get-ChildItem"), c, none))), QStringLiteral("allow"));
    // The denied command is the second statement and an alias, so the text must be split at the
    // semicolon and rm resolved without any parse.
    EXPECT_EQ(kindOf(runTask(powershellToolHasPermission(QStringLiteral("Get-Date; rm -r x"), c, none))), QStringLiteral("deny"));
    // With no matching rule, an unparsed command is asked about here rather than left without an
    // outcome.
    const auto unknown = runTask(powershellToolHasPermission(QStringLiteral("Get-Date"), c, none));
    EXPECT_EQ(kindOf(unknown), QStringLiteral("ask"));
    EXPECT_EQ(unknown->logReason, QStringLiteral("Command contains malformed syntax that cannot be parsed: PowerShell is not available"));
    // Rule and command are the same text, yet the verdict is ask: for a program given by its path,
    // an exact allow rule is not enough when nothing could be parsed.
    c.rules.user.allow = {psRule("C:\\tools\\x.exe")};
    EXPECT_EQ(kindOf(runTask(powershellToolHasPermission(QStringLiteral("C:\\tools\\x.exe"), c, none))), QStringLiteral("ask"));
}

TEST_F(PowerShellDecision, ExpressionsAndDotNetCallsLeaveTheDecisionOrAsk)
{
    // [System.IO.File]::Delete('x'), as the parser reports a bare .NET call.
    const QString call = QStringLiteral("[System.IO.File]::Delete('x')");
    // Built by hand, because ps::simple fits commands of plain words and this one is an
    // expression.
    ps::Statement s;
    s.text = call;
    // The two names are the outer node, a command expression, and the node inside it, the member
    // invocation.
    s.elements = {ps::expression(call, QStringLiteral("CommandExpressionAst"), QStringLiteral("InvokeMemberExpressionAst"))};
    s.patterns = {QStringLiteral("hasMemberInvocations")};
    ps::Parse p;
    p.statements = {ps::statement(s)};
    p.typeLiterals = {QStringLiteral("System.IO.File")};
    standIn.record(call, ps::parse(p, call));
    const std::optional<PermissionOutcome> o = decide(call, psRepoContext());
    EXPECT_EQ(kindOf(o), QStringLiteral("ask"));
    EXPECT_EQ(messageOf(o), QStringLiteral("Command invokes .NET methods"));

    // The assignment has no command elements and no flagged pattern, only a variable, so the
    // analysis finds nothing to allow or to ask about.
    ps::Statement assign;
    assign.type = QStringLiteral("AssignmentStatementAst");
    assign.text = QStringLiteral("$a = 1");
    ps::Parse q;
    q.statements = {ps::statement(assign)};
    q.variables = {QStringLiteral("a")};
    standIn.record(assign.text, ps::parse(q, assign.text));
    EXPECT_EQ(kindOf(decide(assign.text, psRepoContext())), QStringLiteral("none"));
}

TEST(PowerShellRuleMatching, AliasesModulesModesAndLayers)
{
    // Puts a single rule into the user layer, so a hit in any of the three lists can only come
    // from that rule. Any behavior other than "deny" or "ask" counts as allow.
    const auto matches = [](const char* rule, const char* behavior, const char* command, PsMatchMode mode) {
        QvPermissionContext c;
        const PermissionRule r = psRule(rule);
        if (std::string(behavior) == "deny")
            c.rules.user.deny = {r};
        else if (std::string(behavior) == "ask")
            c.rules.user.ask = {r};
        else
            c.rules.user.allow = {r};
        const PsMatchingRules m = psMatchingRulesForInput(QString::fromUtf8(command), c, mode);
        return !m.deny.empty() || !m.ask.empty() || !m.allow.empty();
    };
    const auto exact = PsMatchMode::exact;
    const auto prefix = PsMatchMode::prefix;
    // Spacing differs by position: extra spaces after the first word or at the end are ignored, so
    // "git    status" matches "git status", but the double space in "git log  -n 1" makes it
    // differ from "git log -n 1".
    const struct {
        const char* rule;
        // Behavior matters for module-qualified rules. Under deny or ask,
        // Microsoft.PowerShell.Management\Remove-Item also catches rm; under allow it matches the
        // qualified spelling, in any case, but not rm.
        const char* behavior;
        const char* command;
        // In exact mode "Get-Content:*" matches "gc" but not "gc a.txt", and "Get-*" matches
        // nothing here. In prefix mode both work, but the prefix must end at a word, so
        // Get-ContentX stays out.
        PsMatchMode mode;
        bool match;
    } cases[] = {
        {"Get-ChildItem", "allow", "GET-CHILDITEM", exact, true},
        {"Get-ChildItem", "deny", "ls", exact, true},
        {"Get-ChildItem", "ask", "dir", prefix, true},
        {"Get-ChildItem", "allow", "Microsoft.PowerShell.Management\\Get-ChildItem", exact, true},
        {"Microsoft.PowerShell.Management\\Remove-Item", "deny", "rm", exact, true},
        {"Microsoft.PowerShell.Management\\Remove-Item", "ask", "del", exact, true},
        {"Microsoft.PowerShell.Management\\Remove-Item", "allow", "rm", exact, false},
        {"Microsoft.PowerShell.Management\\Remove-Item", "allow", "microsoft.powershell.management\\remove-item", exact, true},
        {"Get-Content:*", "allow", "Get-Content", prefix, true},
        {"Get-Content:*", "allow", "gc a.txt", prefix, true},
        {"Get-Content:*", "allow", "Get-ContentX", prefix, false},
        {"Get-Content:*", "allow", "gc", exact, true},
        {"Get-Content:*", "allow", "gc a.txt", exact, false},
        {"Get-*", "allow", "gci", prefix, true},
        {"Get-*", "allow", "gci", exact, false},
        {"git status", "allow", "git    status", exact, true},
        {"git status", "allow", "git status  ", exact, true},
        {"git log -n 1", "allow", "git log  -n 1", exact, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matches(c.rule, c.behavior, c.command, c.mode), c.match) << c.rule << " / " << c.behavior << " / " << c.command;

    // The first match lies in the earlier layer of its behavior's order.
    QvPermissionContext c;
    // The same rule sits in two layers, so the reported source shows which one is searched first.
    c.rules.policy.allow = {psRule("ls")};
    c.rules.platform.allow = {psRule("ls")};
    c.rules.policy.deny = {psRule("rm")};
    c.rules.platform.deny = {psRule("rm")};
    EXPECT_EQ(powershellToolCheckPermission(QStringLiteral("ls"), c).decisionReason->source, QStringLiteral("policy"));
    // Deny looks at the platform layer before policy, the reverse of the allow order checked just
    // above.
    EXPECT_EQ(powershellToolCheckPermission(QStringLiteral("rm"), c).decisionReason->source, QStringLiteral("platform"));
    c.rules.user.allow = {{"Bash", std::string("ls")}};
    // Both allow matches are kept, not just the first, and the Bash rule with the same content is
    // left out, so the count stays at two.
    EXPECT_EQ(psMatchingRulesForInput(QStringLiteral("ls"), c, exact).allow.size(), 2u);
}

TEST(PowerShellInTheEngine, EngineAsksThePowerShellAnalysis)
{
    // Nothing parses PowerShell here, so only the analysis's own rule matching can deny.
    auto registry = std::make_shared<ToolRegistry>();
    registry->registerTool(std::make_shared<PowerShellTool>([] {
        ResolvedProject p;
        p.local.rootPath = QStringLiteral("/repo");
        return p;
    },
                                                            [] { return QStringLiteral("u1"); }));
    QvPermissionContext x = psRepoContext();
    x.rules.user.deny = {psRule("Remove-Item:*")};
    const PermissionEngine engine(registry);
    const PermissionOutcome denied = runTask(engine.decide(x, QStringLiteral(R"({"command":"del a.txt"})"), QStringLiteral("PowerShell")));
    EXPECT_TRUE(std::holds_alternative<PermissionDeny>(denied.decision)) << denied.logReason.toStdString();
    // A denial is final and must not also wait for a person to approve it.
    EXPECT_FALSE(denied.requiresHumanApproval);
    const auto ruleBased = runTask(engine.checkRuleBasedPermissions(x, QStringLiteral(R"({"command":"Get-Date; rm -r x"})"), nullptr,
                                                                    QStringLiteral("PowerShell"), QStringLiteral("call-1")));
    ASSERT_TRUE(ruleBased);
    EXPECT_TRUE(std::holds_alternative<PermissionDeny>(ruleBased->decision));

    // The deny rule does not match this command. With a recorded parse the same cmdlet is approved
    // as read-only; without one the result is an ask.
    const PermissionOutcome unknown = runTask(engine.decide(x, QStringLiteral(R"({"command":"Get-ChildItem"})"), QStringLiteral("PowerShell")));
    EXPECT_TRUE(isPermissionAsk(unknown.decision)) << unknown.logReason.toStdString();
    // Changed only now, so the decisions above ran in the default mode. The deny rule must still
    // win after the switch.
    x.mode = PermissionMode::bypassPermissions;
    x.isBypassPermissionsModeAvailable = true;
    EXPECT_TRUE(std::holds_alternative<PermissionDeny>(
        runTask(engine.decide(x, QStringLiteral(R"({"command":"del a.txt"})"), QStringLiteral("PowerShell"))).decision));
}
