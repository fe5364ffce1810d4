/*
 * Checks how QvInstructionsLoader assembles, caches, holds back and announces instruction files,
 * using a throwaway data root. The fixture writes a tree for user 42 and project p1 and plants
 * files beside it that must stay out; the tests then look for headings and marker words in the
 * text that load() returns. Capital-letter markers in the written files stand for text that must
 * not reach the prompt. HOME, the data root, the hook dispatcher and the session id are
 * process-wide, so they are restored or cleared after use.
 */
#include "instructions/qv_instructions_loader.h"

#include "bootstrap/state.h"
#include "tools/file_tools_sandbox.h"
#include "utils/hooks/executors/command_executor.h"
#include "utils/hooks/hook_dispatcher.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/outside_loop.h"
#include "utils/js_regexp.h"

#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

Task<QSet<QString>> setOf(QSet<QString> s) { co_return s; }
// The unreached co_return makes this a coroutine, so the exception travels through the task to
// whoever awaits it and is not thrown at the call.
Task<QSet<QString>> brokenSource() { throw std::runtime_error("settings unavailable"); co_return QSet<QString>(); }

class InstructionsLoaderTest : public ::testing::Test {
protected:
    InstructionsLoaderTest() : previousHome(qgetenv("HOME"))
    {
        root = FileToolsSandbox::warmAppDataRoot();
        home = appRoot.path() + "/home";
        // HOME points into the temporary tree so that an include written with ~ finds the planted
        // key file, which shows that it was refused and not merely missing.
        qputenv("HOME", home.toUtf8());
        put(home + "/.ssh/id_rsa", "PRIVATE KEY MATERIAL");
        put(root + "/../outside.md", "OUTSIDE THE DATA ROOT");
        put(root + "/user_7/INSTRUCTIONS.md", "ANOTHER USER");

        // Front matter and a comment block that starts on its own line are dropped: the expected
        // text has "Managed text" directly followed by "after".
        put(root + "/INSTRUCTIONS.md", "---\ndescription: managed\n---\nManaged text\n  <!-- hidden\n  still hidden -->\nafter");
        put(root + "/rules/a.md", "Managed rule");
        put(root + "/rules/notes.txt", "not a rules file");
        const QString u = root + "/user_42";
        // Address-like text, code spans, comments and fenced lines must not count as includes. Of
        // the real ones, #part is cut off, the escaped space belongs to the file name, the second
        // ./style.md adds nothing, and the picture and the missing file are passed over.
        put(u + "/INSTRUCTIONS.md",
            "User text with a mail a@b.c and `@./ignored.md` and <!-- @./ignored.md --> inline\n"
            "@./style.md\n"
            "```\n@./ignored.md\n```\n"
            "@~/.ssh/id_rsa @../../outside.md @../user_7/INSTRUCTIONS.md @/etc/hostname\n"
            "@docs/a.md#part @notes\\ old.md @./style.md @chain/1.md @./picture.png @./missing.md");
        // Points back at the file that includes it; the user file must still be shown once.
        put(u + "/style.md", "Style: short.\n@./INSTRUCTIONS.md");
        put(u + "/ignored.md", "IGNORED");
        put(u + "/docs/a.md", "Docs A");
        put(u + "/notes old.md", "Old notes");
        put(u + "/picture.png", "PNG");
        // Six linked files against a depth limit of 4: 1.md is at depth 1, 4.md at depth 4, and
        // 5.md must stay out.
        for (int i = 1; i <= 6; ++i)
            put(u + QStringLiteral("/chain/%1.md").arg(i), QStringLiteral("Chain %1\n@./%2.md").arg(i).arg(i + 1));
        // The path pattern keeps this rule out of load(); its include climbs one folder to
        // user_42/extra.md.
        put(u + "/rules/b.md", "---\npaths: src/**/*.ts\n---\nTS rule\n@../extra.md");
        put(u + "/extra.md", "Extra text");
        put(u + "/rules/disabled.md", "DISABLED RULE");
        put(u + "/rules/nested/c.md", "Nested rule");
        // A pattern that covers everything makes the rule unconditional, so load() shows it at
        // once.
        put(u + "/rules/star.md", "---\npaths: \"**\"\n---\nStar rule");
        // Nothing is left once the comment is stripped, and a file without text gets no heading.
        put(u + "/projects/p1/rules/empty.md", "<!-- only a comment -->\n");
        put(u + "/projects/p1/INSTRUCTIONS.local.md", "Local text");
        // The loader compares normalised paths, so the entries must go through its own
        // normalisePath(). style.md is listed to show that the list does not stop a file from
        // being included.
        disabled = {QvInstructionsLoader::normalisePath(u + "/rules/disabled.md"),
                    QvInstructionsLoader::normalisePath(u + "/style.md")};
    }
    ~InstructionsLoaderTest() override
    {
        qputenv("HOME", previousHome);
        FileToolsSandbox::resetForTests();
    }

    static void put(const QString& path, const QString& text)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text.toUtf8());
    }

    // The disabled set is looked up in the fixture when the loader asks for it, so a test can
    // change it after the loader is built; user and project are fixed copies.
    std::unique_ptr<QvInstructionsLoader> loader(std::optional<QString> user = QStringLiteral("42"), QString project = "p1")
    {
        return std::make_unique<QvInstructionsLoader>([user] { return user; }, [project] { return project; },
                                                      [this] { return setOf(disabled); });
    }

    static QStringList shownFiles(const QString& text)
    {
        static const JsRegExp heading = JsRegExp::compile("^Contents of (.*) \\((.*)\\):$", "gm");
        QStringList out;
        for (const JsMatch& m : heading.matchAll(text))
            out.append(m.captures[1] + " | " + m.captures[2]);
        return out;
    }

    test::TempAppRoot appRoot;
    QByteArray previousHome;
    QString root;
    QString home;
    QSet<QString> disabled;
};

TEST_F(InstructionsLoaderTest, AssemblesLevelsRulesAndIncludes)
{
    const auto l = loader();
    const QString text = test::runTask(l->load());
    const QString u = QvInstructionsLoader::normalisePath(root + "/user_42");
    const QString sep = QDir::separator();
    // Levels come in the order app, user, project, with a level's rules after its own file and
    // that file's includes. Level files and rules are shown relative to the data root, includes by
    // their full path.
    EXPECT_EQ(shownFiles(text), (QStringList{
                                    "INSTRUCTIONS.md | the app's global instructions",
                                    "rules" + sep + "a.md | the app's global instructions",
                                    "user_42/INSTRUCTIONS.md | user's global instructions for all projects",
                                    u + "/style.md | user's global instructions for all projects",
                                    u + "/docs/a.md | user's global instructions for all projects",
                                    u + "/notes old.md | user's global instructions for all projects",
                                    u + "/chain/1.md | user's global instructions for all projects",
                                    u + "/chain/2.md | user's global instructions for all projects",
                                    u + "/chain/3.md | user's global instructions for all projects",
                                    u + "/chain/4.md | user's global instructions for all projects",
                                    "user_42/rules" + sep + "nested" + sep + "c.md | user's global instructions for all projects",
                                    "user_42/rules" + sep + "star.md | user's global instructions for all projects",
                                    "user_42/projects/p1/INSTRUCTIONS.local.md | user's private project instructions",
                                }));
    EXPECT_TRUE(text.startsWith("User instructions are shown below. Be sure to adhere to these instructions. IMPORTANT: "
                                "These instructions OVERRIDE any default behavior and you MUST follow them exactly as "
                                "written.\n\nContents of INSTRUCTIONS.md (the app's global instructions):\n\nManaged text\n"
                                "after\n\nContents of rules"));
    EXPECT_TRUE(text.contains("Style: short.\n@./INSTRUCTIONS.md")) << "an include is read even when it is disabled";
    for (const char* absent : {"PRIVATE KEY", "OUTSIDE", "ANOTHER USER", "IGNORED", "DISABLED", "Chain 5", "TS rule",
                               "description: managed", "hidden", "not a rules file", "PNG"})
        EXPECT_FALSE(text.contains(absent)) << absent;

    // The path-scoped rule waits for a matching file, its include folded in.
    const QString cwd = appRoot.path() + "/work";
    // Three near misses: lib/ is not src/, the second file lies outside the working directory, and
    // b.js has the wrong ending.
    EXPECT_EQ(l->loadConditionalRules({cwd + "/lib/x.ts", "/elsewhere/src/y.ts", cwd + "/src/a/b.js"}, cwd), QStringList{});
    // src/app/x.ts and src/z.ts both match, the latter because ** may stand for no folder at all,
    // yet the rule comes back once. A relative path and a trailing slash on the directory are
    // accepted.
    const QStringList rules = l->loadConditionalRules({cwd + "/lib/x.ts", cwd + "/src/app/x.ts", "src/z.ts"}, cwd + "/");
    EXPECT_EQ(rules, QStringList{"Contents of user_42/rules" + sep + "b.md (user's global instructions for all projects):\n\n"
                                 "TS rule\n@../extra.md\n\nExtra text"});
}

TEST_F(InstructionsLoaderTest, IncludesReachTheInstructionFoldersAndTheProjectOnly)
{
    const QString u = root + "/user_42";
    const QString p = u + "/projects/p1";
    put(u + "/mcp.json", "USER MCP");
    put(u + "/agent-memory/helper/MEMORY.md", "AGENT MEMORY");
    put(p + "/mcp.json", "PROJECT MCP");
    put(p + "/mcp.local.json", "LOCAL MCP");
    put(p + "/settings.json", "PROJECT SETTINGS");
    put(p + "/hooks/hooks.json", "PROJECT HOOKS");
    put(p + "/agents/helper.md", "AGENT FILE");
    put(p + "/sessions/s1.stats.json", "TRANSCRIPT STATS");
    put(p + "/memory/note.md", "MEMORY NOTE");
    put(u + "/projects/p2/INSTRUCTIONS.md", "OTHER PROJECT");
    put(p + "/docs/guide.md", "Project guide");
    // QFile::link takes the target first. The three links sit in an includable folder but lead to
    // another project, to mcp.json and to the memory folder, so judging the written path alone
    // would let them through.
    ASSERT_TRUE(QFile::link(u + "/projects/p2/INSTRUCTIONS.md", p + "/docs/linked.md"));
    ASSERT_TRUE(QFile::link(p + "/mcp.json", p + "/docs/mcp-link.md"));
    ASSERT_TRUE(QFile::link(p + "/memory", p + "/docs/memory-link"));
    QString appData;
    for (const char* folder : {"composer_drafts", "friend_media", "browser_downloads", "browser_screenshots", "tmp/chat-images"}) {
        put(u + "/" + folder + "/kept.md", QStringLiteral("APP DATA ") + QLatin1String(folder));
        put(p + "/" + folder + "/kept.md", QStringLiteral("APP DATA ") + QLatin1String(folder));
        appData += " @../../" + QString::fromLatin1(folder) + "/kept.md @./" + QString::fromLatin1(folder) + "/kept.md";
    }
    const QString fromHome = QDir(home).relativeFilePath(p + "/mcp.json");
    // The project's mcp.json is named directly, through a link, through docs/.., by its absolute
    // path and from ~; no spelling may get it in.
    put(p + "/INSTRUCTIONS.md", "Project text\n@./docs/guide.md @./mcp.json @mcp.local.json @./settings.json @hooks/hooks.json "
                                "@agents/helper.md @sessions/s1.stats.json @memory/note.md @../p2/INSTRUCTIONS.md "
                                "@./docs/linked.md @./docs/mcp-link.md @./docs/memory-link/note.md @../../mcp.json "
                                "@../../agent-memory/helper/MEMORY.md @./docs/../mcp.json @" + p + "/mcp.json @~/" + fromHome + appData);
    const QString text = test::runTask(loader()->load());
    EXPECT_TRUE(text.contains("Project text")) << text.toStdString();
    // The allowed include proves that includes work in this file, so the absences below are not
    // just the result of nothing being read.
    EXPECT_TRUE(text.contains("Project guide"));
    for (const char* absent : {"USER MCP", "AGENT MEMORY", "PROJECT MCP", "LOCAL MCP", "PROJECT SETTINGS", "PROJECT HOOKS",
                               "AGENT FILE", "TRANSCRIPT", "MEMORY NOTE", "OTHER PROJECT", "APP DATA"})
        EXPECT_FALSE(text.contains(absent)) << absent;
}

// A level's own file is judged where it leads, like an include: one linked to a file elsewhere
// on the disk or to another project's instructions brings nothing into the prompt.
TEST_F(InstructionsLoaderTest, ALevelFileThatLinksOutBringsNothingIn)
{
    const QString u = root + "/user_42";
    const QString p = u + "/projects/p1";
    const QString outside = QDir(appRoot.path()).filePath("elsewhere/notes.md");
    put(outside, "OUTSIDE TEXT");
    put(u + "/projects/p2/INSTRUCTIONS.md", "OTHER PROJECT");
    QFile::remove(p + "/INSTRUCTIONS.md");
    ASSERT_TRUE(QFile::link(outside, p + "/INSTRUCTIONS.md"));
    ASSERT_TRUE(QFile::remove(p + "/INSTRUCTIONS.local.md"));
    ASSERT_TRUE(QFile::link(u + "/projects/p2/INSTRUCTIONS.md", p + "/INSTRUCTIONS.local.md"));
    const QString text = test::runTask(loader()->load());
    EXPECT_FALSE(text.contains("OUTSIDE TEXT")) << text.toStdString();
    EXPECT_FALSE(text.contains("OTHER PROJECT")) << text.toStdString();
}

TEST_F(InstructionsLoaderTest, CachesUntilInvalidatedOrTheDisabledSetChanges)
{
    const auto l = loader();
    // Overlapping loads wait for the one read.
    Task<QString> first = l->load();
    Task<QString> second = l->load();
    const QString a = test::runTask(std::move(first));
    const QString b = test::runTask(std::move(second));
    EXPECT_FALSE(a.isEmpty());
    EXPECT_EQ(a, b);

    // Changes the file behind the cache: the next load must still give the old text, until
    // invalidateAll() is called.
    put(root + "/user_42/projects/p1/INSTRUCTIONS.local.md", "Local text, edited");
    EXPECT_EQ(test::runTask(l->load()), a);
    QvInstructionsLoader::invalidateAll();
    const QString edited = test::runTask(l->load());
    EXPECT_TRUE(edited.contains("Local text, edited"));

    // No invalidation here: a load that gets a different disabled set than the last one has to
    // read again.
    disabled.insert(QvInstructionsLoader::normalisePath(root + "/user_42/projects/p1/INSTRUCTIONS.local.md"));
    const QString withoutLocal = test::runTask(l->load());
    EXPECT_FALSE(withoutLocal.contains("Local text"));
    EXPECT_EQ(l->loadConditionalRules({"/w/src/a/b.ts"}, "/w").size(), 1) << "read again, rules not doubled";

    // A failing disabled-files source keeps the last set.
    QvInstructionsLoader failing([] { return std::optional<QString>("42"); }, [] { return QString("p1"); },
                                 [] { return brokenSource(); });
    // A new loader starts with an empty last set, so the local notes that the other loader leaves
    // out are back.
    EXPECT_TRUE(test::runTask(failing.load()).contains("Local text, edited"));
}

TEST_F(InstructionsLoaderTest, NothingWithoutAUserAndNoProjectLevelsWithoutAProject)
{
    EXPECT_EQ(test::runTask(loader(std::nullopt)->load()), "");
    EXPECT_EQ(test::runTask(loader(QString())->load()), "");
    const QString noProject = test::runTask(loader("42", "")->load());
    EXPECT_FALSE(noProject.contains("Local text"));
    EXPECT_TRUE(noProject.contains("User text"));
    EXPECT_FALSE(test::runTask(loader("42", "../42")->load()).contains("Local text"));

    FileToolsSandbox::resetForTests();
    const auto l = loader();
    // Without a data root the read throws. The same loader is used again below, so nothing of the
    // failure may stay cached.
    EXPECT_ANY_THROW(test::runTask(l->load()));
    FileToolsSandbox::warmAppDataRoot();
    EXPECT_TRUE(test::runTask(l->load()).contains("User text")) << "a failed read is not kept as an empty one";
}

// Hooks hear of every file read, of includes as such, and of a path rule once when it first matches.
TEST_F(InstructionsLoaderTest, AnnouncesLoadedFilesToHooks)
{
    HookDispatcher::Callbacks cb;
    cb.executorFor = [](const HookConfig& config) -> std::shared_ptr<const HookExecutor> {
        static const auto command = std::make_shared<const CommandHookExecutor>();
        return config.type() == HookType::command ? command : nullptr;
    };
    setCurrentHookDispatcher(std::make_shared<const HookDispatcher>(std::move(cb)));
    const QString sid = QStringLiteral("conv-instructions");
    processstate::setSessionId(sid);
    const QString out = appRoot.path() + "/events.jsonl";
    // The hook receives its event as JSON on standard input; the extra echo ends the line, so that
    // events() can split the file by lines and skip the blank ones.
    const Json hook{{"type", "command"}, {"command", QString("cat >> '" + out + "'; echo >> '" + out + "'").toStdString()}};
    globalHookRegistry().updateUserHooks(
        sid, hooksSettingsFromJson(Json{{"InstructionsLoaded", Json::array({Json{{"hooks", Json::array({hook})}}})}}));

    const auto l = loader();
    test::runTask(l->load());
    l->loadConditionalRules({"/w/src/x/a.ts"}, "/w");
    l->loadConditionalRules({"/w/src/x/b.ts"}, "/w");
    const auto events = [&] {
        QFile f(out);
        QStringList lines;
        if (f.open(QIODevice::ReadOnly))
            for (const QByteArray& line : f.readAll().split('\n'))
                if (!line.trimmed().isEmpty())
                    lines.append(QString::fromStdString(parseJson(line).value("load_reason", "")) + " "
                                 + QFileInfo(QString::fromStdString(parseJson(line).value("file_path", ""))).fileName());
        return lines;
    };
    // 14 is the length of the list expected below: 7 includes, 6 session starts and 1 path match.
    const bool all = test::waitUntil([&] { return events().size() >= 14; }, 10000);
    // Long enough for a second announcement of the path rule to show, and for the hooks to end.
    test::waitUntil([] { return false; }, 500);
    // The global state is undone before the assertions, because a failed ASSERT_TRUE leaves the
    // test at once.
    globalHookRegistry().removeUserHooks(sid);
    setCurrentHookDispatcher(nullptr);
    processstate::setSessionId(QString());
    ASSERT_TRUE(all) << events().join(", ").toStdString();
    QStringList got = events();
    // Sorted, so the order in which the hooks happen to write does not matter.
    got.sort();
    // a.md appears twice: the app's rule as a session start and docs/a.md as an include. The two
    // INSTRUCTIONS.md are the app's and the user's. empty.md and extra.md have no line.
    EXPECT_EQ(got, (QStringList{"include 1.md", "include 2.md", "include 3.md", "include 4.md", "include a.md",
                                "include notes old.md", "include style.md", "path_glob_match b.md",
                                "session_start INSTRUCTIONS.local.md", "session_start INSTRUCTIONS.md",
                                "session_start INSTRUCTIONS.md", "session_start a.md", "session_start c.md",
                                "session_start star.md"}));
}

} // namespace
