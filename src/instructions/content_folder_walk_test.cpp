// Every folder of outside content the agent reads (rules, skills, commands, agents) planted with
// what real trees and attacks bring: links back into themselves, links out of their root, a
// tree deeper than anyone writes by hand and a file far larger than a prompt.
#include "agents/custom_agent_loader.h"
#include "instructions/qv_instructions_loader.h"
#include "plugin_system/plugin_agents.h"
#include "plugin_system/plugin_loader.h"
#include "skills/filesystem_skill_loader.h"
#include "tools/file_tools_sandbox.h"
#include "utils/files/folder_walk.h"

#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

using namespace tallisk;

namespace {

void put(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

void link(const QString& target, const QString& at)
{
    QDir().mkpath(QFileInfo(at).absolutePath());
    ASSERT_TRUE(QFile::link(target, at)) << at.toStdString();
}

Task<QSet<QString>> noneDisabled() { co_return QSet<QString>(); }

// One folder kind: where its folder lies, how an entry named `name` holding `body` is laid down
// under a folder, and the text of everything the loader took in.
struct Kind {
    const char* name;
    std::function<QString(const QString& appData)> folder;
    std::function<void(const QString& dir, const QString& name, const QByteArray& body)> plant;
    std::function<QString(const QString& folder)> load;
    // Whether the loader walks below the folder's own entries (and so can be cut by a deep tree).
    bool nested = true;
    // Whether the loader reads what it listed through the walk (plugins read through their own record).
    bool readsWhatWasListed = true;
};

QByteArray frontmatter(const QString& name, const QByteArray& body)
{
    return "---\nname: " + name.toUtf8() + "\ndescription: planted " + name.toUtf8() + "\n---\n" + body + "\n";
}

QString skillText(const QList<PromptCommand>& commands)
{
    QString out;
    for (const PromptCommand& c : commands)
        out += c.content + u'\n';
    return out;
}

// A plugin whose only folder of the kind is the one under test; its root is that folder's parent.
LoadedPlugin pluginAround(const QString& folder, std::optional<QString> LoadedPlugin::*where)
{
    LoadedPlugin p;
    p.name = QStringLiteral("planted");
    p.source = QStringLiteral("planted@market");
    p.path = QFileInfo(folder).path();
    p.*where = folder;
    return p;
}

const Kind kKinds[] = {
    {"rules",
     [](const QString& appData) { return appData + "/user_42/rules"; },
     [](const QString& dir, const QString& name, const QByteArray& body) { put(dir + "/" + name + ".md", body); },
     [](const QString&) {
         QvInstructionsLoader loader([] { return std::optional<QString>("42"); }, [] { return QString(); }, [] { return noneDisabled(); });
         return test::runTask(loader.load());
     }},
    {"skills",
     [](const QString& appData) { return appData + "/user_42/skills"; },
     [](const QString& dir, const QString& name, const QByteArray& body) { put(dir + "/" + name + "/SKILL.md", frontmatter(name, body)); },
     [](const QString& folder) { return skillText(FilesystemSkillLoader::readSkillsFolder(folder, CommandSource::userSettings)); }},
    {"commands",
     [](const QString& appData) { return appData + "/user_42/commands"; },
     [](const QString& dir, const QString& name, const QByteArray& body) { put(dir + "/" + name + ".md", frontmatter(name, body)); },
     [](const QString& folder) { return skillText(FilesystemSkillLoader::readCommandsFolder(folder, CommandSource::userSettings)); }},
    {"agents",
     [](const QString& appData) { return appData + "/user_42/agents"; },
     [](const QString& dir, const QString& name, const QByteArray& body) { put(dir + "/" + name + ".md", frontmatter(name, body)); },
     [](const QString& folder) {
         QString out;
         for (const SubagentDefinition& d : loadAgentsFromDir(folder, SubagentSource::user))
             out += d.systemPrompt() + u'\n';
         return out;
     }},
    {"plugin commands",
     [](const QString& appData) { return appData + "/plugins/planted/commands"; },
     [](const QString& dir, const QString& name, const QByteArray& body) { put(dir + "/" + name + ".md", frontmatter(name, body)); },
     [](const QString& folder) { return skillText(loadPluginCommandsAndSkills(pluginAround(folder, &LoadedPlugin::commandsPath), "42")); },
     true, false},
    {"plugin skills",
     [](const QString& appData) { return appData + "/plugins/planted/skills"; },
     [](const QString& dir, const QString& name, const QByteArray& body) { put(dir + "/" + name + "/SKILL.md", frontmatter(name, body)); },
     [](const QString& folder) { return skillText(loadPluginCommandsAndSkills(pluginAround(folder, &LoadedPlugin::skillsPath), "42")); },
     false, false},
    {"plugin agents",
     [](const QString& appData) { return appData + "/plugins/planted/agents"; },
     [](const QString& dir, const QString& name, const QByteArray& body) { put(dir + "/" + name + ".md", frontmatter(name, body)); },
     [](const QString& folder) {
         QString out;
         for (const SubagentDefinition& d : loadPluginAgents(pluginAround(folder, &LoadedPlugin::agentsPath), "42"))
             out += d.systemPrompt() + u'\n';
         return out;
     },
     true, false},
};

class ContentFolderWalkTest : public ::testing::Test {
protected:
    ContentFolderWalkTest() { appData = FileToolsSandbox::warmAppDataRoot(); }
    ~ContentFolderWalkTest() override { FileToolsSandbox::resetForTests(); }

    test::TempAppRoot appRoot;
    QString appData;
};

TEST_F(ContentFolderWalkTest, LoopsOutwardLinksDeepTreesAndHugeFilesBringNothingIn)
{
    // The process's own environment, reachable through /proc, must never become a prompt.
    qputenv("TALLISK_PLANTED_ENV", "ENVIRON-ENTRY");
    // What the deep tree cut off is told, whichever loader walked.
    std::mutex mutex;
    QStringList cut;
    FolderWalk::setCutNotice([&](const QString& root) {
        const std::lock_guard lock(mutex);
        cut << root;
    });
    const std::shared_ptr<void> unset(nullptr, [](void*) { FolderWalk::setCutNotice({}); });
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const QString folder = kind.folder(appData);
        const QString outside = appRoot.path() + "/outside-" + kind.name;
        kind.plant(folder, "legit", "LEGIT-ENTRY");
        kind.plant(outside, "stolen", "OUTSIDE-ENTRY");
        put(outside + "/secret.md", frontmatter("secret", "OUTSIDE-FILE"));
        // Two links back into the folder: the walk that follows them never ends.
        link(folder, folder + "/again");
        link(folder, folder + "/sub/once-more");
        link(outside, folder + "/elsewhere");
        link(outside + "/secret.md", folder + "/secret.md");
        link(outside + "/stolen", folder + "/stolen-skill");
        if (QFileInfo::exists("/proc/self/environ")) {
            link("/proc/self/environ", folder + "/env.md");
            link("/proc/self/environ", folder + "/env/SKILL.md");
        }
        QString deep = folder;
        for (int i = 0; i < 40; ++i)
            deep += "/d";
        kind.plant(deep, "deep", "DEEP-ENTRY");
        kind.plant(folder, "huge", "HUGE-ENTRY" + QByteArray(24 * 1024 * 1024, 'x'));

        const QString text = kind.load(folder);
        EXPECT_EQ(text.count("LEGIT-ENTRY"), 1);
        for (const char* marker : {"OUTSIDE-ENTRY", "OUTSIDE-FILE", "DEEP-ENTRY", "HUGE-ENTRY", "ENVIRON-ENTRY"})
            EXPECT_FALSE(text.contains(QLatin1String(marker))) << marker;
        EXPECT_LT(text.size(), 1024 * 1024);
        const std::lock_guard lock(mutex);
        EXPECT_EQ(kind.nested, std::any_of(cut.begin(), cut.end(), [&](const QString& root) { return root == folder || root.startsWith(folder + u'/'); }))
            << cut.join(u' ').toStdString();
    }
}

// A file the walk listed and then swapped for a link out of the folder, just before the loader
// reads it: the read reaches the listed file or nothing, never what the link names.
TEST_F(ContentFolderWalkTest, AFileSwappedForALinkAfterTheWalkListedItBringsNothingIn)
{
    for (const Kind& kind : kKinds) {
        if (!kind.readsWhatWasListed)
            continue;
        SCOPED_TRACE(kind.name);
        const QString folder = kind.folder(appData);
        const QString outside = appRoot.path() + "/swap-target-" + kind.name;
        kind.plant(folder, "legit", "LEGIT-ENTRY");
        kind.plant(folder, "swapped", "LISTED-ENTRY");
        kind.plant(outside, "swapped", "OUTSIDE-ENTRY");
        int swaps = 0;
        FolderWalk::setBeforeRead([&](const WalkedFile& file) {
            const QString rel = QDir(folder).relativeFilePath(file.path);
            if (!rel.startsWith(QLatin1String("swapped")))
                return;
            ++swaps;
            QFile::remove(file.path);
            QFile::link(outside + u'/' + rel, file.path);
        });
        const std::shared_ptr<void> unset(nullptr, [](void*) { FolderWalk::setBeforeRead({}); });
        const QString text = kind.load(folder);
        EXPECT_EQ(swaps, 1);
        EXPECT_TRUE(text.contains(QLatin1String("LEGIT-ENTRY")));
        EXPECT_FALSE(text.contains(QLatin1String("OUTSIDE-ENTRY")));
    }
}

// Every folder kind whose own folder is a link to somewhere else: what lies there stays out.
TEST_F(ContentFolderWalkTest, AFolderThatIsItselfALinkBringsNothingIn)
{
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const QString folder = kind.folder(appData);
        const QString outside = appRoot.path() + "/linked-root-" + kind.name;
        kind.plant(outside, "stolen", "OUTSIDE-ENTRY");
        QDir().mkpath(QFileInfo(folder).path());
        link(outside, folder);
        EXPECT_FALSE(kind.load(folder).contains(QLatin1String("OUTSIDE-ENTRY")));
    }
    const QString real = appRoot.path() + "/real-root";
    put(real + "/a.md", "a");
    link(real, appRoot.path() + "/linked");
    QStringList seen;
    const FolderWalkReport report = FolderWalk::walk(appRoot.path() + "/linked", [&](const QFileInfo& e, int) {
        seen << e.fileName();
        return true;
    });
    EXPECT_EQ(seen, QStringList());
    EXPECT_EQ(report.refused, QStringList{appRoot.path() + "/linked"});
}

// A folder reached both by its own name and by a link inside the root counts once, under its own
// name; links out of the root and links to nothing are refused, and the walk says so.
TEST_F(ContentFolderWalkTest, TheWalkerJudgesLinksWhereTheyResolve)
{
    const QString root = appRoot.path() + "/tree";
    put(root + "/real/a.md", "a");
    link(root + "/real", root + "/alias");
    link(appRoot.path(), root + "/up");
    link(root + "/missing", root + "/dangling");
    QStringList seen;
    const FolderWalkReport report = FolderWalk::walk(root, [&](const QFileInfo& e, int) {
        seen << QDir(root).relativeFilePath(e.filePath());
        return true;
    });
    EXPECT_EQ(seen, (QStringList{"real", "real/a.md"}));
    EXPECT_EQ(report.refused, (QStringList{root + "/alias", root + "/dangling", root + "/up"}));
    EXPECT_FALSE(report.cut);
}

} // namespace
