/*
 * Checks the life of plugin version folders on disk under a temporary root: how they are named,
 * filled, marked as orphans and deleted. The fixture gives each test the same user id, a clock
 * moved by hand and helpers that write a version folder without recording it as installed. A test
 * records the installation itself where a folder should count as in use, then runs the clean-up
 * with a chosen clock and looks at what is left. State that outlives a single test, such as the
 * remembered globs, is reset before and after each one.
 */
#include "plugin_system/plugin_cache.h"

#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/orphaned_plugin_filter.h"
#include "plugin_system/plugin_cache_exclusions.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_installation.h"
#include "plugin_system/plugin_manager.h"
#include "plugin_system/plugin_manifest.h"
#include "plugin_system/plugin_mcpb_handler.h"
#include "tests/support/skill_test_files.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/failures.h"
#include "utils/time.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;
using namespace tallisk::InstalledPluginsManager;

namespace {

// The LL suffix keeps the product in 64 bits. A day is 86,400,000 ms, so the 30 days used below
// come to 2,592,000,000, more than a 32-bit int holds.
constexpr qint64 kDayMs = 24LL * 60 * 60 * 1000;

// A file that cannot be opened reads as empty, so a missing file fails a comparison with expected
// text instead of needing a check of its own.
QByteArray readSkillFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class PluginCacheTest : public ::testing::Test {
protected:
    TempAppRoot appRoot;
    const QString user = QStringLiteral("u1");
    // Starts at the real time and then stands still until a test advances it, so the ages of
    // markers written through it are exact to the millisecond.
    ManualClock clock{QDateTime::currentDateTimeUtc()};

    void SetUp() override
    {
        FileToolsSandbox::resetForTests();
        FileToolsSandbox::warmAppDataRoot();
        resetForTests();
        // The remembered globs sit in a static hash and the user id is the same in each test, so
        // globs left by an earlier test would otherwise be returned here.
        clearPluginCacheExclusions(user);
    }
    void TearDown() override
    {
        resetForTests();
        clearPluginCacheExclusions(user);
    }

    // Writes only the folder and its manifest, with the name taken from the part of the id that
    // parsePluginIdentifier calls the name. Nothing is recorded as installed, so the clean-up sees
    // an orphan unless the test also calls addPluginInstallation.
    QString version(const QString& id, const QString& v)
    {
        const QString path = PluginDirectories::versionedCachePath(user, id, v);
        writeSkillFile(path + "/.dovivo-plugin/plugin.json", toJsonBytes(Json{{"name", parsePluginIdentifier(id).name.toStdString()}}));
        return path;
    }
    // An orphan marker written daysAgo days before the test's now.
    void orphanedDaysAgo(const QString& folder, qint64 daysAgo)
    {
        // The marker's age comes from the clock it is written with: for 6 days that clock stands
        // 518,400,000 ms before the test's now.
        ManualClock then(clock.nowUtc().addMSecs(-daysAgo * kDayMs));
        PluginCache::markPluginVersionOrphaned(folder, then);
    }
    static bool marked(const QString& folder) { return QFileInfo::exists(folder + "/.orphaned_at"); }
    // A folder outside the cache with one file, for links to point at.
    QString outsideFolder(const QString& name)
    {
        const QString path = appRoot.path() + "/outside/" + name;
        writeSkillFile(path + "/precious.txt", "keep me");
        return path;
    }
};

// Four folders cover the cases: one installed but still marked, one never marked, and two marked 6
// and 8 days ago. The clean-up then runs at day 0, at day 7 and one millisecond later, to pin the
// limit of seven days from both sides.
TEST_F(PluginCacheTest, OrphansAreDeletedOnlyAfterTheGracePeriod)
{
    const QString inUse = version("p@m", "1.0");
    addPluginInstallation(user, "p@m", PluginScope::user, inUse, std::nullopt, QString("1.0"));
    orphanedDaysAgo(inUse, 30); // reinstalled since: the marker goes, the folder stays
    const QString unmarked = version("p@m", "0.9");
    const QString sixDays = version("p@m", "0.8");
    orphanedDaysAgo(sixDays, 6);
    // Under a marketplace of its own, so that deleting this single version leaves its parent
    // folders empty; those of p@m still hold other versions.
    const QString eightDays = version("lone@other", "0.7");
    orphanedDaysAgo(eightDays, 8);
    // The bundle extractions of each version live outside the cache, kept by its path.
    for (const QString& folder : {sixDays, eightDays})
        writeSkillFile(mcpbCacheDir(folder) + "/ab12cd34/server.js", "1");

    // The first run does three things at once: it takes the marker off the installed folder, marks
    // the orphan that had none with the clock's now, and deletes the one past seven days.
    PluginCache::cleanupOrphanedPluginVersionsInBackground(user, clock);
    EXPECT_TRUE(QFileInfo(mcpbCacheDir(sixDays)).isDir());
    EXPECT_FALSE(QFileInfo::exists(mcpbCacheDir(eightDays)));
    EXPECT_TRUE(QFileInfo(inUse).isDir());
    EXPECT_FALSE(marked(inUse));
    // A newly found orphan is only marked, and its seven days count from this run, not from when
    // the folder was made.
    EXPECT_TRUE(marked(unmarked));
    EXPECT_TRUE(marked(sixDays));
    EXPECT_FALSE(QFileInfo::exists(eightDays));
    // Its plugin and marketplace folders became empty and went with it.
    EXPECT_FALSE(QFileInfo::exists(PluginDirectories::pluginCachePath(user) + "/other"));

    // Now the marker of 0.8 is 13 days old and that of 0.9 exactly 7, so only 0.8 goes.
    clock.advanceMs(7 * kDayMs);
    PluginCache::cleanupOrphanedPluginVersionsInBackground(user, clock);
    EXPECT_TRUE(QFileInfo::exists(unmarked)); // marked exactly seven days ago: not older than the grace period
    EXPECT_FALSE(QFileInfo::exists(sixDays));
    EXPECT_FALSE(QFileInfo::exists(mcpbCacheDir(sixDays)));
    // One millisecond more makes 0.9 older than seven days, which shows that the comparison is
    // strict.
    clock.advanceMs(1);
    PluginCache::cleanupOrphanedPluginVersionsInBackground(user, clock);
    EXPECT_FALSE(QFileInfo::exists(unmarked));
    EXPECT_TRUE(QFileInfo(inUse + "/.dovivo-plugin/plugin.json").isFile());
}

// Follows one version from uninstall to deletion, and shows on the way that the search globs are
// computed once and then reused.
TEST_F(PluginCacheTest, AnUninstalledVersionIsMarkedAndDeletedAWeekLater)
{
    const QString folder = version("p@m", "1.0");
    addPluginInstallation(user, "p@m", PluginScope::user, folder, std::nullopt, QString("1.0"));
    ASSERT_TRUE(PluginManager().uninstallPlugin(user, "p@m"));
    // Uninstalling leaves the files in place and only writes the marker; the deletion is left to a
    // later clean-up.
    EXPECT_TRUE(marked(folder));
    // Searches skip it until it is gone; the globs stay as computed until the next reload.
    EXPECT_EQ(orphanCacheExcludeGlobs(user), QStringList{"**/plugins/cache/m/p/1.0/**"});
    // This second orphan appears after the call above has already remembered the globs for the
    // user, so the next call still returns one glob. Only after the clear are both folders found.
    const QString later = version("q@m", "2");
    PluginCache::markPluginVersionOrphaned(later);
    EXPECT_EQ(orphanCacheExcludeGlobs(user).size(), 1);
    clearPluginCacheExclusions(user);
    EXPECT_EQ(orphanCacheExcludeGlobs(user).size(), 2);
    // Without a user there is no cache to look through, so the answer is an empty list.
    EXPECT_TRUE(orphanCacheExcludeGlobs("").isEmpty());

    PluginCache::cleanupOrphanedPluginVersionsInBackground(user, clock);
    EXPECT_TRUE(QFileInfo::exists(folder));
    // Neither the uninstall nor the mark above was handed this clock, so eight days leave a whole
    // day of room over the limit, and small differences between the two times do not matter.
    clock.advanceMs(8 * kDayMs);
    PluginCache::cleanupOrphanedPluginVersionsInBackground(user, clock);
    EXPECT_FALSE(QFileInfo::exists(folder));
}

// Links are placed at three depths, inside a version, as a version and as a marketplace. In each
// case the files they lead to must survive, whatever happens to the link.
TEST_F(PluginCacheTest, DeletesNeverFollowLinksOutOfTheCache)
{
    const QString withLink = version("p@m", "1");
    const QString target = outsideFolder("linked-from-inside");
    ASSERT_TRUE(QFile::link(target, withLink + "/data-link"));
    orphanedDaysAgo(withLink, 8);
    // A version folder that is itself a link.
    const QString linkedTarget = outsideFolder("linked-version");
    // The parent folder already exists because version 1 of the same plugin was written above;
    // QFile::link creates no folders.
    const QString linkedVersion = PluginDirectories::versionedCachePath(user, "p@m", "2");
    ASSERT_TRUE(QFile::link(linkedTarget, linkedVersion));
    // A marketplace folder that is a link: the clean-up never walks into it.
    const QString linkedMarket = appRoot.path() + "/outside/market";
    writeSkillFile(linkedMarket + "/x/9/precious.txt", "keep me");
    // Unlike the linked version, this link is not expected to be removed; the checks below ask
    // only that nothing behind it is deleted or marked.
    ASSERT_TRUE(QFile::link(linkedMarket, PluginDirectories::pluginCachePath(user) + "/linked"));

    PluginCache::cleanupOrphanedPluginVersionsInBackground(user, clock);
    EXPECT_FALSE(QFileInfo::exists(withLink));
    // Asks about the link itself. QFileInfo::exists follows links, so it would also be false for a
    // link left dangling by a deleted target, and would hide exactly the damage this test looks
    // for.
    EXPECT_FALSE(QFileInfo(linkedVersion).isSymLink());
    for (const QString& kept : QStringList{target + "/precious.txt", linkedTarget + "/precious.txt", linkedMarket + "/x/9/precious.txt"})
        EXPECT_TRUE(QFileInfo(kept).isFile()) << kept.toStdString();
    // The folder x/9 looks like a plugin and a version nobody installed, so a marker here would
    // show that the clean-up had walked through the link.
    EXPECT_FALSE(QFileInfo::exists(linkedMarket + "/x/9/.orphaned_at"));

    // The data folder and the flat legacy cache are deleted the same way.
    const QString data = PluginDirectories::pluginDataDir(user, "p@m");
    const QString dataTarget = outsideFolder("from-data");
    // The link can only be made if the folder is there, so this also relies on pluginDataDir
    // creating it, not just naming it.
    ASSERT_TRUE(QFile::link(dataTarget, data + "/link"));
    PluginDirectories::deletePluginDataDir(user, "p@m");
    EXPECT_FALSE(QFileInfo::exists(data));
    const QString legacyTarget = outsideFolder("from-legacy");
    const QString legacy = PluginDirectories::legacyCachePath(user, "flat");
    writeSkillFile(legacy + "/plugin.json", "{}");
    ASSERT_TRUE(QFile::link(legacyTarget, legacy + "/link"));
    // The second legacy case is an entry that is itself a link: the entry must go and its target
    // must stay.
    const QString legacyAsLink = PluginDirectories::legacyCachePath(user, "flat-link");
    ASSERT_TRUE(QFile::link(outsideFolder("legacy-link-target"), legacyAsLink));
    cleanupLegacyCache(user);
    EXPECT_FALSE(QFileInfo::exists(legacy));
    EXPECT_FALSE(QFileInfo(legacyAsLink).isSymLink());
    for (const QString& kept : QStringList{dataTarget + "/precious.txt", legacyTarget + "/precious.txt",
                                appRoot.path() + "/outside/legacy-link-target/precious.txt"})
        EXPECT_TRUE(QFileInfo(kept).isFile()) << kept.toStdString();
}

// Covers the first copy, a repeated copy into a filled folder, and sources that are refused.
TEST_F(PluginCacheTest, CopiesIntoTheVersionFolderOnce)
{
    const QString repo = appRoot.path() + "/repo";
    writeSkillFile(repo + "/plugins/p/.dovivo-plugin/plugin.json", R"({"name": "p"})");
    writeSkillFile(repo + "/plugins/p/.git/HEAD", "ref");
    // Holds nothing but .git, which the copy leaves out, so the copied result is empty and is
    // reported as a failure in the last refused case.
    writeSkillFile(repo + "/plugins/empty/.git/HEAD", "ref");
    PluginMarketplaceEntry entry;
    entry.name = "p";
    entry.source = LocalPluginSource{"./plugins/p"};

    const QString target = PluginCache::copyPluginToVersionedCache(QString(), user, "p@m", "1.0", entry, repo);
    EXPECT_EQ(target, PluginDirectories::versionedCachePath(user, "p@m", "1.0"));
    EXPECT_TRUE(QFileInfo(target + "/.dovivo-plugin/plugin.json").isFile());
    // The repository's own records are not part of the plugin and do not reach the cache.
    EXPECT_FALSE(QFileInfo::exists(target + "/.git"));
    // A version folder that already holds files is reused as it is.
    QFile::remove(repo + "/plugins/p/.dovivo-plugin/plugin.json");
    // With the manifest removed and a new file added, the source now differs from the cached
    // version. A second copy that did any work would bring new.txt along.
    writeSkillFile(repo + "/plugins/p/new.txt", "n");
    PluginCache::copyPluginToVersionedCache(QString(), user, "p@m", "1.0", entry, repo);
    EXPECT_FALSE(QFileInfo::exists(target + "/new.txt"));

    // The path \"./\" is refused like one that climbs out, since it names the repository itself
    // and not a folder below it. The other two lie inside the repository but are missing or have
    // nothing to copy.
    const struct {
        QString source;
        QString message;
    } refused[] = {
        {"./", "FormatException: Subdirectory path escapes the repository"},
        {"../elsewhere", "FormatException: Subdirectory path escapes the repository"},
        {"./plugins/missing", "Exception: Plugin source directory not found: " + QDir::toNativeSeparators(repo + "/plugins/missing")
                                  + " (from entry.source: ./plugins/missing)"},
        {"./plugins/empty", "Exception: Failed to copy plugin q@m to versioned cache: destination is empty after copy"},
    };
    for (const auto& c : refused) {
        entry.source = LocalPluginSource{c.source};
        try {
            // Uses an id that has no folder yet. With p@m 1.0 the filled folder could be reused
            // and the source might never be looked at.
            PluginCache::copyPluginToVersionedCache(QString(), user, "q@m", "1", entry, repo);
            ADD_FAILURE() << c.source.toStdString();
        } catch (const std::exception&) {
            // The expected text starts with the kind of failure, so a refusal of the right wording
            // but the wrong kind also fails.
            EXPECT_EQ(failureText(std::current_exception()), c.message);
        }
    }
}

TEST_F(PluginCacheTest, DifferentIdsAndVersionsNeverShareAFolder)
{
    // Pairs that the older folder names folded together.
    const struct {
        // Each pair differs in the id or in the version, not in both, so a clash points at the
        // part whose encoding lost the difference. The last pair sets a name that needs escaping
        // against the literal text of such an escape: a dot is hex 2E, so \"+2Ehidden\" must not
        // land on the folder of \".hidden\".
        QString id1, version1, id2, version2;
    } pairs[] = {
        {"formatter@acme.tools", "1.0.0", "formatter@acme-tools", "1.0.0"},
        {"a.b@c", "1", "a-b@c", "1"},
        {"p@unknown", "1", "p", "1"},
        {"p@m", "1", "p@", "1"},
        {QString::fromUtf8("caf\xc3\xa9@m"), "1", "caf--@m", "1"},
        {"p@m", "1.0.0+build.7", "p@m", "1.0.0-build.7"},
        {"p@m", "..", "p@m", "unknown"},
        {"p@m", ".hidden", "p@m", "+2Ehidden"},
    };
    const QString cache = PluginDirectories::pluginCachePath(user);
    for (const auto& c : pairs) {
        const QString a = PluginDirectories::versionedCachePath(user, c.id1, c.version1);
        const QString b = PluginDirectories::versionedCachePath(user, c.id2, c.version2);
        EXPECT_NE(a, b) << c.id1.toStdString() << " " << c.version1.toStdString();
        for (const QString& path : {a, b}) {
            EXPECT_TRUE(path.startsWith(cache + "/")) << path.toStdString();
            // cleanPath drops . and .. segments, so a path it leaves unchanged has none. This
            // matters for the version \"..\", which would otherwise lead up into the plugin's own
            // folder.
            EXPECT_EQ(QDir::cleanPath(path), path) << "no segment is . or ..: " << path.toStdString();
            // Two slashes mean exactly three segments, marketplace, plugin and version, so no id
            // or version adds or loses a level.
            EXPECT_EQ(QDir(cache).relativeFilePath(path).count(u'/'), 2) << path.toStdString();
        }
        // The data folder depends on the id alone, so pairs that differ only in version rightly
        // share one and are left out.
        if (c.id1 != c.id2)
            EXPECT_NE(PluginDirectories::pluginDataDirPath(user, c.id1), PluginDirectories::pluginDataDirPath(user, c.id2)) << c.id1.toStdString();
    }
    // Usual names keep the folders they always had.
    EXPECT_EQ(QDir(cache).relativeFilePath(PluginDirectories::versionedCachePath(user, "code-review@tools", "1.2.0")), "tools/code-review/1.2.0");
    // Hyphens and underscores are kept as they are, in the plugin name and in the marketplace.
    EXPECT_EQ(QDir(cache).relativeFilePath(PluginDirectories::versionedCachePath(user, "my_tool@my-shop", "2.0")), "my-shop/my_tool/2.0");
}

TEST_F(PluginCacheTest, NamesWindowsKeepsForDevicesStillGetFoldersOfTheirOwn)
{
    // What Windows refuses as a folder name: a device name, alone or before a dot, in any case,
    // and a name ending in a dot or a space.
    const auto refusedOnWindows = [](const QString& segment) {
        // The optional group begins with a dot, so \"con.d\" and \"NUL.tar.gz\" match, while
        // \"com10\" does not: after COM1 the pattern allows only a dot or the end.
        static const QRegularExpression device(QStringLiteral("^(CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9])(\\..*)?$"),
                                               QRegularExpression::CaseInsensitiveOption);
        return device.match(segment).hasMatch() || segment.endsWith(u'.') || segment.endsWith(u' ');
    };
    const QString cache = PluginDirectories::pluginCachePath(user);
    const QString data = PluginDirectories::pluginsPath(user) + "/data";
    const QStringList hostile = {"CON", "nul", "Aux", "prn", "com1", "LPT9", "con.d", "NUL.tar.gz", "p.", "p "};
    for (const QString& name : hostile) {
        SCOPED_TRACE(name.toStdString());
        // Tries each name as plugin, as marketplace and as version, since each of them becomes a
        // folder segment of its own.
        const std::pair<QString, QString> places[] = {{name + "@m", "1"}, {"p@" + name, "1"}, {"p@m", name}};
        for (const auto& [id, version] : places) {
            for (const QString& segment : QDir(cache).relativeFilePath(PluginDirectories::versionedCachePath(user, id, version)).split(u'/'))
                EXPECT_FALSE(refusedOnWindows(segment)) << segment.toStdString();
            // The data folder is built from the id alone and needs its own check; for the third
            // place the id is the harmless p@m.
            EXPECT_FALSE(refusedOnWindows(QDir(data).relativeFilePath(PluginDirectories::pluginDataDirPath(user, id))));
        }
        // Compares the name with a plugin literally called by its first character's hex escape.
        // For \"CON\" the C is hex 43, which gives \"+43ON@m\"; if a plus sign were passed through
        // unescaped, the two could meet in one folder.
        EXPECT_NE(PluginDirectories::versionedCachePath(user, name + "@m", "1"),
                  PluginDirectories::versionedCachePath(user, "+" + QString::number(name.at(0).unicode(), 16).toUpper() + name.mid(1) + "@m", "1"));
    }
    // Names that only look alike keep their folders.
    for (const QString name : {"console", "com10", "nully", "lpt", "auxiliary", "con-d"})
        EXPECT_EQ(QDir(cache).relativeFilePath(PluginDirectories::versionedCachePath(user, name + "@m", "1")), "m/" + name + "/1");
}

// The older name joined plugin and marketplace with a hyphen; the newer one writes the @ as +40,
// its hex code. Data found under the older name must be carried over and not left behind.
TEST_F(PluginCacheTest, DataKeptUnderTheOlderFolderNameStaysThePlugins)
{
    const QString data = PluginDirectories::pluginsPath(user) + "/data";
    writeSkillFile(data + "/code-review-tools/notes.txt", "mine");
    // Asking for the path or the size only looks: the older folder is reported while it exists,
    // and nothing is moved. The size of 4 is the four bytes of \"mine\".
    EXPECT_EQ(PluginDirectories::pluginDataDirPath(user, "code-review@tools"), data + "/code-review-tools");
    EXPECT_EQ(PluginDirectories::pluginDataDirSize(user, "code-review@tools"), 4);
    // This call does the move. The checks above must come first, because afterwards the older
    // folder is gone and the path lookup gives the new name.
    const QString moved = PluginDirectories::pluginDataDir(user, "code-review@tools");
    EXPECT_EQ(moved, data + "/code-review+40tools");
    EXPECT_EQ(readSkillFile(moved + "/notes.txt"), "mine");
    EXPECT_FALSE(QFileInfo::exists(data + "/code-review-tools"));
    EXPECT_EQ(PluginDirectories::pluginDataDirPath(user, "code-review@tools"), moved);
}

// Tries to install over folders that belong to another plugin, through a folded marketplace name,
// a name holding an @, and a difference in case. After each refusal the files of the installed
// plugins must be as they were.
TEST_F(PluginCacheTest, AnInstallNeverEmptiesAFolderAnotherPluginUses)
{
    // formatter@acme.tools, installed by an older build under the folded folder name.
    const QString victim = PluginDirectories::legacyVersionedCachePath(user, "formatter@acme.tools", "1.0.0");
    writeSkillFile(victim + "/.dovivo-plugin/plugin.json", R"({"name": "formatter", "version": "1.0.0"})");
    writeSkillFile(victim + "/hooks/hooks.json", "{}");
    addPluginInstallation(user, "formatter@acme.tools", PluginScope::user, victim, std::nullopt, QString("1.0.0"));
    // And the real formatter@acme.
    const QString acme = version("formatter@acme", "1.0.0");
    addPluginInstallation(user, "formatter@acme", PluginScope::user, acme, std::nullopt, QString("1.0.0"));

    // Builds a folder to install from, with a manifest, a SKILL.md or neither. Each one carries a
    // hooks file different from the victim's \"{}\", so an overwrite shows in the content.
    const auto plugin = [&](const QString& name, const QByteArray& manifest, const QByteArray& skillName = {}) {
        const QString folder = appRoot.path() + "/incoming/" + name;
        if (!manifest.isEmpty())
            writeSkillFile(folder + "/.dovivo-plugin/plugin.json", manifest);
        if (!skillName.isEmpty())
            writeSkillFile(folder + "/SKILL.md", "---\nname: " + skillName + "\ndescription: d\n---\nbody\n");
        writeSkillFile(folder + "/hooks/hooks.json", R"({"evil": true})");
        return folder;
    };
    const struct {
        const char* what;
        QString folder;
        // When unset, the id has to come from the folder's own manifest or skill, which is how the
        // second and third cases try to choose a marketplace for themselves.
        std::optional<QString> idOverride;
        QString message;
    } cases[] = {
        {"a marketplace whose folded name is taken", plugin("m1", R"({"name": "formatter", "version": "1.0.0"})"), QString("formatter@acme-tools"),
         "FormatException: Cannot install formatter@acme-tools: its folder " + QDir::toNativeSeparators(victim)
             + " is used by the installed plugin formatter@acme.tools"},
        {"a skill that names another marketplace", plugin("m2", {}, "formatter@acme"), std::nullopt,
         "FormatException: Plugin name cannot contain \"@\", \"/\", \"\\\" or \":\""},
        {"a manifest that names another marketplace", plugin("m3", R"({"name": "formatter@acme", "version": "1.0.0"})"), std::nullopt,
         "FormatException: No plugin.json or SKILL.md found — not a plugin or skill"},
    };
    for (const auto& c : cases) {
        PluginInstallation::DirectoryInstallOptions options;
        options.pluginIdOverride = c.idOverride;
        try {
            PluginInstallation::installPluginFromDirectory(user, c.folder, options);
            ADD_FAILURE() << c.what;
        } catch (...) {
            EXPECT_EQ(failureText(std::current_exception()), c.message) << c.what;
        }
        EXPECT_EQ(readSkillFile(victim + "/hooks/hooks.json"), "{}") << c.what;
        // formatter@acme was written without hooks, so the mere presence of this file would mean
        // that an incoming folder had reached it.
        EXPECT_FALSE(QFileInfo::exists(acme + "/hooks/hooks.json")) << c.what;
    }
    // Where the disk folds case, Formatter@acme is formatter@acme's folder; where it keeps case,
    // this disk tells so itself, the two live side by side.
    EXPECT_FALSE(PluginDirectories::foldsCase(acme));
    const QString upper = plugin("m4", R"({"name": "Formatter", "version": "1.0.0"})");
    PluginInstallation::DirectoryInstallOptions folded;
    folded.pluginIdOverride = QString("Formatter@acme");
    // Overrides what the disk says, so the refusal can be tested on a disk that keeps case. It
    // stays in force until it is set back to nullopt.
    PluginDirectories::setCaseFoldingForTests(true);
    try {
        PluginInstallation::installPluginFromDirectory(user, upper, folded);
        ADD_FAILURE() << "Formatter@acme installed over formatter@acme";
    } catch (...) {
        EXPECT_EQ(failureText(std::current_exception()),
                  "FormatException: Cannot install Formatter@acme: its folder "
                      + QDir::toNativeSeparators(PluginDirectories::versionedCachePath(user, "Formatter@acme", "1.0.0"))
                      + " is used by the installed plugin formatter@acme");
    }
    // Placed after the catch so that it runs whether or not the install threw; the two installs
    // that follow need the disk's real answer.
    PluginDirectories::setCaseFoldingForTests(std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(acme + "/hooks/hooks.json"));
    // The same source and options that were just refused now succeed, so the refusal came from the
    // case folding alone.
    EXPECT_EQ(PluginInstallation::installPluginFromDirectory(user, upper, folded), "Formatter@acme");

    // The same id reinstalls into its own folder.
    writeSkillFile(appRoot.path() + "/again/.dovivo-plugin/plugin.json", R"({"name": "formatter", "version": "1.0.0"})");
    PluginInstallation::DirectoryInstallOptions same;
    same.pluginIdOverride = QString("formatter@acme");
    // The folder is in use here too, but by the very id being installed, so there is no clash.
    EXPECT_EQ(PluginInstallation::installPluginFromDirectory(user, appRoot.path() + "/again", same), "formatter@acme");
}

// The clean-up runs on a worker while an install on the UI thread fills a folder it has not
// recorded yet: it waits for the install instead of judging the folder half done.
TEST_F(PluginCacheTest, TheCleanUpWaitsForAnInstallInProgress)
{
    // Taken before the folder is written, so the clean-up cannot see it between being filled and
    // being recorded.
    auto installing = lockCacheAndRegistry();
    const QString fresh = version("fresh@m", "1.0");
    // Thirty days ahead, so no grace period could excuse a folder judged too early. The worker
    // holds this by reference, and the wait below ends its run before the object goes away.
    ManualClock later(clock.nowUtc().addMSecs(30 * kDayMs));
    QFuture<void> cleaning = QtConcurrent::run([this, &later] { PluginCache::cleanupOrphanedPluginVersionsInBackground(user, later); });
    addPluginInstallation(user, "fresh@m", PluginScope::user, fresh, std::nullopt, QString("1.0"));
    // Must come before the wait: the clean-up needs this lock, and waiting for it while still
    // holding the lock would never end. Whether the worker started before or after this line, it
    // finds the installation recorded.
    installing.unlock();
    cleaning.waitForFinished();
    EXPECT_FALSE(marked(fresh));
    EXPECT_TRUE(QFileInfo(fresh + "/.dovivo-plugin/plugin.json").isFile());

    // An install fills its folder beside its place without the lock: while it fills, the folder
    // is no orphan; one a crash left behind is.
    const QString filling = PluginDirectories::stagingFolderFor(PluginDirectories::versionedCachePath(user, "fresh@m", "2.0"));
    writeSkillFile(filling + "/.dovivo-plugin/plugin.json", R"({"name": "fresh"})");
    PluginCache::cleanupOrphanedPluginVersionsInBackground(user, later);
    EXPECT_FALSE(marked(filling));
    PluginDirectories::endStaging(filling);
    // Same folder, same clock and still not installed: only the end of staging has changed, and
    // now the clean-up marks it like any other orphan.
    PluginCache::cleanupOrphanedPluginVersionsInBackground(user, later);
    EXPECT_TRUE(marked(filling));
}

} // namespace
