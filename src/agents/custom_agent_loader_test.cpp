/*
 * Tests the way from agent file text to definition, then the folder loader, then the built-in
 * registry. The first tests build small files in memory through agentFile and fromText and compare
 * parsed values case by case. The folder tests write real files, broken ones among them, and check
 * which load, in what order, and what the journal says about the others.
 */
#include "agents/custom_agent_loader.h"

#include "agents/subagent_definitions.h"
#include "skills/frontmatter_parser.h"
#include "tests/support/journal_events.h"
#include "tests/support/skill_test_files.h"
#include "utils/failures.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

// Takes the same two steps as the folder loader, but without its catch, so text without a name
// throws here.
std::optional<SubagentDefinition> fromText(const QString& text, SubagentSource source = SubagentSource::user)
{
    return buildAgentDefinition(parseAgentFile(text), source, QStringLiteral("file"));
}

// extraKeys must end with a newline, because the closing "---" follows directly. The spaces around
// the body are there for the prompt to be trimmed.
QString agentFile(const QString& extraKeys, const QString& body = QStringLiteral("Prompt body"))
{
    return QStringLiteral("---\nname: helper\ndescription: Helps\n") + extraKeys + QStringLiteral("---\n\n  ") + body
        + QStringLiteral("  \n");
}

TEST(AgentFile, ToolListsAndTheirMeaning)
{
    // "Read2" shows that names are compared whole: granting "Read" must not grant it as well.
    const QStringList available{QStringLiteral("Read"), QStringLiteral("Write"), QStringLiteral("Edit"),
                                QStringLiteral("Bash"), QStringLiteral("Read2")};
    // tools is the list as parsed, granted what filterAgentTools leaves of available. granted
    // follows the order of available: the memory row with Bash parses to Bash, Write, Edit, Read
    // but is granted as Read, Write, Edit, Bash.
    struct Case {
        const char* keys;
        std::optional<QStringList> tools;
        QStringList granted;
    } cases[] = {
        {"", std::nullopt, available},
        {"tools: \"*\"\n", std::nullopt, available},
        {"tools: [Read, \"*\"]\n", std::nullopt, available},
        {"tools: \" Read ,, Bash \"\n", QStringList{"Read", "Bash"}, {"Read", "Bash"}},
        {"tools: [Read, 3, \"\"]\n", QStringList{"Read"}, {"Read"}},
        // A list with nothing usable in it grants nothing, not everything.
        {"tools: \"\"\n", QStringList{}, {}},
        {"tools: [1, 2]\n", QStringList{}, {}},
        {"disallowedTools: Bash, Edit\n", std::nullopt, {"Read", "Write", "Read2"}},
        {"disallowedTools: \"*\"\n", std::nullopt, {}},
        {"tools: [Read, Bash]\ndisallowedTools: [Bash, \"*\"]\n", QStringList{"Read", "Bash"}, {}},
        {"memory: project\ntools: Bash\n", QStringList{"Bash", "Write", "Edit", "Read"}, {"Read", "Write", "Edit", "Bash"}},
        {"memory: project\n", std::nullopt, available},
        {"memory: project\ntools: [Read, Bash]\n", QStringList{"Read", "Bash", "Write", "Edit"}, {"Read", "Write", "Edit", "Bash"}},
    };
    for (const Case& c : cases) {
        const auto d = fromText(agentFile(QString::fromUtf8(c.keys)));
        ASSERT_TRUE(d) << c.keys;
        EXPECT_EQ(d->tools, c.tools) << c.keys;
        EXPECT_EQ(filterAgentTools(*d, available), c.granted) << c.keys;
    }
}

TEST(AgentFile, ScalarKeys)
{
    // 50 is the default number of turns. It stands for zero, negative and quoted values, since
    // "10" in quotes is a string and not a number. Likewise a numeric model stays unset, and
    // "yes-please" does not count as true.
    struct Case {
        const char* keys;
        int maxTurns;
        std::optional<QString> model;
        bool background;
    } cases[] = {
        {"maxTurns: 0\n", 50, std::nullopt, false},
        {"maxTurns: -3\n", 50, std::nullopt, false},
        {"maxTurns: \"10\"\n", 50, std::nullopt, false},
        {"maxTurns: 7.9\n", 7, std::nullopt, false},
        {"model: INHERIT\n", 50, std::nullopt, false},
        {"model: \"  fast-model \"\nbackground: \"true\"\n", 50, QStringLiteral("fast-model"), true},
        {"model: 5\nbackground: yes-please\n", 50, std::nullopt, false},
    };
    for (const Case& c : cases) {
        const auto d = fromText(agentFile(QString::fromUtf8(c.keys)));
        ASSERT_TRUE(d) << c.keys;
        EXPECT_EQ(d->maxTurns, c.maxTurns) << c.keys;
        EXPECT_EQ(d->model, c.model) << c.keys;
        EXPECT_EQ(d->background, c.background) << c.keys;
    }
    // The body has a space inside and non-ASCII text: trimming must take the outer spaces alone
    // and decoding must keep the characters.
    const auto d = fromText(agentFile(QStringLiteral("effort: high\nmemory: elsewhere\nskills: a, b\n"), QStringLiteral("把果树 记下来")));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->systemPrompt(), QStringLiteral("把果树 记下来"));
    EXPECT_EQ(d->effort, std::optional<EffortValue>(EffortLevelValue{EffortLevel::high}));
    // "elsewhere" is no known memory scope, so the agent keeps no memory and the file still loads.
    EXPECT_FALSE(d->memory.has_value());
    EXPECT_EQ(d->skills, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_FALSE(d->isFork);
}

TEST(AgentFile, NamesDescriptionsAndServers)
{
    // Without a default name the missing key is an error; the second argument of the next call
    // supplies one.
    EXPECT_THROW(parseAgentFile(QStringLiteral("---\ndescription: x\n---\nbody")), FormatError);
    EXPECT_EQ(parseAgentFile(QStringLiteral("---\ndescription: x\n---\nbody"), QStringLiteral("from-plugin")).frontmatter.name,
              QStringLiteral("from-plugin"));
    // Two spaces are no description, and there is no when-to-use to fall back on.
    EXPECT_FALSE(fromText(QStringLiteral("---\nname: quiet\ndescription: \"  \"\n---\nbody")));
    // The body is empty here, which does not prevent a definition.
    const auto fallback = fromText(QStringLiteral("---\nname: w\nwhen-to-use: When trees need water\n---\n"));
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->description, QStringLiteral("When trees need water"));

    // Six entries, of which "github" and "local" survive. The blank name, the object with two
    // keys, the config without command or url and the number are dropped.
    const auto d = fromText(agentFile(QStringLiteral(
        "mcpServers:\n  - github\n  - \"   \"\n  - local:\n      command: node\n      args: [server.js]\n"
        "  - a: {command: x}\n    b: {command: y}\n  - broken: {args: [1]}\n  - 7\n")));
    ASSERT_TRUE(d && d->mcpServers);
    ASSERT_EQ(d->mcpServers->size(), 2);
    EXPECT_EQ(std::get<AgentMcpServerRef>(d->mcpServers->at(0)).name, QStringLiteral("github"));
    const auto& local = std::get<AgentMcpServerInline>(d->mcpServers->at(1));
    EXPECT_EQ(local.name, QStringLiteral("local"));
    EXPECT_EQ(local.config["command"], "node");
    // Nothing usable is left, so the result is an absent list and not an empty one.
    EXPECT_FALSE(fromText(agentFile(QStringLiteral("mcpServers: [\"\"]\n")))->mcpServers.has_value());
}

TEST(AgentFolder, WalksSubfoldersSkipsBrokenFilesAndNeedsAName)
{
    QTemporaryDir dir;
    const QString root = dir.path();
    test::writeSkillFile(root + QStringLiteral("/b.md"), "---\nname: beta\ndescription: B\n---\nB body");
    // Upper-case suffix, two folders down: found all the same, and the suffix is cut from the file
    // name.
    test::writeSkillFile(root + QStringLiteral("/nested/deep/Gamma.MD"), "---\nname: gamma\ndescription: G\n---\n");
    test::writeSkillFile(root + QStringLiteral("/nameless.md"), "---\ndescription: no name\n---\n");
    // The bytes ff and fe do not occur in UTF-8, so this file is skipped before its frontmatter is
    // parsed.
    test::writeSkillFile(root + QStringLiteral("/binary.md"), QByteArray("---\nname: bin\ndescription: \xff\xfe\n---\n"));
    test::writeSkillFile(root + QStringLiteral("/notes.txt"), "---\nname: txt\ndescription: T\n---\n");
    // Written last but expected first, so the result cannot rest on the order of creation.
    test::writeSkillFile(root + QStringLiteral("/a.md"), "---\nname: alpha\ndescription: A\n---\n");
    const QList<SubagentDefinition> loaded = loadAgentsFromDir(root, SubagentSource::project);
    QStringList types;
    for (const SubagentDefinition& d : loaded) {
        types << d.agentType;
        EXPECT_EQ(d.source, SubagentSource::project);
    }
    EXPECT_EQ(types, (QStringList{QStringLiteral("alpha"), QStringLiteral("beta"), QStringLiteral("gamma")}));
    // The file name keeps its capital letter, while the agent type comes from the frontmatter as
    // "gamma".
    EXPECT_EQ(loaded.last().fileName, QStringLiteral("Gamma"));
    EXPECT_TRUE(loadAgentsFromDir(root + QStringLiteral("/missing"), SubagentSource::user).isEmpty());
}

// An agent file whose frontmatter YAML cannot read leaves a word in the journal: the block was
// repaired, or the file was left out, and why.
TEST(AgentFolder, BrokenFrontmatterAndLeftOutFilesAreRecorded)
{
    // Opened before the load, so that what the loader records can be looked up afterwards.
    test::openProcessJournal();
    QTemporaryDir dir;
    const QString repaired = dir.filePath(QStringLiteral("fixer.md"));
    const QString unreadable = dir.filePath(QStringLiteral("reviewer.md"));
    const QString nameless = dir.filePath(QStringLiteral("nameless.md"));
    const QString silent = dir.filePath(QStringLiteral("silent.md"));
    // A second colon followed by a space is not valid in an unquoted YAML value. The block is
    // repaired, so the agent loads with the whole text "Fixes: bugs".
    test::writeSkillFile(repaired, "---\nname: fixer\ndescription: Fixes: bugs\n---\nprompt");
    // The bracket is not closed and the block cannot be read. The name is lost with it, so the
    // reason expected below speaks of a missing name first and then of the YAML error.
    test::writeSkillFile(unreadable, "---\nname: reviewer\ndescription: Reviews\ntools:\n  - [Read\n---\nprompt");
    test::writeSkillFile(nameless, "---\ndescription: no name\n---\n");
    test::writeSkillFile(silent, "---\nname: silent\n---\n");
    const QList<SubagentDefinition> loaded = loadAgentsFromDir(dir.path(), SubagentSource::user);
    ASSERT_EQ(loaded.size(), 1);
    EXPECT_EQ(loaded[0].agentType, QStringLiteral("fixer"));
    EXPECT_EQ(loaded[0].description, QStringLiteral("Fixes: bugs"));

    const Json fixed = test::journalEventFor(QStringLiteral("frontmatter.repaired"), repaired);
    ASSERT_TRUE(fixed.is_object());
    EXPECT_EQ(fixed.value("file_kind", ""), "agent");
    // rfind with position 0 tests for a prefix; the rest of the parser's message is left open.
    EXPECT_EQ(fixed.value("reason", "").rfind("yaml-cpp: error at line", 0), 0u) << fixed.dump();
    const struct {
        QString path;
        QString reason;
    } skipped[] = {
        {unreadable, QStringLiteral("Agent file must declare a \"name\" (or a default name); its frontmatter could not be read: yaml-cpp: error at line")},
        {nameless, QStringLiteral("Agent file must declare a \"name\" (or a default name)")},
        {silent, QStringLiteral("the frontmatter has no \"description\" (or \"when-to-use\")")},
    };
    // Reasons are compared by their beginning, because the first one goes on with details from
    // yaml-cpp.
    for (const auto& c : skipped) {
        const Json fields = test::journalEventFor(QStringLiteral("agents.file_skipped"), c.path);
        ASSERT_TRUE(fields.is_object()) << c.path.toStdString();
        EXPECT_TRUE(QString::fromStdString(fields.value("reason", "")).startsWith(c.reason)) << fields.dump();
    }
}

TEST(BuiltInAgents, OrderSpawnabilityAndTheVerificationFlag)
{
    const SubagentRegistry without(builtInSubagentDefinitions(false));
    EXPECT_EQ(without.spawnableTypes(),
              (QStringList{QStringLiteral("general-purpose"), QStringLiteral("Explore"), QStringLiteral("Plan")}));
    // "session-memory" is registered and can be found by name, but is not offered for spawning.
    EXPECT_FALSE(without.isSpawnable(QStringLiteral("session-memory")));
    EXPECT_TRUE(without.find(QStringLiteral("session-memory")).has_value());
    // The flag decides whether "verification" is in the registry at all, not just whether it can
    // be spawned.
    EXPECT_FALSE(without.find(QStringLiteral("verification")).has_value());

    const SubagentRegistry with(builtInSubagentDefinitions(true));
    const auto verify = with.find(QStringLiteral("verification"));
    ASSERT_TRUE(verify);
    EXPECT_TRUE(verify->background);
    // Checking the last sentence shows that the prompt is there down to its end.
    EXPECT_TRUE(verify->systemPrompt().trimmed().endsWith(QStringLiteral("never for doubts about the implementation.")));
    EXPECT_TRUE(verify->systemPrompt().contains(QStringLiteral("VERDICT: PARTIAL")));

    const auto plan = with.find(QStringLiteral("Plan"));
    ASSERT_TRUE(plan);
    // "Plan" may search with Grep but neither start further agents nor use the deleting tool.
    EXPECT_FALSE(agentGrantsTool(*plan, QStringLiteral("Agent")));
    EXPECT_FALSE(agentGrantsTool(*plan, QStringLiteral("orchard_delete_tree")));
    EXPECT_TRUE(agentGrantsTool(*plan, QStringLiteral("Grep")));
    EXPECT_TRUE(plan->systemPrompt().contains(QStringLiteral("### Critical Files for Implementation")));
    // An empty second argument leaves the model unset, and "x" is returned as given.
    EXPECT_EQ(resolveModel(*plan, QString()), std::nullopt);
    EXPECT_EQ(resolveModel(*plan, QStringLiteral("x")), QStringLiteral("x"));
    EXPECT_TRUE(with.find(QStringLiteral("Explore"))->descriptionZh.has_value());
}

} // namespace
} // namespace tallisk
