#include "utils/powershell/powershell_parser.h"

#include "tests/support/async_test.h"
#include "tests/support/powershell_stand_in.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>

#include <gtest/gtest.h>


using namespace tallisk;
using namespace tallisk::test;

namespace {

PowerShellParser parserFor(const PowerShellStandIn& standIn)
{
    const QString exe = standIn.executable();
    return PowerShellParser([exe]() -> Task<std::optional<QString>> { co_return exe; });
}

// Processes of the group that still run (a zombie no longer runs).
int liveProcessesInGroup(qint64 group)
{
    int live = 0;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        // Names such as "self" convert to 0 and are skipped. A process can also exit between the
        // listing and the open, and then the failed open skips it.
        if (!entry.toLongLong() || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // The process name sits in parentheses and may itself hold spaces or parentheses, so
        // splitting starts after the last one. For "42 (a b) S 1 42 ..." the remainder is "S 1 42
        // ...", which puts the state at index 0 and the process group at index 2.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 2 && fields[2].toLongLong() == group && fields[0] != "Z")
            ++live;
    }
    return live;
}

// Gives an empty string when there are no errors, so a comparison with an expected id fails
// normally instead of reading the front of an empty list.
QString firstErrorId(const ParsedPowerShellCommand& p)
{
    return p.errors.empty() ? QString() : p.errors.front().errorId;
}

} // namespace

TEST(PowerShellParseTransform, CommandsArgumentsKindsAndRedirections)
{
    // As the script reports it: the command's own redirection comes again at the statement.
    ps::Statement s;
    s.text = QStringLiteral("Microsoft.PowerShell.Management\\Get-ChildItem -Path:$env:TEMP 'a b' > out.txt 2>&1");
    // The element carries both redirections while the statement repeats only the file one. Three
    // entries go in, and the test expects two to remain.
    s.elements = {ps::command(s.text, {QStringLiteral("Microsoft.PowerShell.Management\\Get-ChildItem"), QStringLiteral("-Path:$env:TEMP"),
                                       QStringLiteral("'a b'")},
                              {ps::fileRedirection(QStringLiteral("out.txt")), ps::mergingRedirection()})};
    s.redirections = {ps::fileRedirection(QStringLiteral("out.txt"))};
    ps::Parse raw;
    raw.statements = {ps::statement(s)};
    raw.variables = {QStringLiteral("env:TEMP")};
    const ParsedPowerShellCommand p = transformRawPowerShellOutput(ps::parse(raw, s.text));

    ASSERT_TRUE(p.valid);
    ASSERT_EQ(p.statements.size(), 1u);
    const ParsedStatement& st = p.statements[0];
    EXPECT_EQ(st.statementType, QStringLiteral("PipelineAst"));
    const ParsedCommandElement& c = st.commands.at(0);
    EXPECT_EQ(c.name, QStringLiteral("Get-ChildItem"));
    EXPECT_EQ(c.nameType, QStringLiteral("application")); // classified before the module is dropped
    // The quotes around 'a b' are gone from the argument value, though the raw text still has
    // them.
    EXPECT_EQ(c.args, (QStringList{QStringLiteral("-Path:$env:TEMP"), QStringLiteral("a b")}));
    // The command name takes index 0 here, so this list is one longer than args, whereas children
    // has entries for the arguments alone.
    EXPECT_EQ(*c.elementTypes, (QStringList{QStringLiteral("StringConstant"), QStringLiteral("Parameter"), QStringLiteral("StringConstant")}));
    ASSERT_TRUE(c.children);
    EXPECT_EQ(c.children->at(0), (std::vector<PsElementChild>{{QStringLiteral("$env:TEMP"), QStringLiteral("Variable")}}));
    EXPECT_TRUE(c.children->at(1).empty());
    ASSERT_EQ(st.redirections.size(), 2u); // the repeat is dropped
    EXPECT_EQ(st.redirections[0].operatorText, QStringLiteral(">"));
    EXPECT_TRUE(st.redirections[1].isMerging);
    EXPECT_EQ(getFileRedirections(p).size(), 1u);
    // The variable was recorded as "env:TEMP", so finding it under "ENV" shows that scopes are
    // compared without regard to case.
    EXPECT_EQ(getVariablesByScope(p, QStringLiteral("ENV")).size(), 1u);
}

TEST(PowerShellParseTransform, LenientListsStrictTypesAndSyntheticElements)
{
    // A single object where a list belongs is a one-element list; a chain has no elements.
    const Json raw = Json::parse(R"({"valid":true,"errors":[],"variables":{"path":"x","isSplatted":true},
        "statements":{"type":"PipelineChainAst","text":"a && b","nestedCommands":{"type":"CommandAst","text":"b",
        "commandElements":{"type":"StringConstantExpressionAst","text":"b","value":"b"},"redirections":[]}},
        "hasStopParsing":true})");
    const ParsedPowerShellCommand p = transformRawPowerShellOutput(raw);
    ASSERT_EQ(p.statements.size(), 1u);
    // A chain brings no elements of its own, so one is made from the statement's full text. That
    // is why "a && b" also turns up as a command name below, ahead of the nested "b".
    EXPECT_EQ(p.statements[0].commands.at(0).elementType, QStringLiteral("CommandExpressionAst"));
    EXPECT_EQ(p.statements[0].commands.at(0).name, QStringLiteral("a && b"));
    ASSERT_TRUE(p.statements[0].nestedCommands);
    EXPECT_EQ(p.statements[0].nestedCommands->at(0).name, QStringLiteral("b"));
    EXPECT_TRUE(deriveSecurityFlags(p).hasSplatting);
    EXPECT_TRUE(deriveSecurityFlags(p).hasStopParsing);
    EXPECT_EQ(getAllCommandNames(p), QStringList({QStringLiteral("a && b"), QStringLiteral("b")}));

    // Leniency ends at the type of a value: a number where text belongs, or an array at the top
    // level, must throw rather than be replaced by a default.
    for (const char* bad : {R"([1])", R"({"originalCommand":5})", R"({"statements":[{"type":7}]})",
                            R"({"errors":[{"message":["x"]}]})", R"({"typeLiterals":[1]})"})
        EXPECT_THROW(transformRawPowerShellOutput(Json::parse(bad)), std::runtime_error) << bad;
}

TEST(PowerShellParseNames, ClassificationModulePrefixAndNullTargets)
{
    // A backslash makes a name an "application" even when it is only a module prefix, as in
    // Mod\Get-Item. Stripping must drop that prefix yet leave drive, UNC and dot-relative paths
    // whole.
    const struct {
        const char* name;
        const char* type;
        const char* stripped;
    } cases[] = {
        {"Get-ChildItem", "cmdlet", "Get-ChildItem"},
        {"git", "unknown", "git"},
        {"git.exe", "application", "git.exe"},
        {"Mod\\Get-Item", "application", "Get-Item"},
        {"C:\\tools\\x.exe", "application", "C:\\tools\\x.exe"},
        {"\\\\server\\share\\x", "application", "\\\\server\\share\\x"},
        {".\\run.ps1", "application", ".\\run.ps1"},
        {"..\\run.ps1", "application", "..\\run.ps1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classifyCommandName(QString::fromUtf8(c.name)), QString::fromUtf8(c.type)) << c.name;
        EXPECT_EQ(stripModulePrefix(QString::fromUtf8(c.name)), QString::fromUtf8(c.stripped)) << c.name;
    }
    // Surrounding blanks, braces and letter case make no difference, but the name must match in
    // full, so "$nullx" is an ordinary target.
    for (const char* t : {"$null", " ${NULL} ", "$Null"})
        EXPECT_TRUE(isNullRedirectionTarget(QString::fromUtf8(t))) << t;
    EXPECT_FALSE(isNullRedirectionTarget(QStringLiteral("$nullx")));
    // The sizes are pinned, so adding or removing an entry in either table means updating these
    // numbers too.
    EXPECT_EQ(commonAliases().size(), 85);
    EXPECT_EQ(commonParameters().size(), 12);
}

TEST(PowerShellParseNames, ArgumentAbbreviation)
{
    ParsedCommandElement e;
    const auto has = [&](const char* arg) {
        e.args = {QString::fromUtf8(arg)};
        return commandHasArgAbbreviation(e, QStringLiteral("-Verb"), QStringLiteral("-v"));
    };
    // An abbreviation must be a prefix of "-Verb" and at least as long as "-v". Case is ignored, a
    // value after the colon is cut off, and a backtick inside the name is dropped.
    for (const char* yes : {"-v", "-Ve", "-verb", "-Verb:x", "-v`erb"})
        EXPECT_TRUE(has(yes)) << yes;
    // "-vx" leaves the full name at its third character, "-verbose" runs past its end, "v" lacks
    // the dash and "-" is shorter than the minimum.
    for (const char* no : {"-vx", "-verbose", "v", "-"})
        EXPECT_FALSE(has(no)) << no;
}

TEST(PowerShellParseScript, CommandTravelsAsBase64InsideUtf16Base64)
{
    // Whatever the command holds, it cannot leave the quoted literal of the script.
    const QString hostile = QStringLiteral("'; Remove-Item -Recurse C:\\ ; '\u00e9\u2013");
    const QString script = buildPowerShellParseScript(hostile);
    const QString firstLine = script.section(QLatin1Char('\n'), 0, 0);
    ASSERT_TRUE(firstLine.startsWith(QStringLiteral("$EncodedCommand = '")));
    // The prefix up to and including the opening quote is 19 characters long. Taking 20 off the
    // length leaves out the closing quote as well.
    const QString literal = firstLine.mid(19, firstLine.size() - 20);
    EXPECT_FALSE(literal.contains(QLatin1Char('\'')));
    EXPECT_EQ(QString::fromUtf8(QByteArray::fromBase64(literal.toLatin1())), hostile);
    const QByteArray utf16 = QByteArray::fromBase64(toUtf16LeBase64(QStringLiteral("A\u00e9")).toLatin1());
    // The explicit length of 4 is needed because the expected bytes contain zeros, at which a
    // plain C string would end.
    EXPECT_EQ(utf16, QByteArray("A\0\xe9\0", 4));
    // A command at the length limit still fits a Windows command line (32767), with room for the
    // executable's path and the other arguments.
    const QString longest(PowerShellParser::kMaxCommandBytes, QLatin1Char('a'));
    // Base64 turns 4500 bytes into 6000 characters, UTF-16 doubles those to 12000 bytes, and the
    // outer base64 makes 16000 characters of them. The fixed part of the script has to fit in what
    // is left.
    EXPECT_LT(toUtf16LeBase64(buildPowerShellParseScript(longest)).size() + 400, 32767);
}

TEST(PowerShellParseRun, ParsesThroughTheProcessAndSharesOneRunPerCommand)
{
    PowerShellStandIn standIn;
    const QString command = QStringLiteral("Get-ChildItem -Recurse");
    standIn.record(command, ps::simple(command));
    PowerShellParser parser = parserFor(standIn);
    auto both = [&]() -> Task<std::pair<ParsedPowerShellCommand, ParsedPowerShellCommand>> {
        // Both calls are made before either result is awaited, so the single run counted below has
        // to serve the pair as well as the later third call.
        Task<ParsedPowerShellCommand> a = parser.parse(command);
        Task<ParsedPowerShellCommand> b = parser.parse(command);
        ParsedPowerShellCommand first = co_await std::move(a);
        ParsedPowerShellCommand second = co_await std::move(b);
        co_return std::make_pair(first, second);
    };
    const auto [a, b] = runTask(both());
    ASSERT_TRUE(a.valid) << firstErrorId(a).toStdString();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.statements.at(0).commands.at(0).args, QStringList{QStringLiteral("-Recurse")});
    EXPECT_EQ(runTask(parser.parse(command)), a);
    EXPECT_EQ(standIn.runs(), 1);
}

TEST(PowerShellParseRun, FailuresBecomeOneErrorRecordAndAreKept)
{
    PowerShellStandIn standIn;
    // The exit code and the error text both end up in the expected message, "pwsh exited with code
    // 3: boom".
    standIn.recordRaw(QStringLiteral("exit"), "", 3, "boom");
    standIn.recordRaw(QStringLiteral("empty"), "  \n");
    standIn.recordRaw(QStringLiteral("garbage"), "not json\n");
    // This is well-formed JSON, but the result must be an object, so it gets the same error id as
    // text that does not parse.
    standIn.recordRaw(QStringLiteral("array"), "[1,2]\n");
    PowerShellParser parser = parserFor(standIn);
    const struct {
        const char* command;
        const char* errorId;
        const char* message;
    } cases[] = {
        {"exit", "PwshError", "pwsh exited with code 3: boom"},
        {"empty", "EmptyOutput", "No output from PowerShell parser"},
        {"garbage", "InvalidJson", "Invalid JSON from PowerShell parser"},
        {"array", "InvalidJson", "Invalid JSON from PowerShell parser"},
    };
    for (const auto& c : cases) {
        const ParsedPowerShellCommand p = runTask(parser.parse(QString::fromUtf8(c.command)));
        EXPECT_FALSE(p.valid);
        ASSERT_EQ(p.errors.size(), 1u) << c.command;
        EXPECT_EQ(p.errors[0].errorId, QString::fromUtf8(c.errorId)) << c.command;
        EXPECT_EQ(p.errors[0].message, QString::fromUtf8(c.message)) << c.command;
        EXPECT_TRUE(p.statements.empty());
    }
    // Repeating a failed command must leave the count unchanged, which shows that its error record
    // was kept.
    const int runs = standIn.runs();
    runTask(parser.parse(QStringLiteral("exit")));
    EXPECT_EQ(standIn.runs(), runs);

    PowerShellParser none([]() -> Task<std::optional<QString>> { co_return std::nullopt; });
    EXPECT_EQ(firstErrorId(runTask(none.parse(QStringLiteral("ls")))), QStringLiteral("NoPowerShell"));
    PowerShellParser missing([]() -> Task<std::optional<QString>> { co_return QStringLiteral("/nonexistent/pwsh"); });
    const ParsedPowerShellCommand spawn = runTask(missing.parse(QStringLiteral("ls")));
    EXPECT_EQ(firstErrorId(spawn), QStringLiteral("PwshSpawnError"));
    // The rest of the message comes from the system, so only the fixed beginning is compared.
    EXPECT_TRUE(spawn.errors[0].message.startsWith(QStringLiteral("Failed to spawn PowerShell: ")));
}

TEST(PowerShellParseRun, LengthLimitCountsUtf8Bytes)
{
    PowerShellStandIn standIn;
    // 1500 three-byte characters: exactly 4500 bytes.
    const QString atLimit(1500, QChar(0x20ac));
    standIn.record(atLimit, ps::simple(QStringLiteral("x")));
    PowerShellParser parser = parserFor(standIn);
    EXPECT_TRUE(runTask(parser.parse(atLimit)).valid);
    // One more ASCII letter makes 4501 bytes but only 1501 characters, so a limit counted in
    // characters would let it through. The run count of 1 shows that the rejected command started
    // no process.
    const ParsedPowerShellCommand over = runTask(parser.parse(atLimit + QLatin1Char('a')));
    EXPECT_EQ(firstErrorId(over), QStringLiteral("CommandTooLong"));
    EXPECT_EQ(over.errors[0].message, QStringLiteral("Command too long for parsing (4501 bytes). Maximum supported length is 4500 bytes."));
    EXPECT_EQ(standIn.runs(), 1);
}

TEST(PowerShellParseRun, OldestEntryLeavesAfter256)
{
    PowerShellStandIn standIn;
    PowerShellParser parser = parserFor(standIn);
    auto all = [&]() -> Task<void> {
        for (int i = 0; i < 257; ++i)
            co_await parser.parse(QStringLiteral("c%1").arg(i));
    };
    // The 257 parses run one after another, each with its own process, hence the long allowance.
    runTask(all(), 60000);
    EXPECT_EQ(parser.cachedCount(), 256);
    EXPECT_EQ(standIn.runs(), 257);
    // The newest entry is checked before the oldest, because parsing "c0" again adds an entry to a
    // full cache and so pushes another one out.
    runTask(parser.parse(QStringLiteral("c256")));
    EXPECT_EQ(standIn.runs(), 257);
    runTask(parser.parse(QStringLiteral("c0")));
    EXPECT_EQ(standIn.runs(), 258);
}

TEST(PowerShellParseRun, TimedOutParseIsKilledAndNotKept)
{
    PowerShellStandIn standIn;
    standIn.recordRaw(QStringLiteral("slow"), "{}", 0, {}, 30);
    PowerShellParser parser = parserFor(standIn);
    const ParsedPowerShellCommand p = runTask(parser.parse(QStringLiteral("slow")), 15000);
    EXPECT_EQ(firstErrorId(p), QStringLiteral("PwshTimeout"));
    EXPECT_EQ(p.errors[0].message, QStringLiteral("pwsh timed out after 5000 ms"));
    ASSERT_EQ(standIn.pids().size(), 1);
    // The parser's process and the sleep it started are gone; a loaded machine may take a moment
    // to deliver the kill.
    const qint64 group = standIn.pids().front();
    EXPECT_TRUE(test::waitUntil([group] { return liveProcessesInGroup(group) == 0; }, 3000));
    // Unlike the failures above, a timeout may not recur, so the next parse of the same command
    // has to start afresh.
    EXPECT_EQ(parser.cachedCount(), 0);
}
