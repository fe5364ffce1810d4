// The question and the decision on a file tool's write judge the file the write lands in: through
// a link that is the link's target, and the name is taken as the tool takes it, spaces and all.
#include "tests/support/file_tools_fixture.h"
#include "tests/support/permission_stand_in_tools.h"

#include "utils/permissions/permission_engine.h"

using namespace tallisk;

namespace {

class FileWritePermissionTest : public test::FileToolsFixture {
protected:
    // The registered tools that change the file their file_path names.
    QStringList fileWritingTools() const
    {
        QStringList out;
        const Json probe{{"file_path", "x.txt"}};
        for (const auto& tool : registry.tools())
            if (tool->effect() == ToolEffect::changes)
                if (const std::optional<QString> p = tool->getPath(probe); p && p->endsWith(QStringLiteral("/x.txt")))
                    out << tool->name();
        return out;
    }

    PermissionOutcome decide(const QString& tool, const QString& file, const char* mode, Json allow, Json deny, const QString& cwd = {})
    {
        const QvPermissionContext x = test::standInPermissionContext(
            Json{{"mode", mode}, {"cwd", (cwd.isEmpty() ? work : cwd).toStdString()}, {"allow", allow}, {"deny", deny}});
        const PermissionEngine engine(std::shared_ptr<const ToolRegistry>(&registry, [](const ToolRegistry*) {}));
        const Json input{{"file_path", file.toStdString()}, {"content", "x"}, {"old_string", "a"}, {"new_string", "b"}};
        return runTask(engine.decide(x, toJsonText(input), tool));
    }

    static void link(const QString& target, const QString& at) { ASSERT_TRUE(QFile::link(target, at)) << at.toStdString(); }
};

std::string word(const PermissionDecision& d)
{
    return std::holds_alternative<PermissionAllow>(d) ? "allow" : std::holds_alternative<PermissionDeny>(d) ? "deny" : "ask";
}

TEST_F(FileWritePermissionTest, AWriteThroughALinkIsJudgedAndShownWhereItLands)
{
    const QString outside = QDir(workDir.path()).filePath(QStringLiteral("outside"));
    ASSERT_TRUE(QDir().mkpath(outside) && QDir().mkpath(path(QStringLiteral("secret"))));
    writeFile(QStringLiteral("real.txt"), "r");
    writeFile(QStringLiteral("secret/s.txt"), "s");
    link(path(QStringLiteral("real.txt")), path(QStringLiteral("in.txt")));
    link(QStringLiteral("../outside/evil.txt"), path(QStringLiteral("new.txt"))); // dangling
    link(outside, path(QStringLiteral("dirlink")));
    link(QStringLiteral("secret/s.txt"), path(QStringLiteral("sec.txt")));
    const QString evil = QDir(outside).filePath(QStringLiteral("evil.txt"));

    struct Case {
        const char* name;
        const char* mode;
        Json allow;
        Json deny;
        const char* decision;
        QString lands; // empty: no link on the way
    };
    const Json none = Json::array();
    const std::vector<Case> cases{
        {"in.txt", "acceptEdits", none, none, "allow", path(QStringLiteral("real.txt"))},
        {"in.txt", "default", none, none, "ask", path(QStringLiteral("real.txt"))},
        {"new.txt", "acceptEdits", none, none, "ask", evil},
        {"new.txt", "default", Json::array({"Edit(new.txt)", "Write(new.txt)"}), none, "ask", evil},
        {"dirlink/v.txt", "acceptEdits", none, none, "ask", QDir(outside).filePath(QStringLiteral("v.txt"))},
        {"sec.txt", "acceptEdits", none, Json::array({"Edit(secret/**)"}), "deny", path(QStringLiteral("secret/s.txt"))},
        {"new.txt", "acceptEdits", none, Json::array({"Edit(new.txt)"}), "deny", evil},
        {"real.txt", "default", none, none, "ask", QString()},
    };
    const QStringList tools = fileWritingTools();
    ASSERT_TRUE(tools.contains(QStringLiteral("Write")) && tools.contains(QStringLiteral("Edit"))) << tools.join(u',').toStdString();
    for (const QString& tool : tools)
        for (const Case& c : cases) {
            const std::string where = tool.toStdString() + " " + c.name + " " + c.mode;
            const PermissionOutcome o = decide(tool, QString::fromUtf8(c.name), c.mode, c.allow, c.deny);
            EXPECT_EQ(word(o.decision), c.decision) << where << ": " << o.logReason.toStdString();
            const auto* ask = std::get_if<PermissionAskConfirm>(&o.decision);
            if (!ask)
                continue;
            if (c.lands.isEmpty()) {
                EXPECT_FALSE(ask->message.contains(QStringLiteral("link"))) << where;
                continue;
            }
            EXPECT_TRUE(ask->title.contains(c.lands)) << where << ": " << ask->title.toStdString();
            EXPECT_TRUE(ask->message.contains(c.lands) && ask->message.contains(path(QString::fromUtf8(c.name))))
                << where << ": " << ask->message.toStdString();
            ASSERT_TRUE(ask->shownMessage) << where;
        }
}

// A project opened through a link of its own (a home folder on another disk, say) holds its files
// as they are named there: no write in it is a write through a link.
TEST_F(FileWritePermissionTest, AProjectReachedThroughALinkWritesItsOwnFiles)
{
    const QString linked = QDir(workDir.path()).filePath(QStringLiteral("project-link"));
    link(work, linked);
    writeFile(QStringLiteral("plain.txt"), "p");
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("sub"))));
    const Json none = Json::array();
    for (const char* file : {"plain.txt", "fresh.txt", "sub/inner.txt"}) {
        SCOPED_TRACE(file);
        const PermissionOutcome accepted = decide(QStringLiteral("Write"), QString::fromUtf8(file), "acceptEdits", none, none, linked);
        EXPECT_EQ(word(accepted.decision), "allow") << accepted.logReason.toStdString();
        const PermissionOutcome asked = decide(QStringLiteral("Write"), QString::fromUtf8(file), "default", none, none, linked);
        const auto* ask = std::get_if<PermissionAskConfirm>(&asked.decision);
        ASSERT_NE(ask, nullptr);
        EXPECT_FALSE(ask->message.contains(QStringLiteral("link"))) << ask->message.toStdString();
    }
}

// A name with its own spaces is another file than the trimmed one, for the rules as for the tool.
TEST_F(FileWritePermissionTest, RulesJudgeTheNameTheToolWrites)
{
    struct Case {
        const char* denied;
        const char* written;
        bool deny;
    };
    // A name that ends in a space is asked about anyway (Windows would drop it); it is denied
    // only by the rule that names it.
    const std::vector<Case> cases{
        {"a", "a", true},     {"a", "a ", false},   {"a ", "a", false},   {"a ", "a ", true},  {"a", " a", false},
        {" a", "a", false},   {" a", " a", true},   {"a", "a\t", false},  {"a", "a\n", false},  {"a\t", "a\t", true},
    };
    for (const Case& c : cases) {
        const QString rule = QStringLiteral("Edit(") + QString::fromUtf8(c.denied) + u')';
        const PermissionOutcome o = decide(QStringLiteral("Write"), QString::fromUtf8(c.written), "acceptEdits", Json::array(),
                                           Json::array({rule.toStdString()}));
        EXPECT_EQ(word(o.decision) == "deny", c.deny) << "deny [" << c.denied << "] write [" << c.written << "]: "
                                                << o.logReason.toStdString();
    }
    // The file the tool writes for such a name is the one the rules judged.
    writeFile(QStringLiteral("a"), "keep");
    ASSERT_TRUE(data(QStringLiteral("Write"), Json{{"file_path", path(QStringLiteral("a ")).toStdString()}, {"content", "x"}}).is_object());
    EXPECT_EQ(readFile(path(QStringLiteral("a"))), QByteArray("keep"));
    EXPECT_EQ(readFile(path(QStringLiteral("a "))), QByteArray("x"));
}

} // namespace

// The save writes the file the decision judged: a link re-pointed between the card and the write
// leaves the other file alone, and the result says why.
TEST_F(FileWritePermissionTest, ALinkRepointedAfterTheDecisionIsNotWrittenThrough)
{
    const QString outside = QDir(workDir.path()).filePath(QStringLiteral("outside"));
    QDir().mkpath(outside);
    const QString shown = QDir(outside).filePath(QStringLiteral("shown.txt"));
    const QString other = QDir(outside).filePath(QStringLiteral("other.txt"));
    const QString at = path(QStringLiteral("new.txt"));
    link(shown, at);
    const PermissionOutcome o = decide(QStringLiteral("Write"), QStringLiteral("new.txt"), "acceptEdits", Json::array(), Json::array());
    ASSERT_TRUE(o.judgedWrite.has_value());
    EXPECT_EQ(o.judgedWrite->target, shown);

    ASSERT_TRUE(QFile::remove(at));
    link(other, at);
    DispatchOptions d;
    d.userApproved = true;
    d.judgedWrite = o.judgedWrite;
    const Json result = runTask(registry.dispatch(nullptr, toJsonText(Json{{"file_path", "new.txt"}, {"content", "payload"}}), "Write", "t", d)).result;
    EXPECT_FALSE(QFileInfo::exists(other));
    EXPECT_FALSE(QFileInfo::exists(shown));
    EXPECT_TRUE(QString::fromStdString(result.dump()).contains(QStringLiteral("no longer leads to"))) << result.dump();

    // Re-pointed back, the approved write is made where the card said.
    ASSERT_TRUE(QFile::remove(at));
    link(shown, at);
    runTask(registry.dispatch(nullptr, toJsonText(Json{{"file_path", "new.txt"}, {"content", "payload"}}), "Write", "t2", d));
    EXPECT_TRUE(QFileInfo::exists(shown));
    EXPECT_FALSE(QFileInfo::exists(other));
}
