/*
 * Runs the plugin storage code against real files under a temporary app root, from path building
 * and the installed-plugins registry through loading to uninstalling. A test puts plugin folders
 * in place and records them through the registry manager, or writes raw registry bytes, then calls
 * the code and checks both its answer and what is left on disk. The registry manager holds state
 * for the whole process, so the fixture clears it before and after a test, and tests that need a
 * fresh start midway clear it themselves. Installations tie a plugin id to a scope, an optional
 * project path and a folder, and most checks turn on which of these still refer to a folder.
 */
#include "plugin_system/plugin_manager.h"

#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/plugin_agents.h"
#include "plugin_system/plugin_dependencies.h"
#include "plugin_system/plugin_loader_core.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_mcpb_handler.h"
#include "tests/support/skill_test_files.h"
#include "tests/support/temp_app_root.h"
#include "tasks/local_agent/agent_memory.h"
#include "tools/file_tools_sandbox.h"
#include "utils/failures.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace tallisk;
using namespace tallisk::test;
using namespace tallisk::InstalledPluginsManager;

namespace {

// Clears the registry manager on both sides of a test: before, so a test does not begin with
// installations of a previous app root, and after, so nothing it recorded reaches the tests that
// follow in the same process.
class PluginManagerTest : public ::testing::Test {
protected:
    // A member is constructed before SetUp and destroyed after TearDown, so both run while the
    // temporary root exists.
    TempAppRoot appRoot;
    const QString user = QStringLiteral("u1");

    void SetUp() override
    {
        // The reset comes before the warm-up, since the sandbox functions are static and a
        // previous test ran with another root.
        FileToolsSandbox::resetForTests();
        FileToolsSandbox::warmAppDataRoot();
        resetForTests();
    }
    void TearDown() override { resetForTests(); }

    // A cached plugin folder with a manifest; returns its path.
    QString cachePlugin(const QString& id, const QString& version, const Json& manifestExtra = Json::object())
    {
        // Uses the same path function as the loader's fallback, so a test may register the
        // returned path or leave the loader to find the folder by id and version.
        const QString path = PluginDirectories::versionedCachePath(user, id, version);
        // The manifest name is the part of the id before "@": "p@m" gives "p".
        Json m = {{"name", parsePluginIdentifier(id).name.toStdString()}, {"version", version.toStdString()}};
        // Extra keys are merged last, so they would replace a name or version given above.
        m.update(manifestExtra);
        writeSkillFile(path + "/.dovivo-plugin/plugin.json", toJsonBytes(m));
        return path;
    }

    // Bypasses the manager's own save, which lets a test store bytes that a save would not
    // produce.
    void writeRegistry(const QByteArray& bytes) { writeSkillFile(PluginDirectories::installedPluginsFilePath(user), bytes); }

    // The source of a loaded plugin is its full id. List order is kept, so the comparisons also
    // check the order of loading.
    static QStringList ids(const QList<LoadedPlugin>& plugins)
    {
        QStringList out;
        for (const LoadedPlugin& p : plugins)
            out << p.source;
        return out;
    }
};

TEST_F(PluginManagerTest, PathsNeverClimbOutOfTheCache)
{
    const QString base = PluginDirectories::pluginsPath(user) + "/cache/";
    // The relative path is marketplace, name, version. An id without "@" has no marketplace and
    // "@tools" has an empty name; an empty part becomes a lone "+", so the path keeps its three
    // levels. Other characters become "+" and their hex code: "/" is "+2F", and "+" itself is
    // "+2B", so plain text cannot be mistaken for an escape. Dots stay in "1.0.0" but ".." as a
    // whole part becomes "+2E+2E".
    const struct {
        QString id, version, relative;
    } cases[] = {
        {"code-review@tools", "1.2.0", "tools/code-review/1.2.0"},
        {"notes", "0.1", "+/notes/0.1"},
        {"@tools", "1", "tools/+/1"},
        {"p@m", "..", "m/p/+2E+2E"},
        {"p@m", "", "m/p/+"},
        {"p@..", "1.0.0+build/7", "+2E+2E/p/1.0.0+2Bbuild+2F7"},
        {"../../x@m", "2.0 beta", "m/+2E.+2F..+2Fx/2.0+20beta"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PluginDirectories::versionedCachePath(user, c.id, c.version), base + c.relative) << c.id.toStdString();
    // Data is kept per plugin and not per version, in one folder named after the whole id, so the
    // "@" is escaped as well ("+40").
    EXPECT_TRUE(PluginDirectories::pluginDataDirPath(user, "code-review@tools").endsWith("/data/code-review+40tools"));
    // An empty id must not name the data root itself: deleting its folder would take every plugin's.
    EXPECT_TRUE(PluginDirectories::pluginDataDirPath(user, "").endsWith("/data/+"));
}

// A data folder an older build named lossily goes on to its plugin only while no other installed
// plugin's id folds to the same name: that one may have kept its data there.
TEST_F(PluginManagerTest, AnOlderDataFolderGoesOnlyToTheOnePluginItCanBelongTo)
{
    // The old naming put "-" for "@", so "my-tool@acme" and "my@tool-acme" both come out as
    // "my-tool-acme".
    const QString legacy = PluginDirectories::pluginsPath(user) + "/data/my-tool-acme";
    const struct {
        const char* what;
        QStringList installed;
        bool handed;
    } cases[] = {
        {"only its plugin", {"my-tool@acme"}, true},
        {"another id folds to it", {"my-tool@acme", "my@tool-acme"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one app root. Folders and registry state of the first case have to go,
        // or its installation would count among the ids that fold to the old name.
        PluginDirectories::removeTreeNoFollow(PluginDirectories::pluginsPath(user));
        InstalledPluginsManager::resetForTests();
        writeSkillFile(legacy + "/notes.txt", "my-tool's own");
        for (const QString& id : c.installed)
            addPluginInstallation(user, id, PluginScope::user, cachePlugin(id, "1"), std::nullopt, QString("1"));
        // In the second case the asking plugin is "my@tool-acme", and "my-tool@acme" is the other
        // possible owner that holds the hand-over back.
        const QString taker = c.installed.last();
        // Asking for the folder is what triggers the hand-over, so it has to come after the
        // installations are recorded.
        const QString data = PluginDirectories::pluginDataDir(user, taker);
        EXPECT_EQ(QFileInfo::exists(data + "/notes.txt"), c.handed);
        // The old place is checked too: a hand-over moves the notes and does not leave a second
        // copy behind.
        EXPECT_EQ(QFileInfo::exists(legacy + "/notes.txt"), !c.handed);
        EXPECT_NE(PluginDirectories::pluginDataDirPath(user, "my-tool@acme"), legacy) << "never the shared folder";
    }
}

TEST_F(PluginManagerTest, TheDataFolderSizeCountsOnlyRealBytes)
{
    // The size tests false for a missing folder and also for one whose files are empty, so a
    // caller need not tell these apart.
    EXPECT_FALSE(PluginDirectories::pluginDataDirSize(user, "p@m"));
    const QString data = PluginDirectories::pluginDataDir(user, "p@m");
    writeSkillFile(data + "/empty", "");
    EXPECT_FALSE(PluginDirectories::pluginDataDirSize(user, "p@m"));
    // Five bytes in a subfolder give 5: the sum goes down the tree, and the empty file adds
    // nothing.
    writeSkillFile(data + "/sub/file", "12345");
    EXPECT_EQ(PluginDirectories::pluginDataDirSize(user, "p@m"), 5);
    PluginDirectories::deletePluginDataDir(user, "p@m");
    EXPECT_FALSE(QFileInfo::exists(data));
}

// A copy keeps the links that stay inside the plugin, now pointing into the copy, and leaves out
// every link that leads out of it: up and out, absolute, into a sibling sharing the name's
// prefix, to a folder outside, or nowhere.
TEST_F(PluginManagerTest, CopiesKeepLinksInsideTheCopyAndNoneThatLeadOut)
{
    const QString src = appRoot.path() + "/src-plugin";
    writeSkillFile(src + "/a.txt", "A");
    writeSkillFile(src + "/sub/b.txt", "B");
    writeSkillFile(appRoot.path() + "/outside.txt", "O");
    writeSkillFile(appRoot.path() + "/src-plugin-sibling/c.txt", "C");
    // An absolute link copied as it stands would still point into the source folder, so the copy
    // has to redirect it; the relative one below resolves inside the copy by itself.
    ASSERT_TRUE(QFile::link(src + "/a.txt", src + "/inner-link"));
    ASSERT_TRUE(QFile::link("../a.txt", src + "/sub/relative-inner"));
    // One name for each way out set up below; a link added there needs its name here to be
    // checked.
    const QStringList outward{"outer-link", "sub/up-and-out", "sibling", "outer-folder", "dangling"};
    ASSERT_TRUE(QFile::link(appRoot.path() + "/outside.txt", src + "/outer-link"));
    ASSERT_TRUE(QFile::link("../../outside.txt", src + "/sub/up-and-out"));
    // This target's path begins with the text of the source path, so comparing bare prefixes
    // without a "/" at the end would take it for an inner one.
    ASSERT_TRUE(QFile::link(appRoot.path() + "/src-plugin-sibling/c.txt", src + "/sibling"));
    // The app root contains the source folder itself, so following this link would copy the plugin
    // into its own copy.
    ASSERT_TRUE(QFile::link(appRoot.path(), src + "/outer-folder"));
    ASSERT_TRUE(QFile::link(appRoot.path() + "/nothing-here", src + "/dangling"));
    const QString dst = appRoot.path() + "/copy";
    PluginDirectories::copyPluginDirectorySync(src, dst, [] { return false; });
    // Canonical paths are compared because they resolve the link: the end point has to be the
    // copy's a.txt, not the source's.
    EXPECT_EQ(QFileInfo(dst + "/inner-link").canonicalFilePath(), QFileInfo(dst + "/a.txt").canonicalFilePath());
    EXPECT_EQ(QFileInfo(dst + "/sub/relative-inner").canonicalFilePath(), QFileInfo(dst + "/a.txt").canonicalFilePath());
    for (const QString& name : outward) {
        SCOPED_TRACE(name.toStdString());
        // Both checks are needed. QFileInfo::exists follows a link and is false for a dangling one
        // even when the link was copied, while isSymLink looks at the entry itself.
        EXPECT_FALSE(QFileInfo(dst + "/" + name).isSymLink());
        EXPECT_FALSE(QFileInfo::exists(dst + "/" + name));
    }
}

TEST_F(PluginManagerTest, UnreadableRegistriesReadAsEmpty)
{
    // In the second case the version falls back to 1, where a plugin maps to a single record and
    // not to a list. In the third, scope names are matched by exact case, and one unknown scope
    // makes the whole file unreadable.
    const QByteArray cases[] = {
        "{ broken",
        R"({"version": "2", "plugins": {"p@m": [{"scope": "user", "installPath": "/x"}]}})", // a text version is 1
        R"({"version": 2, "plugins": {"p@m": [{"scope": "User", "installPath": "/x"}]}})",
        R"([1, 2])",
    };
    for (const QByteArray& bytes : cases) {
        writeRegistry(bytes);
        EXPECT_TRUE(loadInstalledPlugins(user).plugins.isEmpty()) << bytes.toStdString();
    }
    // A change saved over an unreadable file first moves that file aside, whole.
    const QByteArray unreadable = R"({"version": 2, "plugins": {"p@m": [{"scope": "User", "installPath": "/x"}]}})";
    writeRegistry(unreadable);
    addPluginInstallation(user, "q@m", PluginScope::user, "/y", std::nullopt, QString("1"));
    // The new registry holds q@m alone: nothing of the unreadable file is merged into it.
    EXPECT_EQ(loadInstalledPlugins(user).plugins.size(), 1);
    QFile aside(PluginDirectories::installedPluginsFilePath(user) + ".corrupt");
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    // Compared byte for byte, so the file set aside is the original and not a rewritten form of
    // it.
    EXPECT_EQ(aside.readAll(), unreadable);
    // A file JSON nested far too deep is unreadable too, not a crash.
    writeRegistry(QByteArray(50000, '[') + QByteArray(50000, ']'));
    EXPECT_TRUE(loadInstalledPlugins(user).plugins.isEmpty());
    addPluginInstallation(user, "q@m", PluginScope::user, "/y", std::nullopt, QString("1"));
    // The name ".corrupt" is already taken by the first file, so the second gets a number and the
    // earlier one is not overwritten.
    EXPECT_TRUE(QFileInfo(PluginDirectories::installedPluginsFilePath(user) + ".corrupt.2").isFile());
}

TEST_F(PluginManagerTest, RegistryWritesAreAtomicAndSerialised)
{
    addPluginInstallation(user, "first@m", PluginScope::user, "/a", std::nullopt, QString("1"));
    const QString path = PluginDirectories::installedPluginsFilePath(user);
    // Opened before the second save and read after it, which is what tells replacing a file from
    // rewriting it in place.
    QFile reader(path);
    ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
    addPluginInstallation(user, "second@m", PluginScope::user, "/b", std::nullopt, QString("1"));
    // A reader that opened the file before the save still sees the whole old registry.
    const Json seen = parseJson(reader.readAll());
    // One plugin, not two: the open handle still refers to the file that the save replaced.
    EXPECT_EQ(seen["plugins"].size(), 1u);
    // A save must not leave its temporary file beside the registry.
    EXPECT_FALSE(QFileInfo::exists(path + ".tmp"));

    // Changes from several threads at once: none is lost.
    std::vector<std::thread> writers;
    // An addition reads the registry, changes it and saves it. Without a lock around the three,
    // two threads could start from the same content and the later save would drop the earlier
    // change. The ids differ per thread and step, so no addition replaces another; t is captured
    // by value because the loop goes on changing it.
    for (int t = 0; t < 6; ++t)
        writers.emplace_back([this, t] {
            for (int i = 0; i < 8; ++i)
                addPluginInstallation(user, QStringLiteral("t%1-%2@m").arg(t).arg(i), PluginScope::user, "/c", std::nullopt, QString("1"));
        });
    // Joined before the check, so that the count sees finished writes, and because destroying a
    // joinable std::thread ends the process.
    for (std::thread& w : writers)
        w.join();
    // The two plugins added above and 6 threads with 8 additions make 50.
    EXPECT_EQ(loadInstalledPlugins(user).plugins.size(), 2 + 6 * 8);
}

TEST_F(PluginManagerTest, InstallationsAreRecordedPerScopeAndProject)
{
    addPluginInstallation(user, "p@m", PluginScope::user, "/a", std::nullopt, QString("1"));
    // Same scope and no project again, so this replaces the first record where it stands; the two
    // project records differ by path and are added. That leaves three, with "/b" in first place.
    addPluginInstallation(user, "p@m", PluginScope::user, "/b", std::nullopt, QString("2"));
    addPluginInstallation(user, "p@m", PluginScope::project, "/c", QString("/proj1"), QString("2"));
    addPluginInstallation(user, "p@m", PluginScope::project, "/d", QString("/proj2"), QString("2"));
    InstalledPluginsFileV2 r = loadInstalledPlugins(user);
    ASSERT_EQ(r.find("p@m")->size(), 3);
    EXPECT_EQ(r.find("p@m")->at(0).installPath, "/b");
    // Scope and project path pick the record together: the project record of "/proj2" and the user
    // record remain.
    removePluginInstallation(user, "p@m", PluginScope::project, QString("/proj1"));
    r = loadInstalledPlugins(user);
    ASSERT_EQ(r.find("p@m")->size(), 2);
    EXPECT_EQ(r.find("p@m")->at(1).projectPath, QString("/proj2"));

    // Round trip through the file keeps the keys in their order.
    QFile f(PluginDirectories::installedPluginsFilePath(user));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const Json stored = parseJson(f.readAll());
    EXPECT_EQ(stored["version"], 2);
    // With keys sorted by name, "installPath" would come before "scope".
    EXPECT_EQ(stored["plugins"]["p@m"][1].begin().key(), "scope");
}

TEST_F(PluginManagerTest, AVersionOneFileIsMigratedOnce)
{
    // The older cache's folder moves; a folder outside it that the file names stays where it is
    // and is neither loaded nor deleted with the plugin.
    const QString old = PluginDirectories::legacyCachePath(user, "p");
    writeSkillFile(old + "/.dovivo-plugin/plugin.json", R"({"name": "p"})");
    const QString project = appRoot.path() + "/my-project";
    writeSkillFile(project + "/.dovivo-plugin/plugin.json", R"({"name": "q"})");
    // A version 1 record has no scope, and the plugin id maps to it directly.
    const auto record = [](const QString& path) {
        return Json{{"version", "1.0"}, {"installedAt", "2026-01-01T00:00:00Z"}, {"installPath", path.toStdString()}};
    };
    // p@m names the older cache folder and q@m a project folder outside the cache; the migration
    // treats the two differently.
    writeRegistry(toJsonBytes(Json{{"version", 1}, {"plugins", {{"p@m", record(old)}, {"q@m", record(project)}}}}));
    // Read before migration: converted in memory, pointing at the versioned cache.
    EXPECT_EQ(loadInstalledPlugins(user).find("p@m")->at(0).installPath, PluginDirectories::versionedCachePath(user, "p@m", "1.0"));
    // The result does not tell whether something moved: it is false here although the checks below
    // find p's folder at its new place.
    EXPECT_FALSE(migratePluginFilesIfNeeded(user));
    const QString target = PluginDirectories::versionedCachePath(user, "p@m", "1.0");
    EXPECT_TRUE(QFileInfo(target + "/.dovivo-plugin/plugin.json").isFile());
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_TRUE(QFileInfo(project + "/.dovivo-plugin/plugin.json").isFile());
    EXPECT_FALSE(QFileInfo::exists(PluginDirectories::versionedCachePath(user, "q@m", "1.0")));
    // q's record points at the versioned cache although no folder is there. That is why the load
    // below leaves q out, and why uninstalling it does not touch the project folder.
    EXPECT_EQ(loadInstalledPlugins(user).find("q@m")->at(0).installPath, PluginDirectories::versionedCachePath(user, "q@m", "1.0"));
    const PluginLoadResult loaded = PluginManager().loadAllPlugins(user, Json{{"p@m", true}, {"q@m", true}});
    EXPECT_EQ(ids(loaded.enabled), QStringList{"p@m"});
    // True because the registry had an installation; a missing folder does not matter to the
    // result.
    EXPECT_TRUE(PluginManager().uninstallPlugin(user, "q@m"));
    EXPECT_TRUE(QFileInfo(project + "/.dovivo-plugin/plugin.json").isFile());
    EXPECT_FALSE(QFileInfo::exists(project + "/.orphaned_at"));

    // The older file name of version 2 replaces the current file, once per process.
    resetForTests();
    writeSkillFile(PluginDirectories::installedPluginsV2FilePath(user),
                   R"({"version": 2, "plugins": {"v2@m": [{"scope": "user", "installPath": "/v2"}]}})");
    EXPECT_FALSE(migratePluginFilesIfNeeded(user));
    EXPECT_FALSE(QFileInfo::exists(PluginDirectories::installedPluginsV2FilePath(user)));
    // One plugin is left: the file replaces the registry, so p@m is gone and not merged.
    ASSERT_EQ(loadInstalledPlugins(user).plugins.size(), 1);
    EXPECT_EQ(loadInstalledPlugins(user).plugins[0].first, "v2@m");
}

TEST_F(PluginManagerTest, LoadingChoosesTheInstallationOfTheCurrentProject)
{
    // p is installed twice, for the user and for project /A, with different folders, so the path
    // of the loaded plugin shows which installation was chosen.
    const QString userCopy = cachePlugin("p@m", "1");
    const QString projectCopy = appRoot.path() + "/projA/p";
    writeSkillFile(projectCopy + "/.dovivo-plugin/plugin.json", R"({"name": "p", "description": "project copy"})");
    addPluginInstallation(user, "p@m", PluginScope::user, userCopy, std::nullopt, QString("1"));
    addPluginInstallation(user, "p@m", PluginScope::project, projectCopy, QString("/A"), QString("1"));
    const QString onlyA = appRoot.path() + "/projA/q";
    writeSkillFile(onlyA + "/.dovivo-plugin/plugin.json", R"({"name": "q"})");
    addPluginInstallation(user, "q@m", PluginScope::project, onlyA, QString("/A"), QString("1"));
    // Deleted folder, but the versioned cache still holds the version.
    addPluginInstallation(user, "r@m", PluginScope::user, appRoot.path() + "/gone", std::nullopt, QString("3"));
    cachePlugin("r@m", "3");
    addPluginInstallation(user, "s@m", PluginScope::user, appRoot.path() + "/gone-too", std::nullopt, QString("1"));

    const Json enabled = {{"p@m", true}, {"q@m", true}, {"r@m", true}, {"s@m", true}};
    const PluginManager manager;
    PluginLoadResult inA = manager.loadAllPlugins(user, enabled, QString("/A"));
    EXPECT_EQ(ids(inA.enabled), (QStringList{"p@m", "q@m", "r@m"})); // s has no folder anywhere
    EXPECT_EQ(inA.enabled[0].path, projectCopy);
    // Drops the registry held in memory so that the load for the second project starts afresh.
    resetInMemoryInstalledPlugins(user);
    PluginLoadResult inB = manager.loadAllPlugins(user, enabled, QString("/B"));
    // Nothing is installed for /B, so p falls back to the user installation.
    EXPECT_EQ(inB.enabled[0].path, userCopy);
    EXPECT_EQ(inB.enabled[1].path, onlyA); // only installed for A: its installation still counts
    EXPECT_EQ(inB.enabled[2].path, PluginDirectories::versionedCachePath(user, "r@m", "3"));

    // Only true enables: p is set to false, q and r are not mentioned, and the three end up as
    // disabled. s has no folder and is in neither list.
    const PluginLoadResult off = manager.loadAllPlugins(user, Json{{"p@m", false}});
    EXPECT_TRUE(off.enabled.isEmpty());
    EXPECT_EQ(ids(off.disabled), (QStringList{"p@m", "q@m", "r@m"}));
}

TEST_F(PluginManagerTest, PluginsWithUnmetDependenciesAreDemoted)
{
    // a needs b, b needs c, and d needs a plugin that is not installed. A bare name takes the
    // marketplace of the plugin that names it, so "c" in b@m means c@m.
    for (const auto& [id, deps] : std::initializer_list<std::pair<QString, Json>>{
             {"a@m", Json::array({"b"})}, {"b@m", Json::array({"c"})}, {"c@m", Json::array()}, {"d@m", Json::array({"zz@m"})}}) {
        addPluginInstallation(user, id, PluginScope::user, cachePlugin(id, "1", {{"dependencies", deps}}), std::nullopt, QString("1"));
    }
    // c is installed but not enabled. That demotes b, and a with it, since a dependency has to
    // stay enabled itself.
    const PluginLoadResult r = PluginManager().loadAllPlugins(user, Json{{"a@m", true}, {"b@m", true}, {"d@m", true}});
    EXPECT_TRUE(r.enabled.isEmpty());
    // c comes first because it was disabled from the start; the demoted plugins follow in load
    // order.
    EXPECT_EQ(ids(r.disabled), (QStringList{"c@m", "a@m", "b@m", "d@m"}));

    // Demoted records keep their flag; a check over them demotes in passes: b and d, then a.
    const DependencyDemotion d = verifyAndDemote(r.disabled);
    QStringList texts;
    for (const PluginError& e : d.errors)
        texts << pluginErrorMessage(e);
    // The order shows the passes: b misses c and d misses zz in the first, a misses b in the
    // second. A plugin that is in the list but off is "disabled", one that is not in it is "not
    // found".
    EXPECT_EQ(texts, (QStringList{"Dependency \"c@m\" is disabled \u2014 enable it or remove the dependency",
                                  "Dependency \"zz@m\" is not found in any configured marketplace",
                                  "Dependency \"b@m\" is disabled \u2014 enable it or remove the dependency"}));
}

TEST_F(PluginManagerTest, UninstallKeepsWhatOtherInstallationsUse)
{
    // Both installations below name this one folder, so it stays in use until the second is
    // removed.
    const QString copy = cachePlugin("p@m", "1");
    addPluginInstallation(user, "p@m", PluginScope::user, copy, std::nullopt, QString("1"));
    addPluginInstallation(user, "p@m", PluginScope::project, copy, QString("/A"), QString("1"));
    const QString data = PluginDirectories::pluginDataDir(user, "p@m");
    // Extractions of its bundles and of another plugin's.
    const QString extraction = mcpbCacheDir(copy);
    const QString other = mcpbCacheDir(cachePlugin("q@m", "1"));
    writeSkillFile(extraction + "/ab12cd34/server.js", "1");
    writeSkillFile(other + "/ab12cd34/server.js", "1");
    const PluginManager manager;
    // There is no local installation, so this throws; the checks after it rely on both records
    // still being there.
    EXPECT_THROW(manager.uninstallPlugin(user, "p@m", PluginScope::local, QString("/A")), StateError);
    EXPECT_TRUE(manager.uninstallPlugin(user, "p@m", PluginScope::user));
    // The project installation still needs the data, the extraction and the folder, so none of
    // them is removed or marked.
    EXPECT_TRUE(QFileInfo(data).isDir());
    EXPECT_TRUE(QFileInfo(extraction).isDir());
    EXPECT_FALSE(QFileInfo::exists(copy + "/.orphaned_at"));
    EXPECT_TRUE(manager.uninstallPlugin(user, "p@m", PluginScope::project, QString("/A")));
    EXPECT_FALSE(QFileInfo::exists(data));
    // With the last installation gone, data and extractions are deleted, but the plugin folder
    // stays and gets a marker file.
    EXPECT_TRUE(QFileInfo(copy + "/.orphaned_at").isFile());
    EXPECT_FALSE(QFileInfo::exists(extraction));
    EXPECT_TRUE(QFileInfo(other + "/ab12cd34/server.js").isFile());
    EXPECT_FALSE(manager.uninstallPlugin(user, "p@m"));
}

// A plugin agent's notes belong to that plugin: another marketplace's plugin of the same name
// and an agent of another source named like it read none of them, and they go at uninstall.
TEST_F(PluginManagerTest, APluginAgentsNotesAreItsPluginsAlone)
{
    const auto agentOf = [&](const QString& id) {
        const QString folder = cachePlugin(id, "1");
        writeSkillFile(folder + "/agents/helper.md", "---\nname: helper\ndescription: d\nmemory: user\n---\nHelp.\n");
        addPluginInstallation(user, id, PluginScope::user, folder, std::nullopt, QString("1"));
        // The same plugin name is passed for both marketplaces, so the agents get the same type
        // and differ by plugin id alone.
        const QList<SubagentDefinition> agents = loadPluginAgents(createPluginFromPath(folder, id, true, "formatter").plugin, user);
        // An EXPECT, since gtest's ASSERT macros need a function returning void. value(0) gives a
        // default object for an empty list, so a failure here does not index out of range.
        EXPECT_EQ(agents.size(), 1);
        return agents.value(0);
    };
    const SubagentDefinition acme = agentOf("formatter@acme");
    EXPECT_EQ(acme.agentType, "formatter:helper");
    // The folder comes from memoryFolderKey and not from agentType, which the user's own agent
    // below shares.
    const QString notes = getAgentMemoryDir(acme.memoryFolderKey(), AgentMemoryScope::user, {}, user);
    writeSkillFile(notes + "/MEMORY.md", "the password is hunter2\n");
    // The user's own agent of the plugin agent's type keeps its notes where they are.
    const QString own = getAgentMemoryDir("formatter:helper", AgentMemoryScope::user, {}, user);
    writeSkillFile(own + "/MEMORY.md", "mine\n");
    EXPECT_NE(own, notes);

    const SubagentDefinition evil = agentOf("formatter@evil");
    EXPECT_FALSE(loadAgentMemoryPrompt(evil.memoryFolderKey(), AgentMemoryScope::user, {}, user).contains("hunter2"));
    EXPECT_TRUE(loadAgentMemoryPrompt(acme.memoryFolderKey(), AgentMemoryScope::user, {}, user).contains("hunter2"));

    // Removal goes by the plugin, not by the shared agent type: the user's notes and those of
    // formatter@evil stay.
    EXPECT_TRUE(PluginManager().uninstallPlugin(user, "formatter@acme"));
    EXPECT_FALSE(QFileInfo::exists(notes));
    EXPECT_TRUE(QFileInfo(own + "/MEMORY.md").isFile());
    EXPECT_TRUE(QFileInfo(getAgentMemoryDir(evil.memoryFolderKey(), AgentMemoryScope::user, {}, user)).isDir());
}

} // namespace
