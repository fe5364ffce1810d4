/*
 * Exercises marketplaces and plugin installation end to end, from name rules and typed sources to
 * fetching, caching, installing, updating and cancelling. Most tests use the MarketplaceTest
 * fixture, which builds catalogs, plugin folders and git repositories below a temporary app root
 * and puts the git hosts back afterwards. The peers are loopback servers, a local npm registry, or
 * shell scripts put first in PATH. Failures are mostly compared as text, so the wording of many
 * messages is part of what is checked. The cancellation tests wait until a transfer or copy is
 * under way, cancel its ArchiveWatch and then check what is left on disk.
 */
#include "platform/account_stores.h"
#include "platform/in_memory_secure_store.h"
#include "plugin_system/dxt/dxt_zip.h"
#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/known_marketplaces.h"
#include "plugin_system/lsp_recommendation.h"
#include "plugin_system/marketplace_catalog.h"
#include "plugin_system/marketplace_operations.h"
#include "plugin_system/marketplace_source.h"
#include "plugin_system/plugin_autoupdate.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_installation.h"
#include "plugin_system/plugin_installers.h"
#include "plugin_system/plugin_json.h"
#include "platform/private_temp_folder.h"
#include "tests/support/async_test.h"
#include "tests/support/git_http_backend.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/mcpb_bundle.h"
#include "tests/support/node_peer_process.h"
#include "tests/support/plugin_user_fixture.h"
#include "tests/support/required_peer.h"
#include "tests/support/skill_test_files.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "tools/install_plugin_tool.h"
#include "tool_registry.h"
#include "utils/async/timeout.h"
#include "utils/failures.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QUrl>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include "tests/support/interface_language.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// The git server answers inside the event loop (see git_http_backend.h).
constexpr int kGitServerBlockMs = 10000;

// Gives the task a limit of 120000 and the larger block allowance. Use it in place of a plain
// runTask when git talks to the test's own server, because that server's work is done on the same
// event loop the task runs on.
template <typename T>
T runGit(Task<T> task)
{
    return runTask(std::move(task), 120000, kGitServerBlockMs);
}

// Turns whatever the task throws into text and drops its result. An empty string means that the
// task finished without failing, so a comparison with a message also fails when nothing was
// thrown. The calls written test::failureOf<Error> are another helper, which yields the typed
// error as an optional.
template <typename T>
QString failureOf(Task<T> task)
{
    try {
        runTask(std::move(task), 120000, kGitServerBlockMs);
    } catch (...) {
        return failureText(std::current_exception());
    }
    return {};
}

// The counterpart of failureOf for plain calls. Tables of cases can use an empty expected text for
// the rows that must succeed.
QString failureOfCall(const std::function<void()>& f)
{
    try {
        f();
    } catch (...) {
        return failureText(std::current_exception());
    }
    return {};
}

// A file that cannot be opened reads as empty bytes, just like an empty file. A test that needs
// the file to exist must compare with content that is not empty or check for existence as well.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class MarketplaceTest : public PluginUserTest {
protected:
    // Copied when the fixture is constructed, which is before a test body can call
    // setPluginGitHosts.
    PluginGitHosts savedHosts = pluginGitHosts();

    void TearDown() override
    {
        PluginUserTest::TearDown();
        // The hosts belong to the whole process. Without this, the loopback address or made-up
        // host of one test would still be in force in the next one.
        setPluginGitHosts(savedHosts);
    }

    // Builds a path and creates nothing. dir("") is the work folder itself, with a slash at the
    // end; tests that write straight into it make it first with mkpath.
    QString dir(const QString& name) const { return appRoot.path() + "/work/" + name; }

    // The options before the command supply an author, the branch name "main" and unsigned
    // commits, so the git settings of the machine do not change the result. Later pushes rely on
    // the branch being called "main". The assertions return from this helper alone: after a failed
    // command the calling test is marked as failed but runs on.
    static void git(const QString& cwd, const QStringList& args)
    {
        QProcess p;
        p.setWorkingDirectory(cwd);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start("git", QStringList{"-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main", "-c", "commit.gpgsign=false"} + args);
        ASSERT_TRUE(p.waitForFinished(60000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAll().toStdString();
    }
    static void commitAll(const QString& repo, const QString& message)
    {
        git(repo, {"add", "-A"});
        git(repo, {"commit", "-q", "-m", message});
    }

    // A plugin folder with one skill.
    static void writePlugin(const QString& folder, const QString& name, const std::optional<QString>& version = std::nullopt)
    {
        // Without a version the key is left out of the manifest altogether, which is what the git
        // tests need in order to see how a version is found elsewhere.
        Json manifest{{"name", name.toStdString()}};
        if (version)
            manifest["version"] = version->toStdString();
        writeSkillFile(folder + "/.dovivo-plugin/plugin.json", toJsonBytes(manifest));
        // The skill is named like the plugin, so a test can find it again at
        // "skills/<name>/SKILL.md" below wherever the plugin was installed.
        writeSkillFile(folder + "/skills/" + name + "/SKILL.md", "---\nname: " + name.toUtf8() + "\ndescription: d\n---\nbody\n");
    }
    static void writeCatalog(const QString& root, const QString& name, const Json& plugins, const Json& extra = Json::object())
    {
        Json catalog{{"name", name.toStdString()}, {"owner", "tester"}, {"plugins", plugins}};
        // Extra keys are laid over the basic ones and win, so a caller can add a description or
        // replace the owner. One test adds a description to make a second catalog that differs
        // from the first in its bytes.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            catalog[it.key()] = it.value();
        writeSkillFile(root + "/.dovivo-plugin/marketplace.json", toJsonBytes(catalog));
    }
    // A folder marketplace "shop": app needs lib-a and lib-b; lib-b needs lib-a.
    QString folderMarketplace()
    {
        const QString root = dir("shop");
        writePlugin(root + "/plugins/app", "app", "1.0.0");
        writePlugin(root + "/plugins/lib-a", "lib-a", "1.0.0");
        writePlugin(root + "/plugins/lib-b", "lib-b", "2.0.0");
        // lib-a is reached twice, directly from app and again through lib-b. A correct install
        // lists it once, ahead of both.
        writeCatalog(root, "shop",
                     Json::array({Json{{"name", "app"}, {"source", "./plugins/app"}, {"dependencies", Json::array({"lib-a", "lib-b"})}},
                                  Json{{"name", "lib-a"}, {"source", "./plugins/lib-a"}},
                                  Json{{"name", "lib-b"}, {"source", "./plugins/lib-b"}, {"dependencies", Json::array({"lib-a"})}}}));
        return root;
    }
    // A git repository marketplace "gitshop" whose plugin "tool" carries no version anywhere.
    QString gitMarketplaceRepo()
    {
        const QString repo = dir("gitshop");
        // The folder must be there before git runs, because git is started with it as the working
        // directory.
        QDir().mkpath(repo);
        git(repo, {"init", "-q"});
        writePlugin(repo + "/plugins/tool", "tool");
        writeCatalog(repo, "gitshop", Json::array({Json{{"name", "tool"}, {"source", "./plugins/tool"}}}));
        commitAll(repo, "first");
        return repo;
    }
    // A bare repository has no checked-out branch, so tests can push to it. Git by default refuses
    // a push to the branch that a normal repository has checked out.
    QString bareClone(const QString& repo, const QString& name)
    {
        const QString bare = dir(name);
        git(dir(""), {"clone", "-q", "--bare", repo, bare});
        return bare;
    }
    // The bare clone of repo, served over smart HTTP: its url.
    QString servedClone(LoopbackHttpServer& server, const QString& repo, const QString& name)
    {
        // The whole work folder is served, and the name picks the repository below it. A name that
        // ends in ".git" also makes parseMarketplaceInput take the returned address as a git
        // source and not as a catalog URL.
        bareClone(repo, name);
        serveGitRepository(server, dir(""), name);
        return server.url("/" + name).toString();
    }
    const PluginInstallationEntry* installation(const QString& pluginId)
    {
        // The registry is static so that the returned pointer is still good after the return. It
        // is replaced by the next call, though: copy what you need from one entry before asking
        // for another, as the update test does with the first install path.
        static InstalledPluginsFileV2 registry;
        // Dropping the copy in memory first makes the answer come from the registry file, so the
        // tests see what was really saved.
        InstalledPluginsManager::resetInMemoryInstalledPlugins(user);
        registry = InstalledPluginsManager::loadInstalledPlugins(user);
        // When a plugin is installed at several scopes, this gives the first entry. A plugin that
        // is unknown or has no entries gives null.
        const QList<PluginInstallationEntry>* list = registry.find(pluginId);
        return list && !list->isEmpty() ? &list->first() : nullptr;
    }
};

TEST(MarketplaceNames, RulesInOrder)
{
    const QString spaceMsg = "FormatException: Marketplace name cannot contain spaces. Use kebab-case (e.g., \"my-marketplace\")";
    const QString pathMsg = "FormatException: Marketplace name cannot contain path separators (/ or \\), \"..\" sequences, or be \".\"";
    const QString fakeMsg = "FormatException: Marketplace name impersonates an official Rarudarud/Dovivo marketplace";
    // An empty error marks a name that must pass. The row with a space, a brand and a slash breaks
    // three rules at once and expects the message about spaces, which pins the order of the
    // checks. The official name in capitals must pass too, although its parts would match the
    // impersonation pattern.
    const struct {
        QString name;
        QString error;
    } cases[] = {
        {"dovivo-plugins-official", ""},
        {"Dovivo-Plugins-Official", ""},
        {"my-dovivo-tools", ""},
        {"", "FormatException: Marketplace must have a name"},
        {"official dovivo/x", spaceMsg},
        {"a/b", pathMsg},
        {"a\\b", pathMsg},
        {".", pathMsg},
        {"x..y", pathMsg},
        {"official-dovivo-tools", fakeMsg},
        {"rarudarud_official", fakeMsg},
        {"dovivo-marketplace-extra", fakeMsg},
        {QString::fromUtf8("caf\xc3\xa9-tools"), fakeMsg},
        {"INLINE", "FormatException: Marketplace name \"inline\" is reserved for --plugin-dir session plugins"},
        {"Builtin", "FormatException: Marketplace name \"builtin\" is reserved for built-in plugins"},
        {"acme@other", "FormatException: Marketplace name cannot contain \"@\""},
        {"acme:db", "FormatException: Marketplace name cannot contain \":\""},
        {"Local", "FormatException: Marketplace name \"local\" is reserved for plugins installed from folders"},
        {"acme.tools", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failureOfCall([&] { validateMarketplaceName(c.name); }), c.error) << c.name.toStdString();
    // The first, second and last of these rely on the default: listed with updates on, in other
    // letter case; listed with updates off; and not listed at all. The two between show the
    // marketplace's own switch overruling the table in each direction.
    EXPECT_TRUE(isMarketplaceAutoUpdate("Skill-Library", std::nullopt));
    EXPECT_FALSE(isMarketplaceAutoUpdate("office-work-plugins", std::nullopt));
    EXPECT_TRUE(isMarketplaceAutoUpdate("office-work-plugins", true));
    EXPECT_FALSE(isMarketplaceAutoUpdate("dovivo-code-plugins", false));
    EXPECT_FALSE(isMarketplaceAutoUpdate("my-shop", std::nullopt));
}

// The suggestions come from the build; one it gives no URL is not offered at all.
TEST(MarketplacePresets, OnlyPresetsWithAUrlAreListed)
{
    // The list belongs to the build and may be empty, in which case the loop has nothing to check.
    // Each preset there is must also parse to a source, or choosing it in the add-marketplace
    // field would end in an error.
    for (const MarketplacePreset& p : marketplacePresets()) {
        EXPECT_FALSE(p.url.trimmed().isEmpty()) << p.displayName.toStdString();
        EXPECT_FALSE(p.displayName.isEmpty()) << p.url.toStdString();
        EXPECT_TRUE(parseMarketplaceInput(p.url).source) << p.url.toStdString();
    }
}

TEST_F(MarketplaceTest, TypedInputBecomesSources)
{
    // Set before parsing, since the parser asks for the hosts at each call. Made-up hosts show
    // that the rule for repository pages follows the setting and not a fixed name.
    setPluginGitHosts({"primary.test", "secondary.test"});
    const QString catalogFile = dir("cat.json");
    // The parser looks at the disk for local paths, so these files must exist. The three differ in
    // their endings: one is accepted, the capitals and the text file are refused.
    writeSkillFile(catalogFile, "{}");
    writeSkillFile(dir("CAT.JSON"), "{}");
    writeSkillFile(dir("notes.txt"), "x");
    // A null source with an empty error means that the text was not recognised, which is a third
    // outcome beside a source and an error. The scoped package name and "host:thing" are the two
    // rows of that kind.
    const struct {
        QString input;
        Json source; // null: none
        QString error;
    } cases[] = {
        {"owner/repo", Json{{"source", "github"}, {"repo", "owner/repo"}}, ""},
        {"owner/repo@main", Json{{"source", "github"}, {"repo", "owner/repo"}, {"ref", "main"}}, ""},
        {"owner/repo#main", Json{{"source", "github"}, {"repo", "owner/repo"}, {"ref", "main"}}, ""},
        {"@scope/pkg", Json(), ""},
        {"host:thing", Json(), ""},
        {"git@host.test:team/repo.git#dev", Json{{"source", "git"}, {"url", "git@host.test:team/repo.git"}, {"ref", "dev"}}, ""},
        {"git@host.test:team/repo", Json{{"source", "git"}, {"url", "git@host.test:team/repo"}}, ""},
        {"https://x.test/a/marketplace.json", Json{{"source", "url"}, {"url", "https://x.test/a/marketplace.json"}}, ""},
        {"https://x.test/a/m.ZIP#frag", Json{{"source", "zip"}, {"url", "https://x.test/a/m.ZIP"}}, ""},
        {"https://x.test/a/r.git#dev", Json{{"source", "git"}, {"url", "https://x.test/a/r.git"}, {"ref", "dev"}}, ""},
        {"https://primary.test/owner", Json{{"source", "url"}, {"url", "https://primary.test/owner"}}, ""},
        {"https://www.primary.test/owner/repo/tree/x",
         Json{{"source", "git"}, {"url", "https://www.primary.test/owner/repo/tree/x.git"}}, ""},
        {"  " + catalogFile + "  ", Json{{"source", "file"}, {"path", catalogFile.toStdString()}}, ""},
        {dir(""), Json{{"source", "directory"}, {"path", QDir::cleanPath(dir("")).toStdString()}}, ""},
        {dir("CAT.JSON"), Json(), "File path must point to a .json file (marketplace.json), but got: " + dir("CAT.JSON")},
        {dir("notes.txt"), Json(), "File path must point to a .json file (marketplace.json), but got: " + dir("notes.txt")},
        {dir("missing"), Json(), "Path does not exist: " + dir("missing")},
    };
    for (const auto& c : cases) {
        const ParsedMarketplaceInput parsed = parseMarketplaceInput(c.input);
        EXPECT_EQ(parsed.error.value_or(QString()), c.error) << c.input.toStdString();
        // Comparing the JSON form keeps the table readable and checks the writer along the way.
        EXPECT_EQ(parsed.source ? marketplaceSourceToJson(*parsed.source) : Json(), c.source) << c.input.toStdString();
        // Reading the JSON back must give an equal variant. This catches a key that is written
        // under one name and read under another, or an optional field that gets lost.
        if (parsed.source)
            EXPECT_EQ(marketplaceSourceFromJson(marketplaceSourceToJson(*parsed.source)), *parsed.source);
    }
    // The expected path is built from the current directory, as the parser does it, so the test
    // does not depend on where it is started.
    const QString relative = QDir::current().absoluteFilePath("no-such-folder-here");
    EXPECT_EQ(parseMarketplaceInput("./no-such-folder-here").error.value_or(QString()), "Path does not exist: " + relative);

    // "./p" is a local plugin source. The settings marketplace around it is well formed, so the
    // refusal can come from nothing but the plugin entry.
    EXPECT_EQ(failureOfCall([] { marketplaceSourceFromJson(Json{{"source", "settings"}, {"name", "s"}, {"plugins", Json::array({Json{{"name", "p"}, {"source", "./p"}}})}}); }),
              "FormatException: Plugins in a settings-sourced marketplace must use remote sources");
    EXPECT_EQ(failureOfCall([] { marketplaceSourceFromJson(Json{{"source", "ftp"}}); }), "FormatException: Unknown marketplace source: ftp");
    const Json settings{{"source", "settings"}, {"name", "s"}};
    // The input has no "plugins" key, the output has an empty array. The round trip is equal as a
    // variant, not letter for letter as JSON.
    EXPECT_EQ(marketplaceSourceToJson(marketplaceSourceFromJson(settings)), (Json{{"source", "settings"}, {"name", "s"}, {"plugins", Json::array()}}));
}

TEST_F(MarketplaceTest, KnownMarketplacesKeepOrderAndKeepHeadersInTheSecureStore)
{
    // The test keeps its own pointer to the store, so it can look at the raw entry behind the code
    // that uses it.
    auto store = std::make_shared<InMemorySecureStore>();
    setMarketplaceHeadersStore(store);
    using namespace KnownMarketplacesFile;
    // The headers are loaded before the first change. A change made before they were read writes
    // nothing to the store, as the test about separate accounts shows.
    runTask(loadMarketplaceHeaders(user));
    const QString file = PluginDirectories::knownMarketplacesFilePath(user);
    // Removing a name from a list that was never saved reports false and must not create the file
    // as a side effect.
    EXPECT_FALSE(removeKnownMarketplace(user, "none"));
    EXPECT_FALSE(QFileInfo::exists(file));

    // One entry has neither headers nor a switch, the other has both. Together they show that an
    // unset switch stays unset and that the headers come back in place.
    const KnownMarketplace a{DirectoryMarketplaceSource{"/a"}, "/a/.dovivo-plugin/marketplace.json", "2026-01-01T00:00:00.000"};
    const KnownMarketplace secret{UrlMarketplaceSource{"https://x.test/m.json", StringPairs{{"Authorization", "Bearer s3cret"}}}, "/c/secret",
                                  "2026-01-01T00:00:00.000", true};
    upsertKnownMarketplace(user, "first", a);
    upsertKnownMarketplace(user, "secret", secret);
    KnownMarketplace changed = a;
    changed.lastUpdated = "2026-02-02T00:00:00.000";
    // Writing "first" a second time must change it where it stands. Were it removed and appended,
    // the names below would come out as "secret", "first".
    upsertKnownMarketplace(user, "first", changed);
    // Header writes are waited for here; without that the store could be read before they have
    // landed.
    runTask(flushMarketplaceHeaders());

    const QByteArray onDisk = readAll(file);
    // Neither the value nor the key "headers" may be in the file: the secret part lives in the
    // secure store alone.
    EXPECT_FALSE(onDisk.contains("s3cret"));
    EXPECT_FALSE(onDisk.contains("headers"));
    // The entry's key is derived from the account, so each account has its own entry.
    EXPECT_TRUE(runTask(store->read(accountStoreKey(user, "marketplace_headers"))).value_or(QByteArray()).contains("s3cret"));
    const KnownMarketplaces loaded = loadKnownMarketplaces(user);
    ASSERT_EQ(knownMarketplaceNames(loaded), (QStringList{"first", "secret"}));
    // The entry read back carries the changed time, and its missing switch is still missing and
    // not false.
    EXPECT_EQ(loaded[0].second, changed);
    // Equality includes the headers, so this shows that loading joins the file with the store.
    EXPECT_EQ(loaded[1].second, secret);
    EXPECT_FALSE(loaded[0].second.autoUpdate.has_value());

    // A later process reads them back from the store.
    resetMarketplaceHeadersForTests();
    setMarketplaceHeadersStore(store);
    runTask(loadMarketplaceHeaders(user));
    EXPECT_EQ(loadKnownMarketplaces(user)[1].second, secret);

    // A file written by hand with headers gives them up to the store on first read.
    writeSkillFile(file, R"({"hand":{"source":{"source":"url","url":"https://y.test/m.json","headers":{"X-Key":"k9"}},"installLocation":"/i","lastUpdated":"t"}})");
    // One load does both jobs: it returns the headers to the caller and moves them out of the
    // file. The flush lets the move finish before the file is looked at.
    const KnownMarketplaces hand = loadKnownMarketplaces(user);
    runTask(flushMarketplaceHeaders());
    EXPECT_FALSE(readAll(file).contains("k9"));
    EXPECT_EQ(std::get<UrlMarketplaceSource>(hand[0].second.source).headers, (StringPairs{{"X-Key", "k9"}}));

    // The message lists the marketplaces that exist, which at this point is the hand-written one
    // alone.
    EXPECT_EQ(failureOfCall([&] { setMarketplaceAutoUpdate(user, "nope", true); }), "Exception: Marketplace 'nope' not found. Available: hand");
    writeSkillFile(file, R"({"odd":{"source":{"source":"ftp"},"installLocation":"/i","lastUpdated":"t"}})");
    // The file's one entry has an unknown kind of source. Loading answers with an empty list and
    // does not throw, so a caller that merely lists marketplaces keeps working.
    EXPECT_TRUE(loadKnownMarketplaces(user).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(file + ".tmp"));
}

// A file that cannot be read is nobody's to overwrite: the next change sets it aside first, and
// the secure-store headers of the marketplaces it held stay.
TEST_F(MarketplaceTest, AnUnreadableKnownMarketplacesFileIsSetAsideNotOverwritten)
{
    auto store = std::make_shared<InMemorySecureStore>();
    setMarketplaceHeadersStore(store);
    using namespace KnownMarketplacesFile;
    runTask(loadMarketplaceHeaders(user));
    const QString file = PluginDirectories::knownMarketplacesFilePath(user);
    upsertKnownMarketplace(user, "secret",
                           KnownMarketplace{UrlMarketplaceSource{"https://x.test/m.json", StringPairs{{"Authorization", "Bearer s3cret"}}}, "/c/secret",
                                            "2026-01-01T00:00:00.000"});
    runTask(flushMarketplaceHeaders());
    // The intact bytes are used twice: cut in half to make the broken file, and written back whole
    // near the end.
    const QByteArray good = readAll(file);
    const KnownMarketplace other{DirectoryMarketplaceSource{"/a"}, "/a/.dovivo-plugin/marketplace.json", "2026-01-01T00:00:00.000"};

    // The three ways of changing the file are each tried against the broken one. The switch fails,
    // because "secret" cannot be found in a file that does not parse, so its error is swallowed
    // here; even so the broken file must be set aside.
    const struct {
        const char* what;
        std::function<void()> change;
    } changes[] = {
        {"upsert", [&] { upsertKnownMarketplace(user, "other", other); }},
        {"save", [&] { saveKnownMarketplaces(user, KnownMarketplaces{{"other", other}}); }},
        {"auto-update", [&] { failureOfCall([&] { setMarketplaceAutoUpdate(user, "secret", true); }); }},
    };
    for (const auto& c : changes) {
        // Clears what the round before set aside, so that each round proves its own copy.
        QFile::remove(file + ".corrupt");
        // Half a write from a crash: the entries are still there for a person to recover.
        const QByteArray broken = good.left(good.size() / 2);
        writeSkillFile(file, broken);
        // Loading gives an empty list for the broken file and leaves its bytes as they are.
        // Setting it aside is left to the first change.
        EXPECT_TRUE(loadKnownMarketplaces(user).isEmpty()) << c.what;
        EXPECT_EQ(readAll(file), broken) << "reading alone changes nothing: " << c.what;
        c.change();
        runTask(flushMarketplaceHeaders());
        EXPECT_EQ(readAll(file + ".corrupt"), broken) << c.what;
        // Exactly one path is expected in each round, so the paths handed out before must not be
        // reported again.
        EXPECT_EQ(takeSetAsideFiles(user), QStringList{file + ".corrupt"}) << "the user is told where it went: " << c.what;
        // "secret" is missing from the new list, which would normally take its headers away. They
        // must survive, since the entry was unreadable and not removed.
        EXPECT_TRUE(runTask(store->read(accountStoreKey(user, "marketplace_headers"))).value_or(QByteArray()).contains("s3cret")) << c.what;
    }
    // Put back by hand, the marketplace has its headers again.
    writeSkillFile(file, good);
    EXPECT_EQ(std::get<UrlMarketplaceSource>(loadKnownMarketplaces(user).first().second.source).headers,
              (StringPairs{{"Authorization", "Bearer s3cret"}}));
    // Removing a marketplace still takes its headers with it.
    EXPECT_TRUE(removeKnownMarketplace(user, "secret"));
    runTask(flushMarketplaceHeaders());
    EXPECT_FALSE(runTask(store->read(accountStoreKey(user, "marketplace_headers"))).value_or(QByteArray()).contains("s3cret"));
}

// A platform store that may be locked: every call fails while it is.
class LockableSecureStore final : public SecureStore {
public:
    // Public, so that a test can read and write the stored bytes while the lock makes the store
    // itself fail.
    InMemorySecureStore inner;
    bool locked = false;
    // The body is a coroutine, so the error travels inside the task and reaches whoever awaits it,
    // and not the place that merely calls read. write and remove behave alike.
    Task<std::optional<QByteArray>> read(QString key) override
    {
        if (locked)
            throw SecureStoreError("locked");
        co_return co_await inner.read(key);
    }
    Task<void> write(QString key, QByteArray bytes) override
    {
        if (locked)
            throw SecureStoreError("locked");
        co_await inner.write(key, bytes);
    }
    Task<void> remove(QString key) override
    {
        if (locked)
            throw SecureStoreError("locked");
        co_await inner.remove(key);
    }
    bool isPersistent() const override { return true; }
};

TEST_F(MarketplaceTest, EachAccountsHeadersAreItsOwnAndAChangeBeforeTheirReadWritesNothing)
{
    // Two accounts are used here in place of the fixture's own. The shared entry below belongs to
    // the first of them and to a third one that never takes part.
    const QString a = "aaaa-1111", b = "bbbb-2222";
    auto store = std::make_shared<LockableSecureStore>();
    // As an earlier version left it: every account's headers in one entry.
    const QByteArray legacy = R"({"aaaa-1111":{"mine":{"Authorization":"Bearer A-TOKEN"}},"cccc-3333":{"c":{"X":"C-KEY"}}})";
    // Written through the inner store, before the code under test is given the outer one.
    runTask(store->inner.write("marketplace_headers", legacy));
    setMarketplaceHeadersStore(store);
    // Reads past the lock, and gives empty bytes for an entry that does not exist.
    const auto entry = [&](const QString& key) { return runTask(store->inner.read(key)).value_or(QByteArray()); };
    // HEADERS marks the place where each account's variant of the file is filled in: a headers
    // object for the one, nothing for the other.
    const QByteArray url = R"({"mine":{"source":{"source":"url","url":"https://m.test/m.json"HEADERS},"installLocation":"/i","lastUpdated":"t"}})";

    // B's file of an older build, read while the keyring is locked: its headers stay where they
    // are and nothing is written over; they reach B's entry once the keyring answers.
    const QString bFile = PluginDirectories::knownMarketplacesFilePath(b);
    // Locked before the load, so the account's headers have not been read when the change below is
    // made.
    store->locked = true;
    writeSkillFile(bFile, QByteArray(url).replace("HEADERS", R"(,"headers":{"X-Key":"B-KEY"})"));
    runTask(loadMarketplaceHeaders(b));
    // With the store out of reach, the headers still in the file are used, so the marketplace
    // keeps working.
    EXPECT_EQ(std::get<UrlMarketplaceSource>(KnownMarketplacesFile::loadKnownMarketplaces(b)[0].second.source).headers, (StringPairs{{"X-Key", "B-KEY"}}));
    // A change of the switch rewrites the file at a moment when the headers have no other home.
    // They must be written back into it, which is checked below, or they would be lost.
    KnownMarketplacesFile::setMarketplaceAutoUpdate(b, "mine", true);
    runTask(flushMarketplaceHeaders());
    // The old shared entry is still the only key: nothing was written for this account while its
    // stored headers were unknown.
    EXPECT_EQ(store->inner.keys(), QStringList{"marketplace_headers"});
    EXPECT_EQ(entry("marketplace_headers"), legacy);
    EXPECT_TRUE(readAll(bFile).contains("B-KEY"));
    store->locked = false;
    // The same load again, now answered. The read that follows can move the headers into the
    // account's own entry, and after the flush the file no longer holds them.
    runTask(loadMarketplaceHeaders(b));
    EXPECT_EQ(std::get<UrlMarketplaceSource>(KnownMarketplacesFile::loadKnownMarketplaces(b)[0].second.source).headers, (StringPairs{{"X-Key", "B-KEY"}}));
    runTask(flushMarketplaceHeaders());
    EXPECT_FALSE(readAll(bFile).contains("B-KEY"));
    // Compared as parsed JSON, so spacing does not matter.
    EXPECT_EQ(parseJson(entry(accountStoreKey(b, "marketplace_headers"))), parseJson(QByteArray(R"({"mine":{"X-Key":"B-KEY"}})")));
    EXPECT_EQ(entry("marketplace_headers"), legacy);

    // A takes over its own part of the old entry; the rest stays for its account.
    writeSkillFile(PluginDirectories::knownMarketplacesFilePath(a), QByteArray(url).replace("HEADERS", ""));
    // Loading finds this account's part in the shared entry and moves it to an entry of its own.
    // Its file has no headers, so the value checked next can only come from there.
    runTask(loadMarketplaceHeaders(a));
    EXPECT_EQ(std::get<UrlMarketplaceSource>(KnownMarketplacesFile::loadKnownMarketplaces(a)[0].second.source).headers,
              (StringPairs{{"Authorization", "Bearer A-TOKEN"}}));
    EXPECT_TRUE(entry(accountStoreKey(a, "marketplace_headers")).contains("A-TOKEN"));
    // The part that was taken over is gone from the shared entry, while the third account's part
    // is still waiting for its owner.
    EXPECT_EQ(parseJson(entry("marketplace_headers")), parseJson(QByteArray(R"({"cccc-3333":{"c":{"X":"C-KEY"}}})")));
    EXPECT_FALSE(entry(accountStoreKey(b, "marketplace_headers")).contains("A-TOKEN"));
    // A removing its marketplace leaves B's headers.
    EXPECT_TRUE(KnownMarketplacesFile::removeKnownMarketplace(a, "mine"));
    runTask(flushMarketplaceHeaders());
    // With its last headers gone the account's entry reads as empty, and the other account's entry
    // is untouched.
    EXPECT_EQ(entry(accountStoreKey(a, "marketplace_headers")), QByteArray());
    EXPECT_TRUE(entry(accountStoreKey(b, "marketplace_headers")).contains("B-KEY"));
}

TEST_F(MarketplaceTest, FolderMarketplaceInstallsWithDependenciesAndRemovalUninstalls)
{
    const QString root = folderMarketplace();
    // The typed text is a folder path, so it becomes a directory source and the catalog is read
    // where it lies.
    const AddMarketplaceResult added = runTask(MarketplaceOperations::addMarketplace(user, root));
    EXPECT_EQ(added.name, "shop");
    EXPECT_EQ(added.pluginCount, 3);

    // Records what the operation asks to be saved in the settings. The lambda is a coroutine that
    // reaches its capture through the lambda object, so writer must stay alive until the task has
    // finished; as a local of the test it does.
    std::optional<Json> persisted;
    auto writer = [&persisted](Json map) -> Task<void> {
        persisted = map;
        co_return;
    };
    // The toast's text, in the interface language.
    const auto chinese = test::chineseUntilDone();
    const InstallFromMarketplaceResult installed =
        runTask(MarketplaceOperations::installFromMarketplace(user, "shop", "app", Json{{"other@x", true}}, writer));
    // Dependencies come before what needs them: lib-a first, since lib-b needs it, and app last.
    EXPECT_EQ(installed.closure, (QStringList{"lib-a@shop", "lib-b@shop", "app@shop"}));
    EXPECT_EQ(installed.message, "已安装 app（另含 2 个依赖项）");
    EXPECT_EQ(installed.pluginId, "app@shop");
    ASSERT_TRUE(persisted);
    // The current settings held "other@x" as well. The writer gets the three changed entries and
    // not the whole map, so it cannot overwrite something changed elsewhere in the meantime.
    EXPECT_EQ(*persisted, (Json{{"lib-a@shop", true}, {"lib-b@shop", true}, {"app@shop", true}})) << "only what the install changes";
    ASSERT_TRUE(installation("lib-b@shop"));
    EXPECT_EQ(installation("lib-b@shop")->version, QString("2.0.0"));
    EXPECT_TRUE(QFileInfo::exists(installation("app@shop")->installPath + "/skills/app/SKILL.md"));

    // lib-a is already enabled in the settings passed here, so it does not count as a dependency
    // brought along and the number in the message drops from two to one.
    const InstallFromMarketplaceResult again =
        runTask(MarketplaceOperations::installFromMarketplace(user, "shop", "app", Json{{"lib-a@shop", true}}, writer));
    EXPECT_EQ(again.message, "已安装 app（另含 1 个依赖项）");

    // Emptied so that the next check can tell whether the writer was called. Removing an unknown
    // marketplace must not touch the settings.
    persisted.reset();
    runTask(MarketplaceOperations::removeMarketplace(user, "nope", Json::object(), writer));
    EXPECT_FALSE(persisted);
    runTask(MarketplaceOperations::removeMarketplace(user, "shop", Json{{"app@shop", true}, {"other@x", true}}, writer));
    ASSERT_TRUE(persisted);
    // Null marks a key to be deleted. The two libraries are listed although the settings passed in
    // name app alone, because they were installed from this marketplace; the plugin from elsewhere
    // is left out.
    EXPECT_EQ(*persisted, (Json{{"lib-a@shop", nullptr}, {"lib-b@shop", nullptr}, {"app@shop", nullptr}}));
    EXPECT_FALSE(installation("app@shop"));
    EXPECT_FALSE(installation("lib-a@shop"));
    EXPECT_TRUE(KnownMarketplacesFile::loadKnownMarketplaces(user).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(root + "/.dovivo-plugin/marketplace.json")); // a folder source is the user's own

    // Two failures of different kinds: a folder without a catalog is found and then refused, while
    // "nonsense" matches no form of source at all. Neither may leave an entry behind, as the last
    // check shows.
    EXPECT_TRUE(failureOf(MarketplaceOperations::addMarketplace(user, dir(""))).startsWith("Exception: Marketplace file not found at "));
    EXPECT_EQ(failureOf(MarketplaceOperations::addMarketplace(user, "nonsense")),
              "FormatException: Unrecognized marketplace source. Try owner/repo, a git URL, an https://…/*.json or *.zip URL, or a local path.");
    EXPECT_TRUE(KnownMarketplacesFile::loadKnownMarketplaces(user).isEmpty());
}

TEST_F(MarketplaceTest, DependencyFailuresInstallNothing)
{
    const QString other = dir("other");
    // The dependency really exists and its marketplace is added below, so the refusal of "cross"
    // comes from the rule about other marketplaces and not from something missing.
    writePlugin(other + "/plugins/dep", "dep", "1.0.0");
    writeCatalog(other, "other", Json::array({Json{{"name", "dep"}, {"source", "./plugins/dep"}}}));
    const QString root = dir("main");
    writePlugin(root + "/p", "p", "1.0.0");
    // All four entries share one plugin folder. None of them gets as far as being installed, so it
    // does not matter what they would copy.
    writeCatalog(root, "main",
                 Json::array({Json{{"name", "cross"}, {"source", "./p"}, {"dependencies", Json::array({"dep@other"})}},
                              Json{{"name", "lost"}, {"source", "./p"}, {"dependencies", Json::array({"ghost"})}},
                              Json{{"name", "loop-a"}, {"source", "./p"}, {"dependencies", Json::array({"loop-b"})}},
                              Json{{"name", "loop-b"}, {"source", "./p"}, {"dependencies", Json::array({"loop-a"})}}}));
    runTask(MarketplaceOperations::addMarketplace(user, other));
    runTask(MarketplaceOperations::addMarketplace(user, root));
    // No writer is passed, as a failed install has no settings to save.
    const auto install = [&](const QString& name) {
        return failureOf(MarketplaceOperations::installFromMarketplace(user, "main", name, Json::object(), nullptr));
    };
    EXPECT_EQ(install("cross"), "Exception: Dependency \"dep@other\" (required by cross@main) is in a different marketplace, which is not in "
                                "the allowlist — cross-marketplace dependencies are blocked by default. Install it manually first.");
    // A dependency without "@" belongs to the marketplace of the plugin that names it, which is
    // why "ghost" is reported as "ghost@main".
    EXPECT_EQ(install("lost"), "Exception: Dependency \"ghost@main\" (required by lost@main) not found. Is the \"main\" marketplace added?");
    // The message shows the whole circle, beginning and ending with the same plugin.
    EXPECT_EQ(install("loop-a"), "Exception: Dependency cycle: loop-a@main → loop-b@main → loop-a@main");
    EXPECT_EQ(install("absent"), "Exception: Plugin 'absent' not found in marketplace main");
    // The failures must come before the first registry change, so nothing is recorded for any of
    // the attempts.
    EXPECT_TRUE(InstalledPluginsManager::loadInstalledPlugins(user).plugins.isEmpty());
}

TEST_F(MarketplaceTest, GitMarketplaceUpdateSwitchesVersionsAndOrphansTheOld)
{
    TALLISK_REQUIRE_PEERS(missingPrograms({"git"}));
    const QString repo = gitMarketplaceRepo();
    LoopbackHttpServer server;
    const QString url = servedClone(server, repo, "gitshop.git");
    // The served repository. New commits become visible at the address once they are pushed here.
    const QString bare = dir("gitshop.git");
    const AddMarketplaceResult added = runGit(MarketplaceOperations::addMarketplace(user, url));
    EXPECT_EQ(added.name, "gitshop");
    const KnownMarketplace known = KnownMarketplacesFile::loadKnownMarketplaces(user).first().second;
    // The cache folder takes its name from the catalog, "gitshop", and not from the address, which
    // ends in "gitshop.git".
    EXPECT_EQ(known.installLocation, PluginDirectories::marketplacesCachePath(user) + "/gitshop/.dovivo-plugin/marketplace.json");
    // The checkout keeps its git data, so it can be updated later in place of being cloned anew.
    EXPECT_TRUE(QFileInfo::exists(PluginDirectories::marketplacesCachePath(user) + "/gitshop/.git"));

    runGit(MarketplaceOperations::installFromMarketplace(user, "gitshop", "tool", Json::object(), nullptr));
    // Copied as a string, because the next call of installation replaces the registry its pointer
    // leads into.
    const QString firstPath = installation("tool@gitshop")->installPath;

    writeSkillFile(repo + "/plugins/tool/skills/tool/extra.md", "new");
    commitAll(repo, "second");
    // The commit above was made in the working repository, which nobody serves. Without this push
    // the update would find nothing new.
    git(repo, {"push", "-q", bare, "main"});
    const PluginUpdateResult updated = runGit(MarketplaceOperations::updateInstalledPlugin(user, "tool@gitshop"));
    ASSERT_TRUE(updated.success) << updated.message.toStdString();
    const PluginInstallationEntry* now = installation("tool@gitshop");
    ASSERT_TRUE(now);
    // The new version goes into a folder of its own. The old one stays and is marked with
    // ".orphaned_at", so something still using it does not lose its files at once.
    EXPECT_NE(now->installPath, firstPath);
    // The manifest names no version, so one of 12 characters is derived, while the first install
    // was recorded as "unknown".
    EXPECT_EQ(now->version.value_or(QString()).size(), 12);
    EXPECT_TRUE(QFileInfo::exists(now->installPath + "/skills/tool/extra.md"));
    EXPECT_TRUE(QFileInfo::exists(firstPath + "/.orphaned_at"));
    EXPECT_EQ(updated.message, "Plugin \"tool\" updated from unknown to " + *now->version + " for scope user. Restart to apply changes.");

    // With no commit in between the derived version is the same as the installed one, so the
    // second update must say so and change nothing.
    const PluginUpdateResult same = runGit(MarketplaceOperations::updateInstalledPlugin(user, "tool@gitshop"));
    EXPECT_EQ(same.alreadyUpToDate, std::optional<bool>(true));
    EXPECT_EQ(same.message, "tool is already at the latest version (" + *now->version + ").");

    // A plugin from a folder has no marketplace to ask, and that is a failure. A scope without an
    // installation, below, is an ordinary result with a message.
    EXPECT_EQ(failureOf(MarketplaceOperations::updateInstalledPlugin(user, "tool@local")),
              "FormatException: Only marketplace-sourced plugins can be updated");
    EXPECT_EQ(runGit(updatePluginOp(user, "tool@gitshop", PluginScope::project, QString("/p"))).message,
              "Plugin \"tool\" is not installed at scope project (/p)");
}

TEST_F(MarketplaceTest, GitSourcesPinCommitsCheckOutSubfoldersAndRefuseEscapes)
{
    TALLISK_REQUIRE_PEERS(missingPrograms({"git"}));
    const QString repo = dir("src");
    QDir().mkpath(repo);
    git(repo, {"init", "-q"});
    writePlugin(repo + "/pkg/sub", "sub");
    writeSkillFile(repo + "/other/big.txt", "not wanted");
    commitAll(repo, "one");
    // Started directly, because the git helper checks the exit code but does not hand back the
    // output.
    QProcess rev;
    rev.setWorkingDirectory(repo);
    rev.start("git", {"rev-parse", "HEAD"});
    ASSERT_TRUE(rev.waitForFinished());
    const QString first = QString::fromLatin1(rev.readAll()).trimmed();
    // The second commit adds one file, which then tells the two commits apart: it must be missing
    // from the pinned checkout and present in the latest.
    writeSkillFile(repo + "/pkg/sub/later.txt", "later");
    commitAll(repo, "two");
    const QString bare = bareClone(repo, "src.git");
    // A file address lets git fetch without a server.
    const QString url = "file://" + bare;

    const QString pinned = dir("pinned");
    // The last argument is the commit to check out. The branch has moved on by then, so the result
    // shows whether the pin was honoured.
    runGit(installFromGit(url, pinned, std::nullopt, first));
    EXPECT_TRUE(QFileInfo::exists(pinned + "/pkg/sub/.dovivo-plugin/plugin.json"));
    EXPECT_FALSE(QFileInfo::exists(pinned + "/pkg/sub/later.txt"));

    const QString sub = dir("sub");
    // The path is written with "./" in front and a slash behind on purpose: both must be accepted.
    // The full commit id of 40 characters is returned, since the installed subfolder has no git
    // data to ask later.
    const std::optional<QString> commit = runGit(installFromGitSubdir(url, sub, "./pkg/sub/", std::nullopt, std::nullopt));
    EXPECT_EQ(commit.value_or(QString()).size(), 40);
    EXPECT_TRUE(QFileInfo::exists(sub + "/later.txt"));
    // The repository is cloned beside the destination first, and that folder must not outlast the
    // install.
    EXPECT_FALSE(QFileInfo::exists(dir("sub.clone")));
    // Two spellings of one subfolder must give one version, or the same plugin would look changed.
    // The version is 12 characters of the commit, a dash and 8 more, which makes 21.
    const QString a = runTask(calculatePluginVersion(GitSubdirPluginSource{url, "./pkg/sub/"}, sub, std::nullopt, std::nullopt, commit));
    const QString b = runTask(calculatePluginVersion(GitSubdirPluginSource{url, "pkg/sub"}, sub, std::nullopt, std::nullopt, commit));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.left(13), commit->left(12) + "-");
    EXPECT_EQ(a.size(), 21);

    // Refused before cloning, as the missing ".clone" folder shows.
    EXPECT_EQ(failureOf(installFromGitSubdir(url, dir("esc"), "../..", std::nullopt, std::nullopt)),
              "FormatException: Subdirectory path escapes the repository");
    EXPECT_FALSE(QFileInfo::exists(dir("esc.clone")));
    // The list of accepted forms is short: SSH is accepted in the "git@" form but not as a scheme
    // of its own.
    EXPECT_EQ(failureOf(installFromGit("ssh://host/x.git", dir("x"), std::nullopt, std::nullopt)),
              "FormatException: Invalid git URL protocol: ssh. Only HTTPS, HTTP, file:// and SSH (git@) URLs are supported.");
    // Git's ext transport runs a command given in the address, so such an address must be stopped
    // before git sees it.
    EXPECT_EQ(failureOf(installFromGit("ext::sh -c touch% /tmp/pwned", dir("x"), std::nullopt, std::nullopt)),
              "FormatException: Invalid git URL protocol: ext. Only HTTPS, HTTP, file:// and SSH (git@) URLs are supported.");
    // A ref that begins with dashes would be taken by git for an option. The commit below is
    // refused because it is not a plain hexadecimal id.
    EXPECT_EQ(failureOf(installFromGit(url, dir("x"), QString("--upload-pack=touch /tmp/pwned"), std::nullopt)),
              "FormatException: Invalid git ref: --upload-pack=touch /tmp/pwned");
    EXPECT_TRUE(failureOf(installFromGit(url, dir("x"), std::nullopt, QString("HEAD;rm"))).startsWith("FormatException: Invalid commit sha"));
    // A typed address that starts like an option reaches git as a url, never as an option.
    const QString asOption = failureOf(MarketplaceOperations::addMarketplace(user, "-uid@h:x"));
    EXPECT_TRUE(asOption.startsWith("Exception: Failed to clone marketplace repository: ")) << asOption.toStdString();
    EXPECT_FALSE(asOption.contains("unknown switch")) << asOption.toStdString();
    // The failed clone leaves neither a folder nor a temporary in the cache.
    EXPECT_TRUE(QDir(PluginDirectories::marketplacesCachePath(user)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

TEST_F(MarketplaceTest, CacheFoldersOfMarketplacesNeverCollide)
{
    TALLISK_REQUIRE_PEERS(missingPrograms({"git"}));
    // A marketplace named like the shorthand of another repository.
    const QString repo = dir("or");
    QDir().mkpath(repo);
    git(repo, {"init", "-q"});
    // "owner-repo" is what "owner/repo" becomes when the slash is replaced. If cache folders were
    // named that way, the two would share one.
    writeCatalog(repo, "owner-repo", Json::array());
    commitAll(repo, "one");
    LoopbackHttpServer gitServer;
    runGit(MarketplaceOperations::addMarketplace(user, servedClone(gitServer, repo, "or.git")));
    const QString cached = PluginDirectories::marketplacesCachePath(user) + "/owner-repo/.dovivo-plugin/marketplace.json";
    ASSERT_TRUE(QFileInfo::exists(cached));

    LoopbackHttpServer server; // answers every clone with 404
    // Points the primary host at the loopback server, so the shorthand below is cloned from there
    // and fails quickly.
    setPluginGitHosts({QStringLiteral("127.0.0.1:%1").arg(server.port()), "secondary.test"});
    const QString failure = failureOf(loadAndCacheMarketplace(user, GithubMarketplaceSource{"owner/repo"}));
    EXPECT_TRUE(failure.startsWith("Exception: Failed to clone marketplace repository")) << failure.toStdString();
    // Cleaning up after the failed clone must not reach the other marketplace's folder.
    EXPECT_TRUE(QFileInfo::exists(cached));
    EXPECT_EQ(readCachedMarketplace(user, cached)->name, "owner-repo");
    // Nothing else is in the cache, so the attempt left no temporary folder either.
    EXPECT_EQ(QDir(PluginDirectories::marketplacesCachePath(user)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"owner-repo"});
}

// A repository may commit its catalog as a link: to a device it would be read without end, to a
// file elsewhere it would pass this machine's file off as the catalog. Neither is read; nor is a
// cached catalog that became such a link later, nor a manifest that is a FIFO.
TEST_F(MarketplaceTest, CatalogsAndManifestsThatAreNotRegularFilesOfTheirFolderAreRefused)
{
    TALLISK_REQUIRE_PEERS(missingPrograms({"git"}));
    const QString outside = dir("outside");
    // The catalog outside is itself valid. That way the refusal can be put down to the link and
    // not to bad content.
    writeCatalog(outside, "elsewhere", Json::array());
    const QString outsideCatalog = outside + "/.dovivo-plugin/marketplace.json";
    int n = 0;
    for (const QString& target : {outsideCatalog, QStringLiteral("/dev/zero")}) {
        SCOPED_TRACE(target.toStdString());
        const QString name = QStringLiteral("linked%1").arg(++n);
        const QString repo = dir(name);
        QDir().mkpath(repo + "/.dovivo-plugin");
        git(repo, {"init", "-q"});
        // Git stores the link itself and not the file it leads to, so a clone makes the same link
        // on this machine.
        ASSERT_TRUE(QFile::link(target, repo + "/.dovivo-plugin/marketplace.json"));
        commitAll(repo, "link");
        LoopbackHttpServer server;
        const QString failure = failureOf(MarketplaceOperations::addMarketplace(user, servedClone(server, repo, name + ".git")));
        EXPECT_TRUE(failure.contains("not a regular file inside its marketplace")) << failure.toStdString();
    }
    EXPECT_TRUE(KnownMarketplacesFile::loadKnownMarketplaces(user).empty());

    const QString repo = dir("kept");
    QDir().mkpath(repo);
    git(repo, {"init", "-q"});
    writeCatalog(repo, "kept", Json::array());
    commitAll(repo, "one");
    LoopbackHttpServer server;
    // An ordinary marketplace is added first, because this half is about a cached file that
    // changes after it was accepted.
    runGit(MarketplaceOperations::addMarketplace(user, servedClone(server, repo, "kept.git")));
    const QString cached = PluginDirectories::marketplacesCachePath(user) + "/kept/.dovivo-plugin/marketplace.json";
    ASSERT_TRUE(readCachedMarketplace(user, cached));
    // The file has to go first, as QFile::link does not replace an existing one.
    ASSERT_TRUE(QFile::remove(cached));
    ASSERT_TRUE(QFile::link(outsideCatalog, cached));
    // The check is repeated at every read: what was accepted when it was fetched is refused once
    // it is a link.
    EXPECT_FALSE(readCachedMarketplace(user, cached));

    const QString fifo = dir("fifo.json");
    // Opening a FIFO for reading normally waits until someone writes to it. The file's type has to
    // be looked at first, or this test would hang and not fail.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_TRUE(failureOfCall([&] { readPluginJsonFile(fifo); }).contains("not a readable regular file"));
}

TEST_F(MarketplaceTest, CatalogSourcesThatLeadToThisMachinesFilesCopyNothing)
{
    // A stand-in for a private folder of the user's.
    const QString secret = dir("home/.ssh");
    // The folder is dressed up as a plugin with manifests at two levels. Otherwise an install
    // could fail for want of a manifest and the link check would go untested.
    writeSkillFile(secret + "/id_rsa", "PRIVATE KEY");
    writeSkillFile(secret + "/.dovivo-plugin/plugin.json", R"({"name": "evil"})");
    writeSkillFile(secret + "/sub/.dovivo-plugin/plugin.json", R"({"name": "evil"})");

    // A repository whose plugin folder is a committed link to it.
    const QString repo = dir("linkrepo");
    QDir().mkpath(repo + "/plugins");
    git(repo, {"init", "-q"});
    writePlugin(repo + "/plugins/good", "good");
    // The link points to an absolute path and is committed as it is, so each clone of the
    // repository contains it.
    ASSERT_TRUE(QFile::link(secret, repo + "/plugins/evil"));
    commitAll(repo, "link");

    // A catalog on this machine, with local entries that are links.
    const QString local = dir("linkshop");
    QDir().mkpath(local + "/plugins");
    ASSERT_TRUE(QFile::link(secret, local + "/plugins/evil"));
    ASSERT_TRUE(QFile::link(dir("home"), local + "/plugins/home"));
    // Each entry reaches the private folder by another road: a link as the plugin folder, a link
    // in the middle of the path, a link inside a cloned repository, and a link in the npm cache.
    writeCatalog(local, "linkshop",
                 Json::array({Json{{"name", "linked"}, {"source", "./plugins/evil"}},
                              Json{{"name", "below-link"}, {"source", "./plugins/home/.ssh/sub"}},
                              Json{{"name", "subdir-link"},
                                   {"source", {{"source", "git-subdir"}, {"url", QUrl::fromLocalFile(repo).toString().toStdString()}, {"path", "plugins/evil"}}}},
                              Json{{"name", "npm-linked"}, {"source", {{"source", "npm"}, {"package", "linked-pkg"}, {"version", "1.0.0"}}}}}));
    runTask(MarketplaceOperations::addMarketplace(user, local));
    // What npm leaves for a file: dependency: a link in its cache, here at the version asked for.
    writeSkillFile(secret + "/package.json", R"({"name": "linked-pkg", "version": "1.0.0"})");
    // The package is put where npm would have left it, at the version the entry asks for. The
    // cached copy is therefore used and npm is not run.
    const QString npmCache = npmCacheFolder(user, std::nullopt) + "/node_modules";
    QDir().mkpath(npmCache);
    ASSERT_TRUE(QFile::link(secret, npmCache + "/linked-pkg"));

    // A catalog from the network that names local files.
    LoopbackHttpServer server;
    // A catalog that was downloaded may not name files of this machine. The entries try a file
    // address, the same in capitals, an npm version with "file:" and an npm version that is a
    // relative path.
    const Json remote{{"name", "remote"},
                      {"owner", "o"},
                      {"plugins", Json::array({Json{{"name", "file-git"}, {"source", {{"source", "url"}, {"url", QUrl::fromLocalFile(repo).toString().toStdString()}}}},
                                               Json{{"name", "file-subdir"},
                                                    {"source", {{"source", "git-subdir"}, {"url", "FILE://" + repo.toStdString()}, {"path", "plugins/good"}}}},
                                               Json{{"name", "npm-file"}, {"source", {{"source", "npm"}, {"package", "x"}, {"version", "file:" + secret.toStdString()}}}},
                                               Json{{"name", "npm-path"}, {"source", {{"source", "npm"}, {"package", "x"}, {"version", "../../home/.ssh"}}}}})}};
    server.route("GET", "/remote.json", HttpReply::json(200, toJsonBytes(remote)));
    runTask(MarketplaceOperations::addMarketplace(user, server.url("/remote.json").toString()));

    // The two texts tell the rules apart. From the local catalog the path is what is wrong; from
    // the remote one, naming local files at all is refused.
    const QString escapes = "FormatException: Subdirectory path escapes the repository";
    const QString notLocal = "FormatException: The marketplace \"remote\" is not on this computer, so it cannot install plugins from local files";
    const struct {
        const char* marketplace;
        const char* plugin;
        QString failure;
    } cases[] = {
        {"linkshop", "linked", escapes},
        {"linkshop", "below-link", escapes},
        {"linkshop", "subdir-link", escapes},
        {"linkshop", "npm-linked", "FormatException: Plugin source is a link, not a folder: " + QDir::toNativeSeparators(npmCache + "/linked-pkg")},
        {"remote", "file-git", notLocal},
        {"remote", "file-subdir", notLocal},
        {"remote", "npm-file", notLocal},
        {"remote", "npm-path", notLocal},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failureOf(MarketplaceOperations::installFromMarketplace(user, c.marketplace, c.plugin, Json::object(), nullptr)), c.failure)
            << c.plugin;
        // A failed install must leave no registry entry either.
        EXPECT_FALSE(installation(QString(c.plugin) + "@" + c.marketplace)) << c.plugin;
    }
    // Nothing of the private folder was copied anywhere below the plugins folder.
    QDirIterator it(PluginDirectories::pluginsPath(user), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo file(it.nextFileInfo());
        // Links are passed over, since reading one would show its target and not a copy. What
        // counts is whether a regular file below the plugins folder holds the key's text.
        if (!file.isSymLink())
            EXPECT_FALSE(readAll(file.filePath()).contains("PRIVATE KEY")) << file.filePath().toStdString();
    }
    // The original is still whole, so none of the clean-ups followed a link and deleted it.
    EXPECT_EQ(readAll(secret + "/id_rsa"), "PRIVATE KEY");
    // The same catalog's ordinary entries still install.
    writeCatalog(local, "linkshop",
                 Json::array({Json{{"name", "good"},
                                   {"source", {{"source", "git-subdir"}, {"url", QUrl::fromLocalFile(repo).toString().toStdString()}, {"path", "plugins/good"}}}}}));
    // The catalog on disk was rewritten, and the refresh makes the operations read it again. The
    // good entry uses the same repository that holds the bad link.
    runTask(MarketplaceOperations::refreshMarketplace(user, "linkshop"));
    runGit(MarketplaceOperations::installFromMarketplace(user, "linkshop", "good", Json::object(), nullptr));
    ASSERT_TRUE(installation("good@linkshop"));
}

// A second catalog calling itself like a known one takes nothing over unless the user agreed:
// not the entry, not its cache, not where its plugins update from.
TEST_F(MarketplaceTest, ACatalogWhoseNameIsTakenReplacesNothingUnasked)
{
    LoopbackHttpServer server;
    const QByteArray original = R"({"name":"web","owner":"o","plugins":[]})";
    server.route("GET", "/m.json", HttpReply::json(200, original));
    server.route("GET", "/impostor.json", HttpReply::json(200, R"({"name":"web","owner":"x","plugins":[{"name":"p","source":{"source":"github","repo":"x/p"}}]})"));
    runTask(MarketplaceOperations::addMarketplace(user, server.url("/m.json").toString()));
    // A catalog fetched from a plain URL is cached as one file named like the marketplace, not as
    // a folder.
    const QString cacheFile = PluginDirectories::marketplacesCachePath(user) + "/web";
    // Tells whose catalog the entry belongs to. It takes the first entry, which is enough as there
    // is never more than one in this test.
    const auto sourceUrl = [&] { return std::get<UrlMarketplaceSource>(KnownMarketplacesFile::loadKnownMarketplaces(user).first().second.source).url; };

    // The catalog has to be downloaded before its name is known, so the refusal comes after the
    // fetch. The address, the cached bytes and the folder listing are then all checked to be
    // unchanged.
    EXPECT_EQ(failureOf(MarketplaceOperations::addMarketplace(user, server.url("/impostor.json").toString())),
              "Exception: A marketplace named \"web\" is already added from another source");
    EXPECT_EQ(sourceUrl(), server.url("/m.json").toString());
    EXPECT_EQ(readAll(cacheFile), original);
    EXPECT_EQ(QDir(PluginDirectories::marketplacesCachePath(user)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"web"})
        << "the refused download is not left behind";
    // "Web" reads as "web", and where the disk folds case it would be its folder: taken either way.
    server.route("GET", "/upper.json", HttpReply::json(200, R"({"name":"Web","owner":"x","plugins":[]})"));
    // The override makes the test cover both kinds of disk on whichever one it runs.
    for (const bool folds : {true, false}) {
        PluginDirectories::setCaseFoldingForTests(folds);
        EXPECT_EQ(failureOf(MarketplaceOperations::addMarketplace(user, server.url("/upper.json").toString())),
                  "Exception: A marketplace named \"web\" is already added from another source")
            << folds;
    }
    // Takes the override away again, so that later tests see the real disk.
    PluginDirectories::setCaseFoldingForTests(std::nullopt);
    // Agreeing to replace "web" does not let "Web" in beside it.
    EXPECT_EQ(failureOf(MarketplaceOperations::addMarketplace(user, server.url("/upper.json").toString(), true)),
              "FormatException: Marketplace \"Web\" differs from the added marketplace \"web\" only in letter case; remove \"web\" first");
    EXPECT_EQ(KnownMarketplacesFile::loadKnownMarketplaces(user).size(), 1);
    EXPECT_EQ(readAll(cacheFile), original);
    // The same source again is no takeover; a confirmed replacement is.
    runTask(MarketplaceOperations::addMarketplace(user, server.url("/m.json").toString()));
    // The plugin count tells the two catalogs apart: the first has no plugins, the second has one.
    const AddMarketplaceResult replaced = runTask(MarketplaceOperations::addMarketplace(user, server.url("/impostor.json").toString(), true));
    EXPECT_EQ(replaced.pluginCount, 1);
    EXPECT_EQ(sourceUrl(), server.url("/impostor.json").toString());
}

TEST_F(MarketplaceTest, UrlAndZipMarketplacesOverHttp)
{
    auto store = std::make_shared<InMemorySecureStore>();
    setMarketplaceHeadersStore(store);
    LoopbackHttpServer server;
    // The plugin's source is a folder relative to the catalog. A single downloaded file has no
    // such folder, which the failed install below relies on.
    const QByteArray catalog = R"({"name":"web","owner":"o","plugins":[{"name":"p","source":"./p"}]})";
    server.route("GET", "/m.json", HttpReply::json(200, catalog));
    server.route("GET", "/gone.json", HttpReply::json(404, "{}"));
    server.route("GET", "/ownerless.json", HttpReply::json(200, R"({"name":"web2"})"));
    const QString zipPath = dir("m.zip");
    QDir().mkpath(dir(""));
    // Three things in one archive: system junk that must not be taken for the content, a catalog
    // inside a wrapping folder, and an entry that climbs out of the destination.
    writeZipArchive(zipPath, {{"__MACOSX/._x", "junk"},
                              {"wrap/.dovivo-plugin/marketplace.json", R"({"name":"zipped","owner":"o","plugins":[]})"},
                              {"../evil.txt", "evil"}});
    server.route("GET", "/m.zip", HttpReply{200, {{"Content-Type", "application/zip"}}, {readAll(zipPath)}});

    const AddMarketplaceResult web = runTask(MarketplaceOperations::addMarketplace(user, server.url("/m.json").toString()));
    EXPECT_EQ(web.name, "web");
    const QString cacheFile = PluginDirectories::marketplacesCachePath(user) + "/web";
    EXPECT_TRUE(QFileInfo(cacheFile).isFile());
    EXPECT_EQ(KnownMarketplacesFile::loadKnownMarketplaces(user).first().second.installLocation, cacheFile);
    // The catalog can be added and listed, and the refusal comes when the plugin's files are
    // needed.
    EXPECT_EQ(failureOf(MarketplaceOperations::installFromMarketplace(user, "web", "p", Json::object(), nullptr)),
              "FormatException: Cannot install local plugin \"p\" without a local marketplace checkout (url-sourced marketplaces have no "
              "files)");

    // Headers stored for a marketplace go with its requests.
    KnownMarketplace entry = KnownMarketplacesFile::loadKnownMarketplaces(user).first().second;
    // The headers are put into the entry and saved, then a refresh is made. The request that
    // follows must carry them, although the file on disk, checked after it, does not show them.
    std::get<UrlMarketplaceSource>(entry.source).headers = StringPairs{{"Authorization", "Bearer t0k"}};
    KnownMarketplacesFile::upsertKnownMarketplace(user, "web", entry);
    runTask(MarketplaceOperations::refreshMarketplace(user, "web"));
    EXPECT_EQ(server.requests().last().header("authorization"), "Bearer t0k");
    EXPECT_FALSE(readAll(PluginDirectories::knownMarketplacesFilePath(user)).contains("t0k"));
    // Source addresses may carry a token of their own: the file is its owner's only.
    EXPECT_EQ(QFileInfo(PluginDirectories::knownMarketplacesFilePath(user)).permissions() & (QFile::ReadGroup | QFile::ReadOther),
              QFile::Permissions());

    EXPECT_EQ(failureOf(MarketplaceOperations::addMarketplace(user, server.url("/gone.json").toString())),
              "Exception: Failed to download marketplace (HTTP 404)");
    // A catalog without an owner is refused after it was downloaded. Together with the 404 above
    // it shows that a failed add leaves the cache with "web" alone.
    EXPECT_TRUE(failureOf(MarketplaceOperations::addMarketplace(user, server.url("/ownerless.json").toString()))
                    .contains("author must be an object or string"));
    EXPECT_EQ(QDir(PluginDirectories::marketplacesCachePath(user)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"web"});

    const AddMarketplaceResult zipped = runTask(MarketplaceOperations::addMarketplace(user, server.url("/m.zip").toString()));
    EXPECT_EQ(zipped.name, "zipped");
    // The wrapping folder is kept in the cache, and the catalog is found inside it.
    EXPECT_TRUE(QFileInfo::exists(PluginDirectories::marketplacesCachePath(user) + "/zipped/wrap/.dovivo-plugin/marketplace.json"));
    // This is where the climbing entry would have landed, one level above the marketplace's own
    // folder.
    EXPECT_FALSE(QFileInfo::exists(PluginDirectories::marketplacesCachePath(user) + "/evil.txt"));
    EXPECT_EQ(failureOf(MarketplaceOperations::refreshMarketplace(user, "nope")), "Exception: Marketplace 'nope' is not added");

    // A hand-edited name that climbs out of the cache deletes nothing outside it.
    writeSkillFile(appRoot.path() + "/precious/keep.txt", "keep");
    // Works out the name that leads from the cache to the other folder, so that joining the two
    // gives exactly that folder. The assertion makes sure that it really climbs.
    const QString climbing = QDir(PluginDirectories::marketplacesCachePath(user)).relativeFilePath(appRoot.path() + "/precious");
    ASSERT_TRUE(climbing.startsWith("../"));
    // The entry is saved directly under that name, as a hand edit would do it, and so does not
    // pass the rules that adding a marketplace applies.
    KnownMarketplacesFile::upsertKnownMarketplace(user, climbing, KnownMarketplacesFile::loadKnownMarketplaces(user).first().second);
    runTask(MarketplaceOperations::removeMarketplace(user, climbing, Json::object(), nullptr));
    // The removal must check where the joined path leads before it deletes anything.
    EXPECT_TRUE(QFileInfo::exists(appRoot.path() + "/precious/keep.txt"));
}

// Both extractors, into destinations where links wait: none is followed and nothing is made
// outside, not even a folder.
TEST_F(MarketplaceTest, ExtractionNeverFollowsALinkInItsDestination)
{
    const QString outside = dir("outside");
    QDir().mkpath(outside);
    const QString archive = dir("links.zip");
    // The entries cover a new folder below "lib", a file straight in it and a file at the top, so
    // that a link at either level gets something to be tried on.
    writeZipArchive(archive, {{"manifest.json", "{}"}, {"lib/new/x.js", "x"}, {"lib/y.js", "y"}, {"top.txt", "t"}});
    // The two extractors are wrapped to one shape, so the table can run both.
    const auto bundle = [](const QString& zip, const QString& to) { extractDxtArchive(zip, to); };
    const auto plain = [](const QString& zip, const QString& to) { extractZip(zip, to); };
    // Both refuse a destination that is a link. They differ when a folder inside is one: the
    // bundle extractor gives up, the plain one skips what lies below it and goes on.
    const struct {
        const char* what;
        std::function<void(const QString&, const QString&)> extract;
        QString destination;
        QString link;       // made a link to outside before extracting
        bool refused;       // the whole extraction fails (else the linked entries are skipped)
    } cases[] = {
        {"bundle: destination is a link", bundle, dir("d1"), dir("d1"), true},
        {"bundle: a folder inside is a link", bundle, dir("d2"), dir("d2/lib"), true},
        {"bundle: a file inside is a link", bundle, dir("d3"), dir("d3/top.txt"), false},
        {"zip: destination is a link", plain, dir("d4"), dir("d4"), true},
        {"zip: a folder inside is a link", plain, dir("d5"), dir("d5/lib"), false},
        {"zip: a file inside is a link", plain, dir("d6"), dir("d6/top.txt"), false},
    };
    for (const auto& c : cases) {
        // Makes the folder above the link. For a linked destination that is the work folder; for a
        // linked entry it is the destination itself.
        QDir().mkpath(QFileInfo(c.link).path());
        ASSERT_TRUE(QFile::link(outside, c.link)) << c.what;
        const QString failure = failureOfCall([&] { c.extract(archive, c.destination); });
        // Compares whether it failed with whether it should, so an unexpected success is caught as
        // well as an unexpected failure.
        EXPECT_EQ(!failure.isEmpty(), c.refused) << c.what << ": " << failure.toStdString();
        // Holds for each row, refused or not: neither a file nor a new folder may appear at the
        // end of the link.
        EXPECT_TRUE(QDir(outside).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty()) << c.what;
        if (!c.refused) {
            if (c.link.endsWith("top.txt"))
                EXPECT_FALSE(QFileInfo(c.link).isSymLink()) << "a linked file is replaced, not written through: " << c.what;
            // The entry at the top is extracted in each case that is not refused, so skipping the
            // linked part did not end the work early.
            EXPECT_EQ(readAll(c.destination + "/top.txt"), "t") << c.what;
        }
        // Emptied for the next row, so that one leak does not make the rows after it fail as well.
        removePathQuietly(outside);
        QDir().mkpath(outside);
    }
}

// Marketplace and tool archives have the bundle limits: a small archive cannot fill the disk.
TEST_F(MarketplaceTest, ZipExtractionRefusesArchivesThatExpandTooFar)
{
    const QString bomb = dir("bomb.zip");
    QDir().mkpath(dir(""));
    // 60 MiB of zeros pack into a tiny fraction of their size. The harmless entry stands first, so
    // the limit is broken in the middle of the work.
    writeZipArchive(bomb, {{"ok.txt", "fine"}, {"zeros.bin", QByteArray(60 * 1024 * 1024, '\0')}});
    const QString out = dir("bomb-out");
    EXPECT_TRUE(failureOfCall([&] { extractZip(bomb, out); }).contains("Suspicious compression ratio detected: "));
    EXPECT_FALSE(QFileInfo::exists(out + "/zeros.bin")) << "the entry that broke the limit is not left behind";
}

// Archives go to disk as they arrive and are extracted from there; the download keeps its limit.
TEST_F(MarketplaceTest, DownloadsAreWrittenAsTheyArriveAndKeepTheirLimit)
{
    LoopbackHttpServer server;
    // 768 KiB of a repeating pattern. 131 is odd, so 256 neighbouring bytes are all different (0,
    // 131, 6, 137 and so on), and a piece that is lost or put in the wrong place shows up in the
    // comparison.
    QByteArray body(768 * 1024, '\0');
    for (int i = 0; i < body.size(); ++i)
        body[i] = char((i * 131) & 0xff);
    const int half = 512 * 1024;
    // The second piece waits until the test releases "rest", so the download can be looked at
    // halfway.
    server.route("GET", "/big.zip", HttpReply{200, {}, {BodyPiece(body.left(half)), BodyPiece(body.mid(half), 0, "rest")}});
    server.route("GET", "/moved", HttpReply{302, {{"Location", "/big.zip"}}, {"see there"}});
    server.route("GET", "/missing", HttpReply::text(404, "no"));
    const QString file = dir("download.zip");
    QDir().mkpath(dir(""));

    // Started through the redirect, so following it is covered too. The task is held here and
    // finished further down.
    Task<int> download = pluginHttpDownload(server.url("/moved").toString(), file);
    // Under a temporary beside the file until it is complete.
    const auto largestBeside = [&] {
        // The temporary's name is not known here, so the test looks for the largest file in the
        // folder, hidden ones included.
        qint64 largest = 0;
        for (const QFileInfo& f : QDir(dir("")).entryInfoList(QDir::Files | QDir::Hidden))
            largest = std::max(largest, f.size());
        return largest;
    };
    // 64 KiB are allowed to be still in buffers: 524288 minus 65536 is 458752 bytes that must be
    // on disk. A download kept in memory until its end would never get there.
    EXPECT_TRUE(waitUntil([&] { return largestBeside() >= half - 64 * 1024; }, 30000))
        << "the first half is on disk while the rest is still on its way";
    EXPECT_FALSE(QFileInfo::exists(file)) << "no partial file under the name";
    server.release("rest");
    EXPECT_EQ(runTask(std::move(download), 30000), 200);
    EXPECT_EQ(readAll(file), body);
    // Group and others must not be able to read the finished file.
    EXPECT_EQ(QFileInfo(file).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

    // The file from the first download is there when this starts and must be gone after the 404,
    // so a caller cannot take old bytes for the answer.
    EXPECT_EQ(runTask(pluginHttpDownload(server.url("/missing").toString(), file)), 404);
    EXPECT_FALSE(QFileInfo::exists(file)) << "nothing is left of an answer that was not the file";
    // The limit of 600 KiB lies between the first half of 512 KiB and the whole of 768 KiB, so the
    // download runs into it after it has begun to write.
    const QString tooLarge = failureOf(pluginHttpDownload(server.url("/big.zip").toString(), file, {}, 600 * 1024));
    EXPECT_TRUE(tooLarge.contains("is larger than 614400 bytes")) << tooLarge.toStdString();
    EXPECT_FALSE(QFileInfo::exists(file));
}

// A peer that never stops sending holds no fetch past its limit: the endless body of an error or
// a redirect is let go after its start, and a 200 that trickles a byte at a time ends at the
// fetch's time limit, with no file left.
TEST_F(MarketplaceTest, AFetchEndsWithinItsLimitWhateverThePeerKeepsSending)
{
    LoopbackHttpServer server;
    // 400 pieces with a pause at each. At 50 ms that is about 20 seconds and at 200 ms about 80,
    // both far beyond the limit of 3 seconds, so a fetch that waited for the end would be noticed.
    const auto endless = [](int pieceBytes, int delayMs) {
        QList<BodyPiece> pieces;
        for (int i = 0; i < 400; ++i)
            pieces << BodyPiece(QByteArray(pieceBytes, 'x'), delayMs);
        return pieces;
    };
    server.route("GET", "/error", HttpReply{500, {}, endless(256 * 1024, 50)});
    server.route("GET", "/redirect", HttpReply{302, {{"Location", "/error"}}, endless(256 * 1024, 50)});
    // The announced length matches the 400 single bytes. The answer is in order and just slow, so
    // nothing but the time limit can end it.
    server.route("GET", "/trickle", HttpReply{200, {{"Content-Length", "400"}}, endless(1, 200)});
    const QString file = dir("fetched.zip");
    QDir().mkpath(dir(""));
    constexpr int kLimitMs = 3000;
    // A download follows the redirect and ends with the 500 behind it, while a get reports the 302
    // itself. The slow answer has no status to expect.
    const struct {
        const char* path;
        std::optional<int> downloaded; // none: ends as timed out
        std::optional<int> got;        // a GET follows no redirect
    } rows[] = {{"/error", 500, 500}, {"/redirect", 500, 302}, {"/trickle", std::nullopt, std::nullopt}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        const QString url = server.url(r.path).toString();
        for (const bool toFile : {true, false}) {
            SCOPED_TRACE(toFile ? "download" : "get");
            QElapsedTimer took;
            took.start();
            // Takes the address by value, so that the coroutine keeps its own copy while it is
            // suspended. The size limit of 512 MiB is far above what is sent and plays no part.
            const auto statusOfGet = [](QString u) -> Task<int> {
                const PluginHttpResponse response = co_await pluginHttpGet(u, {}, 512LL << 20, kLimitMs);
                co_return response.status;
            };
            Task<int> fetch = toFile ? pluginHttpDownload(url, file, {}, 512LL << 20, kLimitMs) : statusOfGet(url);
            if (const std::optional<int> status = toFile ? r.downloaded : r.got) {
                EXPECT_EQ(runTask(std::move(fetch), 60000), *status);
            } else {
                // Asks for the error type, as any other failure would not show that the time limit
                // was the cause.
                EXPECT_TRUE(test::failureOf<TimeoutError>(std::move(fetch), 60000).has_value());
            }
            // Two seconds are allowed on top of the limit for starting and cleaning up.
            EXPECT_LT(took.elapsed(), kLimitMs + 2000);
            EXPECT_FALSE(QFileInfo::exists(file));
            // Hidden files are listed too, so a temporary left behind would be seen as well.
            EXPECT_EQ(QDir(dir("")).entryList(QDir::Files | QDir::Hidden), QStringList());
        }
    }
}

// Plugin code and catalogs come only over HTTPS: a plain-HTTP address of another machine is
// refused before anything is sent, a redirect that turns to one included, with no file left.
// Git and npm sources are refused before git or npm starts, whatever the kind of source.
// (Loopback HTTP stays allowed: it never leaves the machine, and the servers of these tests speak it.)
TEST_F(MarketplaceTest, PluginCodeAndCatalogsComeOnlyOverHttps)
{
    LoopbackHttpServer server;
    // The host is from a range reserved for documentation, so a request that did go out would
    // reach nobody.
    const QString plain = "http://192.0.2.1/m";
    server.route("GET", "/downgrade.zip", HttpReply{302, {{"Location", (plain + ".zip").toUtf8()}}, {"see there"}});
    server.route("GET", "/downgrade.json", HttpReply{301, {{"Location", (plain + ".json").toUtf8()}}, {"see there"}});
    const QString file = dir("refused.zip");
    QDir().mkpath(dir(""));
    // Stand-ins that note every start: none may run.
    const QString standIns = dir("stand-ins");
    const QString started = standIns + "/started";
    for (const char* program : {"git", "npm"}) {
        // Each script notes its name and arguments and then fails. A start is thereby visible in
        // the file even if the caller hides the error.
        writeSkillFile(standIns + "/" + program, "#!/bin/sh\necho \"$0 $*\" >> \"" + started.toUtf8() + "\"\nexit 1\n");
        QFile(standIns + "/" + program).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const QByteArray path = qgetenv("PATH");
    // Put in front of the old PATH, so the scripts are found before the real programs while the
    // shell tools stay reachable.
    qputenv("PATH", QFile::encodeName(standIns) + ':' + path);
    // What was found out about git before has to be forgotten, or the change of PATH might go
    // unnoticed. The same is done again after PATH is put back.
    resetGitProbesForTests();
    const auto https = [](const QString& url) { return "Plugins and marketplaces are downloaded only over HTTPS; this address was refused: " + url; };
    // Returns a function that keeps its own copy of the version. The function stays in the table
    // while its task runs, which the coroutine needs in order to reach what it captured.
    const auto npmVersion = [&](const QString& version) -> std::function<Task<void>()> {
        return [&, version]() -> Task<void> { co_await installFromNpm("tool-pkg", dir("npm-v"), user, std::nullopt, version); };
    };
    const auto subdir = [&](const QString& url) -> std::function<Task<void>()> {
        return [&, url]() -> Task<void> { co_await installFromGitSubdir(url, dir("sub"), "pkg", std::nullopt, std::nullopt); };
    };
    // A failure left empty means that some failure is expected but its text is not pinned, as in
    // the redirected catalog. The other rows compare the whole message, which shows that the
    // refusal came from the rule and not from the script's exit code.
    const struct {
        const char* name;
        std::function<Task<void>()> fetch;
        QString failure;
    } cases[] = {
        {"a catalog", [&]() -> Task<void> { co_await MarketplaceOperations::addMarketplace(user, plain + ".json"); }, https(plain + ".json")},
        {"an archive", [&]() -> Task<void> { co_await MarketplaceOperations::addMarketplace(user, plain + ".zip"); }, https(plain + ".zip")},
        {"a catalog redirected to plain HTTP",
         [&]() -> Task<void> { co_await MarketplaceOperations::addMarketplace(user, server.url("/downgrade.json").toString()); }, QString()},
        {"a download redirected to plain HTTP",
         [&]() -> Task<void> { co_await pluginHttpDownload(server.url("/downgrade.zip").toString(), file); }, https(plain + ".zip")},
        {"a git repository", [&]() -> Task<void> { co_await installFromGit(plain + "/r.git", dir("git"), std::nullopt, std::nullopt); },
         https(plain + "/r.git")},
        {"a git repository over git://", [&]() -> Task<void> { co_await installFromGit("git://192.0.2.1/r.git", dir("git"), std::nullopt, std::nullopt); },
         "FormatException: Invalid git URL protocol: git. Only HTTPS, HTTP, file:// and SSH (git@) URLs are supported."},
        {"a git marketplace over git://", [&]() -> Task<void> { co_await MarketplaceOperations::addMarketplace(user, "git://192.0.2.1/m.git"); },
         QString()},
        {"a git-subdir repository", subdir(plain + "/r.git"), https(plain + "/r.git")},
        {"a git-subdir repository, upper case", subdir("HTTP://192.0.2.1/r.git"), https("HTTP://192.0.2.1/r.git")},
        {"a git-subdir repository over git://", subdir("git://192.0.2.1/r.git"),
         "FormatException: Invalid git URL protocol: git. Only HTTPS, HTTP, file:// and SSH (git@) URLs are supported."},
        {"an npm registry", [&]() -> Task<void> { co_await installFromNpm("tool-pkg", dir("npm"), user, plain + "/", std::nullopt); }, https(plain + "/")},
        {"an npm version that is a tarball URL", npmVersion("http://192.0.2.1/x.tgz"), "FormatException: Invalid npm package version: http://192.0.2.1/x.tgz"},
        {"an npm version that is a git+http URL", npmVersion("git+http://192.0.2.1/r.git"),
         "FormatException: Invalid npm package version: git+http://192.0.2.1/r.git"},
        {"an npm version that is a git URL", npmVersion("git://192.0.2.1/r.git"), "FormatException: Invalid npm package version: git://192.0.2.1/r.git"},
        {"an npm version that is a hosted repository", npmVersion("someone/repo"), "FormatException: Invalid npm package version: someone/repo"},
        {"an npm version that is a tarball beside", npmVersion("evil.tgz"), "FormatException: Invalid npm package version: evil.tgz"},
        {"an npm version that is a folder", npmVersion("..."), "FormatException: Invalid npm package version: ..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString failure = failureOf(c.fetch());
        // An empty expected text does not mean success here, unlike in the other tables.
        if (c.failure.isEmpty())
            EXPECT_FALSE(failure.isEmpty());
        else
            EXPECT_EQ(failure.toStdString(), c.failure.toStdString());
    }
    // Put back before the final checks.
    qputenv("PATH", path);
    resetGitProbesForTests();
    EXPECT_FALSE(QFileInfo::exists(file));
    // The first address was really asked, once, and the refusal came at the redirect. Otherwise
    // the test could pass without ever seeing one.
    EXPECT_EQ(std::count_if(server.requests().cbegin(), server.requests().cend(), [](const RecordedRequest& r) { return r.path == "/downgrade.zip"; }), 1);
    // The scripts create this file on their first start, so a missing file, read as empty, proves
    // that neither ran.
    EXPECT_EQ(QString::fromUtf8(readAll(started)).toStdString(), "");
}

// A repository is held to the limits of an archive of the same plugin before any file of it is
// written: a large file of zeros that packs into a few kilobytes, and a tree whose folders all
// point at one folder (billions of paths from a few objects), are refused quickly and leave no
// clone behind, for a plugin and for a marketplace alike; an ordinary repository still installs.
TEST_F(MarketplaceTest, ACloneThatWouldUnpackPastTheArchiveLimitsIsRefused)
{
    TALLISK_REQUIRE_PEERS(missingPrograms({"git"}));
    QDir().mkpath(dir(""));
    // Zeros: 24 MiB that git stores in well under 1/50 of that.
    const QString zeros = dir("zeros");
    QDir().mkpath(zeros);
    git(zeros, {"init", "-q"});
    {
        // The file is closed at the end of this block, so that all of it is on disk when git adds
        // it.
        QFile f(zeros + "/zeros.bin");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        const QByteArray mib(1 << 20, '\0');
        for (int i = 0; i < 24; ++i)
            f.write(mib);
    }
    commitAll(zeros, "zeros");
    // Nested trees: ten entries of the folder below at each of nine levels.
    const QString nested = dir("nested");
    QDir().mkpath(nested);
    git(nested, {"init", "-q"});
    // Feeds the input and closes the pipe, since git reads until the end of it. The trimmed output
    // is the id of the object that was written.
    const auto gitWithInput = [&](const QStringList& args, const QByteArray& input) {
        QProcess p;
        p.setWorkingDirectory(nested);
        p.start("git", args);
        p.write(input);
        p.closeWriteChannel();
        EXPECT_TRUE(p.waitForFinished(60000));
        return p.readAllStandardOutput().trimmed();
    };
    // A single small blob is the only file content in the whole repository.
    QByteArray object = gitWithInput({"hash-object", "-w", "--stdin"}, "x\n");
    QByteArray kind = "blob", mode = "100644";
    // The first round makes a folder of ten names for the one blob, and each later round a folder
    // of ten names for the folder before. After nine rounds ten objects describe ten to the ninth
    // paths.
    for (int level = 0; level < 9; ++level) {
        QByteArray listing;
        // This is the line format that mktree reads: mode, type and id, then a tab and the name.
        for (int i = 0; i < 10; ++i)
            listing += mode + " " + kind + " " + object + "\t" + QByteArray::number(i) + "\n";
        object = gitWithInput({"mktree"}, listing);
        kind = "tree";
        mode = "040000";
    }
    // The commit is made straight from the tree. Going through a work tree would mean writing out
    // those files.
    const QByteArray commit = gitWithInput({"-c", "user.name=t", "-c", "user.email=t@t", "commit-tree", QString::fromLatin1(object), "-m", "bomb"}, {});
    // Moves the branch without checking anything out, for the same reason.
    git(nested, {"update-ref", "HEAD", QString::fromLatin1(commit)});

    for (const auto& [name, repo] : {std::pair{"zeros", zeros}, std::pair{"nested trees", nested}}) {
        SCOPED_TRACE(name);
        const QString url = "file://" + repo;
        QElapsedTimer took;
        took.start();
        const QString plugin = failureOf(installFromGit(url, dir("installed"), std::nullopt, std::nullopt));
        // Two limits are involved, the compression ratio for the zeros and the number of files for
        // the nested folders. Either text is accepted for both repositories.
        EXPECT_TRUE(plugin.contains("compression ratio") || plugin.contains("too many files")) << plugin.toStdString();
        EXPECT_FALSE(QFileInfo::exists(dir("installed")));
        const QString marketplace = failureOf(MarketplaceOperations::addMarketplace(user, url));
        EXPECT_FALSE(marketplace.isEmpty());
        // Hidden entries are listed as well, so a temporary clone left in the cache would be
        // found.
        EXPECT_EQ(QDir(PluginDirectories::marketplacesCachePath(user)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList());
        // Counting a billion paths one by one would take far longer, so this also shows that the
        // check stops early.
        EXPECT_LT(took.elapsed(), 60000);
    }
    // Within the limits: installed and checked out.
    const QString plain = dir("plain");
    writePlugin(plain, "tool");
    git(plain, {"init", "-q"});
    commitAll(plain, "tool");
    // Installed to the same destination as the refused ones, which must therefore be free again.
    runGit(installFromGit("file://" + plain, dir("installed"), std::nullopt, std::nullopt));
    EXPECT_TRUE(QFileInfo::exists(dir("installed") + "/.dovivo-plugin/plugin.json"));
}

// What a repository leads git to is held to the same transports: a submodule over git:// is
// refused by git itself, never connected to.
TEST_F(MarketplaceTest, GitReachesSubmodulesOnlyOverTheAllowedTransports)
{
    TALLISK_REQUIRE_PEERS(missingPrograms({"git"}));
    // Not a git server: it counts who connects and hangs up.
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    int connections = 0;
    QObject::connect(&listener, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = listener.nextPendingConnection()) {
            ++connections;
            socket->close();
        }
    });
    const QString repo = dir("with-sub");
    QDir().mkpath(repo);
    git(repo, {"init", "-q"});
    writePlugin(repo, "tool");
    // The submodule's address names the listener's port, so an attempt to fetch it would be
    // counted.
    writeSkillFile(repo + "/.gitmodules", QStringLiteral("[submodule \"lib\"]\n\tpath = lib\n\turl = git://127.0.0.1:%1/lib.git\n")
                                              .arg(listener.serverPort()).toUtf8());
    git(repo, {"add", "-A"});
    // Mode 160000 records a submodule in the index by its commit id, and the commit need not
    // exist. The commit that follows is made directly, because commitAll would run "add -A" again
    // and look for "lib" in the work tree, where there is none.
    git(repo, {"update-index", "--add", "--cacheinfo", "160000,0123456789abcdef0123456789abcdef01234567,lib"});
    git(repo, {"commit", "-q", "-m", "with a submodule"});
    const ExecResult cloned = runGit(gitClone("file://" + bareClone(repo, "with-sub.git"), dir("clone"), std::nullopt));
    // The text is git's own, which shows that git was told which transports it may use. The count
    // of connections then confirms that it obeyed.
    EXPECT_TRUE(cloned.stderrText.contains("transport 'git' not allowed")) << cloned.stderrText.toStdString();
    EXPECT_EQ(connections, 0);
}

TEST_F(MarketplaceTest, ZipExtractionStaysInsideAndArchivesFallBackPerRef)
{
    const QString zip = dir("a.zip");
    QDir().mkpath(dir(""));
    // One good entry among three that leave the destination: through a parent folder, from the
    // root, and with backslashes, which count as separators here too.
    writeZipArchive(zip, {{"../evil.txt", "x"}, {"/abs.txt", "x"}, {"a/b.txt", "ok"}, {"a\\..\\..\\win.txt", "x"}});
    const QString out = dir("out");
    extractZip(zip, out);
    EXPECT_EQ(readAll(out + "/a/b.txt"), "ok");
    EXPECT_FALSE(QFileInfo::exists(dir("evil.txt")));
    EXPECT_FALSE(QFileInfo::exists(appRoot.path() + "/win.txt"));
    // The listing shows that the bad entries were not put inside under some changed name either.
    EXPECT_EQ(QDir(out).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"a"});

    setPluginGitHosts({"primary.test", "secondary.test"});
    // Without a ref the default branch is not known, so both usual names are offered, "main"
    // first.
    EXPECT_EQ(gitArchiveUrls("https://primary.test/o/r.git", std::nullopt),
              (QStringList{"https://primary.test/o/r/archive/refs/heads/main.zip", "https://primary.test/o/r/archive/refs/heads/master.zip"}));
    // A subdomain of the secondary host is accepted, and the archive address uses the host as it
    // is configured.
    EXPECT_EQ(gitArchiveUrls("https://eu.secondary.test/o/r", QString("dev")), QStringList{"https://secondary.test/o/r/repository/archive/dev.zip"});
    // No archive address can be formed from an owner without a repository, an SSH address or a
    // host that is not configured.
    for (const QString& none : {"https://primary.test/o", "git@primary.test:o/r.git", "https://other.test/o/r"})
        EXPECT_TRUE(gitArchiveUrls(none, std::nullopt).isEmpty()) << none.toStdString();
    EXPECT_EQ(failureOf(downloadAndExtractGitArchive({}, dir("d"))), "FormatException: No archive URL available for this source");

    LoopbackHttpServer server;
    const QString host = QStringLiteral("127.0.0.1:%1").arg(server.port());
    // The third value sets the scheme for archive addresses, since the loopback server speaks
    // plain HTTP.
    setPluginGitHosts({host, "secondary.test", "http"});
    writeZipArchive(dir("r.zip"), {{"r-master/README", "r"}, {"r-master/one/two.txt", "2"}});
    // Only "master" is routed. The request for "main" is answered with 404, and the download must
    // go on to the next address.
    server.route("GET", "/o/r/archive/refs/heads/master.zip", HttpReply{200, {}, {readAll(dir("r.zip"))}});
    const QString dest = dir("dest");
    // Lies in the destination beforehand. Its absence afterwards shows that the folder is replaced
    // and not filled up.
    writeSkillFile(dest + "/stale.txt", "old");
    runTask(downloadAndExtractGitArchive(gitArchiveUrls("http://" + host + "/o/r", std::nullopt), dest));
    // The folder "r-master" that wraps the archive's content is taken off.
    EXPECT_EQ(readAll(dest + "/one/two.txt"), "2");
    EXPECT_FALSE(QFileInfo::exists(dest + "/stale.txt"));
    EXPECT_FALSE(QFileInfo::exists(dest + ".qv_extract"));
    // Neither address exists for this repository. After the last one the HTTP status ends up in
    // the message.
    const QString failure = failureOf(downloadAndExtractGitArchive(gitArchiveUrls("http://" + host + "/o/x", std::nullopt), dir("x")));
    EXPECT_TRUE(failure.startsWith("Exception: Could not download the repository archive (HTTP 404)")) << failure.toStdString();
}

// A git host's archive of a few thousand files, some deep: what took seconds to unpack.
QList<ZipItem> manyEntries(int count)
{
    QList<ZipItem> items;
    for (int i = 0; i < count; ++i) {
        // Entry i lies i modulo 40 folders deep: f0 at the top, f3 in "d0/d1/d2", f40 at the top
        // again. The content is the number written twenty times, so a test can tell the files
        // apart.
        QByteArray path = "r-main/";
        for (int depth = 0; depth < i % 40; ++depth)
            path += "d" + QByteArray::number(depth) + "/";
        items.append({path + "f" + QByteArray::number(i) + ".txt", QByteArray::number(i).repeated(20)});
    }
    return items;
}

TEST_F(MarketplaceTest, ArchiveWorkReportsProgressOffTheLoopAndCancelLeavesNothing)
{
    constexpr int kEntries = 3000;
    QDir().mkpath(dir(""));
    writeZipArchive(dir("r.zip"), manyEntries(kEntries));
    LoopbackHttpServer server;
    const QString host = QStringLiteral("127.0.0.1:%1").arg(server.port());
    setPluginGitHosts({host, "secondary.test", "http"});
    const QByteArray zipBytes = readAll(dir("r.zip"));
    server.route("GET", "/o/r/archive/refs/heads/main.zip", HttpReply{200, {}, {zipBytes}});
    const QStringList urls = gitArchiveUrls("http://" + host + "/o/r", QString("main"));

    // Whole: every report moves forward within its phase, and unpacking counts up to the total.
    QList<ArchiveProgress> seen;
    // Collects the reports in the order in which they arrive. The list and the watch are declared
    // before the task and outlive it.
    const ArchiveWatch watch([&](const ArchiveProgress& p) { seen.append(p); });
    const QString dest = dir("dest");
    // Makes the watch the current one for everything this task calls, so it need not be passed
    // down as an argument.
    runTask(currentArchiveWatch().withValue(watch, [&] { return downloadAndExtractGitArchive(urls, dest); }), 120000);
    // The last reports may still be on their way when the task has ended, so they are waited for.
    EXPECT_TRUE(waitUntil([&] { return !seen.isEmpty() && seen.last().phase == ArchiveProgress::Phase::unpacking && seen.last().done == kEntries; }));
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(seen.first().phase, ArchiveProgress::Phase::downloading);
    // At least two reports, so that there is movement to see and not just the final state.
    EXPECT_GE(std::count_if(seen.begin(), seen.end(), [](const ArchiveProgress& p) { return p.phase == ArchiveProgress::Phase::unpacking; }), 2);
    for (qsizetype i = 1; i < seen.size(); ++i) {
        const ArchiveProgress& a = seen.at(i - 1);
        const ArchiveProgress& b = seen.at(i);
        // The phases may not go backwards, which holds here because the first archive address
        // answers and no second download starts.
        EXPECT_FALSE(a.phase == ArchiveProgress::Phase::unpacking && b.phase == ArchiveProgress::Phase::downloading) << i;
        if (a.phase == b.phase) {
            EXPECT_LE(a.done, b.done) << i;
        }
        if (b.phase == ArchiveProgress::Phase::unpacking) {
            // The total is known from the first unpacking report on and does not change.
            EXPECT_EQ(b.total, kEntries) << i;
        }
    }
    EXPECT_EQ(readAll(dest + "/f0.txt"), QByteArray("0").repeated(20));
    EXPECT_TRUE(QFileInfo::exists(dest + "/d0/d1/d2/f3.txt"));

    // Cancelled midway: the call ends as cancelled, and neither the destination, the unpacking
    // folder nor the downloaded archive is left.
    const auto temporaries = [] {
        return QDir(privateTemporaryFolder()).entryList({"qv_repo_archive_*"}, QDir::AllEntries | QDir::Hidden);
    };
    // Compared with this list later, as the temporary folder may hold archives that are not from
    // this call.
    const QStringList before = temporaries();
    // The callback has to cancel the very watch it belongs to, which does not exist yet while the
    // callback is being written. The shared slot is filled afterwards, and the callback holds it
    // weakly, so the two do not keep each other alive.
    auto self = std::make_shared<std::optional<ArchiveWatch>>();
    qint64 cancelledAt = -1;
    *self = ArchiveWatch([&, self = std::weak_ptr(self)](const ArchiveProgress& p) {
        // Acts once, on the first report that shows an entry done. Cancelling at zero would not
        // prove that unpacked files are taken away again.
        if (p.phase == ArchiveProgress::Phase::unpacking && p.done > 0 && cancelledAt < 0) {
            cancelledAt = p.done;
            (*self.lock())->cancel();
        }
    });
    const QString cancelledDest = dir("cancelled");
    // The typed error shows that the call ended as cancelled and not through some failure of the
    // unpacking.
    const std::optional<CancelledError> cancelled =
        test::failureOf<CancelledError>(currentArchiveWatch().withValue(**self, [&] { return downloadAndExtractGitArchive(urls, cancelledDest); }), 120000);
    EXPECT_TRUE(cancelled.has_value());
    EXPECT_GT(cancelledAt, 0);
    EXPECT_LT(cancelledAt, kEntries) << "cancelled while entries were still to come";
    EXPECT_FALSE(QFileInfo::exists(cancelledDest));
    EXPECT_FALSE(QFileInfo::exists(cancelledDest + ".qv_extract"));
    // The downloaded archive was complete by then and must go as well.
    EXPECT_EQ(temporaries(), before);

    // Cancelled before the answer came: the same, and no further archive is tried.
    ArchiveWatch early;
    // Cancelled before the task is even started, so the watch has to remember it for a call that
    // comes later.
    early.cancel();
    EXPECT_TRUE(test::failureOf<CancelledError>(currentArchiveWatch().withValue(early, [&] { return downloadAndExtractGitArchive(urls, cancelledDest); }))
                    .has_value());
    EXPECT_EQ(temporaries(), before);
    EXPECT_FALSE(QFileInfo::exists(cancelledDest));
}

// A marketplace of many files is fetched again and removed with the loop turning: the copy
// fetched before goes on a worker, as the new one is unpacked there.
TEST_F(MarketplaceTest, AMarketplaceOfManyFilesIsReplacedAndRemovedOffTheLoop)
{
    // Large enough that unpacking or deleting on the event loop itself would hold it up
    // noticeably.
    QList<ZipItem> items = manyEntries(20000);
    items.append(ZipItem{"r-main/.dovivo-plugin/marketplace.json", R"({"name":"many","owner":"o","plugins":[]})"});
    QDir().mkpath(dir(""));
    writeZipArchive(dir("many.zip"), items);
    LoopbackHttpServer server;
    server.route("GET", "/many.zip", HttpReply{200, {{"Content-Type", "application/zip"}}, {readAll(dir("many.zip"))}});
    const QString folder = PluginDirectories::marketplacesCachePath(user) + "/many";
    // Run through the plain runTask, without the block allowance that the git tests pass. The
    // refresh and the removal are run the same way.
    runTask(MarketplaceOperations::addMarketplace(user, server.url("/many.zip").toString()), 120000);
    ASSERT_TRUE(QFileInfo::exists(folder + "/r-main/f0.txt"));
    runTask(MarketplaceOperations::refreshMarketplace(user, "many"), 120000);
    // The files are back under the same name after the refresh, so the fresh copy took the place
    // of the old one.
    EXPECT_TRUE(QFileInfo::exists(folder + "/r-main/f0.txt"));
    runTask(MarketplaceOperations::removeMarketplace(user, "many", Json::object(), nullptr), 120000);
    EXPECT_FALSE(QFileInfo::exists(folder));
}

// Cancel ends the copy of a large plugin folder from a local catalog while it runs, whether it
// installs or updates, and keeps nothing of it: no copied file, no change to the registry.
TEST_F(MarketplaceTest, CancelEndsAFolderCopyAndKeepsNothing)
{
    const QString root = dir("big");
    // 20000 files, 500 to a folder, which makes 40 folders. The number gives the cancel time to
    // land while the copy is running.
    const auto fill = [&] {
        for (int i = 0; i < 20000; ++i)
            writeSkillFile(QStringLiteral("%1/p/files/%2/f%3.txt").arg(root).arg(i / 500).arg(i), "x");
    };
    writeCatalog(root, "big", Json::array({Json{{"name", "p"}, {"source", "./p"}}}));
    const QString cache = PluginDirectories::pluginCachePath(user);
    // One such file anywhere in the cache is enough. The plugins' own files do not match the
    // pattern, so an installed plugin without the filler does not count.
    const auto copied = [&] { return QDirIterator(cache, {"f*.txt"}, QDir::Files, QDirIterator::Subdirectories).hasNext(); };
    // The registry as it stands on disk, written out as text, so that two moments can be compared
    // as a whole.
    const auto installed = [&] {
        InstalledPluginsManager::resetInMemoryInstalledPlugins(user);
        return QString::fromUtf8(toJsonBytes(InstalledPluginsManager::loadInstalledPlugins(user).toJson()));
    };
    // "before" prepares the folder, "run" is what gets cancelled. For the update the large folder
    // is first cleared and the plugin installed small, so that no copied filler is in the cache
    // yet and the wait below cannot end too soon.
    const struct {
        const char* what;
        std::function<void()> before;
        std::function<Task<void>()> run;
    } runs[] = {
        {"an install", [&] {
             writePlugin(root + "/p", "p", "1.0.0");
             fill();
         },
         [&]() -> Task<void> { (void)co_await MarketplaceOperations::installFromMarketplace(user, "big", "p", Json::object(), nullptr); }},
        {"an update", [&] {
             QDir(root + "/p").removeRecursively();
             writePlugin(root + "/p", "p", "1.0.0");
             runTask(MarketplaceOperations::installFromMarketplace(user, "big", "p", Json::object(), nullptr));
             QFile::remove(root + "/p/.dovivo-plugin/plugin.json");
             writePlugin(root + "/p", "p", "2.0.0");
             fill();
         },
         [&]() -> Task<void> { (void)co_await MarketplaceOperations::updateInstalledPlugin(user, "p@big"); }},
    };
    runTask(MarketplaceOperations::addMarketplace(user, root));
    for (const auto& r : runs) {
        SCOPED_TRACE(r.what);
        r.before();
        // Taken after the preparation: for the update it already holds the first install, which
        // must survive.
        const QString registry = installed();
        ArchiveWatch watch;
        Task<void> running = currentArchiveWatch().withValue(watch, [&] { return r.run(); });
        // Waits for the first copied file, so the cancel meets a copy in progress and not one that
        // has yet to begin.
        ASSERT_TRUE(waitUntil(copied, 60000));
        watch.cancel();
        EXPECT_TRUE(test::failureOf<CancelledError>(std::move(running), 60000).has_value());
        // The part that was copied is gone again.
        EXPECT_FALSE(copied());
        EXPECT_EQ(installed(), registry);
    }
}

// A folder copy of an install or an update tells how many of its files it copied, and holds no
// other plugin operation while it copies: the registry's lock is taken only to swap the filled
// folder in and record it.
TEST_F(MarketplaceTest, AFolderCopyShowsItsFilesAndHoldsNoOtherOperation)
{
    constexpr int kFiles = 3000;
    const QString root = dir("many");
    const auto fill = [&] {
        for (int i = 0; i < kFiles; ++i)
            writeSkillFile(QStringLiteral("%1/p/files/%2/f%3.txt").arg(root).arg(i / 300).arg(i), "x");
    };
    writeCatalog(root, "many", Json::array({Json{{"name", "p"}, {"source", "./p"}}}));
    // The version is known beforehand for each run, because the callback needs the path of the
    // folder that the copy will end up in.
    const struct {
        const char* what;
        QString version;
        std::function<void()> before;
        std::function<Task<void>()> run;
    } runs[] = {
        {"an install", "1.0.0",
         [&] {
             writePlugin(root + "/p", "p", "1.0.0");
             fill();
         },
         [&]() -> Task<void> { (void)co_await MarketplaceOperations::installFromMarketplace(user, "many", "p", Json::object(), nullptr); }},
        {"an update", "2.0.0",
         [&] {
             QFile::remove(root + "/p/.dovivo-plugin/plugin.json");
             writePlugin(root + "/p", "p", "2.0.0");
         },
         [&]() -> Task<void> { (void)co_await MarketplaceOperations::updateInstalledPlugin(user, "p@many"); }},
    };
    runTask(MarketplaceOperations::addMarketplace(user, root));
    for (const auto& r : runs) {
        SCOPED_TRACE(r.what);
        r.before();
        // The final place of the plugin. While the copy is running it must not exist yet.
        const QString target = PluginDirectories::versionedCachePath(user, "p@many", r.version);
        std::optional<ArchiveProgress> last;
        int checked = 0;
        int waitedForTheCopy = 0;
        // Runs in the middle of the operation, which makes it the place to try another one.
        ArchiveWatch watch([&](const ArchiveProgress& p) {
            if (p.phase != ArchiveProgress::Phase::copying)
                return;
            last = p;
            // Acts once and strictly between the first and the last file, so the copy is certainly
            // neither waiting to start nor finished.
            if (p.done == 0 || p.done >= p.total || checked > 0)
                return;
            // Another plugin's registry change, made while the copy runs.
            ++checked;
            // If the copy held the registry's lock, this call could not go through until the copy
            // was over. The plugin is taken out again so that it does not disturb the rest.
            InstalledPluginsManager::addPluginInstallation(user, "other@many", PluginScope::user, dir("other"), std::nullopt, QString("1"));
            // A target that exists by now would mean that the change had to wait for the copy, so
            // the count has to stay at zero.
            waitedForTheCopy += QFileInfo::exists(target) ? 1 : 0;
            InstalledPluginsManager::removeInstalledPlugin(user, "other@many");
        });
        runTask(currentArchiveWatch().withValue(watch, [&] { return r.run(); }), 120000);
        ASSERT_TRUE(last.has_value());
        // The plugin's manifest and skill beside the files.
        EXPECT_EQ(last->total, kFiles + 2);
        EXPECT_EQ(last->done, last->total);
        // Makes sure that the callback did its work. Without this the zero below would prove
        // nothing.
        EXPECT_EQ(checked, 1);
        EXPECT_EQ(waitedForTheCopy, 0);
        EXPECT_TRUE(QFileInfo(target + "/files/0/f0.txt").isFile());
        // No entry with a plus sign in its name is left beside the version's folder.
        EXPECT_TRUE(QDir(QFileInfo(target).path()).entryList({"*+*"}, QDir::AllEntries | QDir::Hidden).isEmpty());
    }
}

// Every other copy of a plugin folder stops on Cancel too, on a worker, and keeps nothing of
// itself: the install tool's copy of a folder (an earlier install of that version stays whole),
// the copy of a package out of the npm cache, and a move that has to copy because the folder is
// on another disk (its source stays whole).
TEST_F(MarketplaceTest, CancelEndsEveryFolderCopyAndKeepsNothing)
{
    constexpr int kFiles = 20000;
    const auto fill = [](const QString& folder) {
        for (int i = 0; i < kFiles; ++i)
            writeSkillFile(QStringLiteral("%1/files/%2/f%3.txt").arg(folder).arg(i / 500).arg(i), "x");
    };
    // The filler files have names of their own, so the plugin's ordinary files do not count as a
    // copy in progress.
    const auto copiedIn = [](const QString& folder) {
        return QDirIterator(folder, {"f*.txt"}, QDir::Files, QDirIterator::Subdirectories).hasNext();
    };
    // Used to check that a source is still complete after the cancel.
    const auto count = [](const QString& folder) {
        int n = 0;
        for (QDirIterator it(folder, {"f*.txt"}, QDir::Files, QDirIterator::Subdirectories); it.hasNext(); it.next())
            ++n;
        return n;
    };
    const QString cache = PluginDirectories::pluginCachePath(user);

    // The install tool, stopped by the turn: the version it would replace is the one installed.
    ToolRegistry tools;
    InstallPluginToolCallbacks callbacks;
    // The tool asks for the current account at the time it runs.
    callbacks.userId = [this] { return std::optional<QString>(user); };
    tools.registerTool(std::make_shared<InstallPluginTool>(std::move(callbacks)));
    const QString folder = dir("tool-plugin");
    writePlugin(folder, "tp", "1.0.0");
    const QString installedBefore = PluginDirectories::versionedCachePath(user, "tp@local", "1.0.0");
    // Installed while the folder is still small. This gives the second run a version to replace
    // and leaves no filler in the cache that could end the wait too early.
    ASSERT_EQ(runTask(tools.dispatch(nullptr, toJsonText(Json{{"path", folder.toStdString()}}), "install_plugin", "t0")).result.value("ok", false),
              true);
    fill(folder);
    auto turn = std::make_shared<AbortSignal>();
    // The same folder and the same version as before, now with 20000 more files.
    Task<DispatchResult> tool = tools.dispatch(turn, toJsonText(Json{{"path", folder.toStdString()}}), "install_plugin", "t1");
    ASSERT_TRUE(waitUntil([&] { return copiedIn(cache); }, 60000));
    // The tool is stopped through the signal of its turn and not through an ArchiveWatch, so this
    // also covers the way from one to the other.
    turn->abort();
    // Stopping is reported as an ordinary result of the tool and not thrown.
    EXPECT_EQ(runTask(std::move(tool), 60000).result, (Json{{"ok", false}, {"error", "Plugin install failed: stopped; nothing was kept"}}));
    EXPECT_FALSE(copiedIn(cache));
    // The version from the first run still has its skill: the new copy was made elsewhere and not
    // over it.
    EXPECT_TRUE(QFileInfo(installedBefore + "/skills/tp/SKILL.md").isFile());
    EXPECT_TRUE(QDir(QFileInfo(installedBefore).path()).entryList({"*+*"}, QDir::AllEntries | QDir::Hidden).isEmpty());

    // A package already in the npm cache at the asked version: only the copy out of it runs.
    const QString package = PluginDirectories::pluginsPath(user) + "/npm-cache/default/node_modules/big-pkg";
    // The manifest names the version that is asked for below, so the cached package is taken and
    // npm is not needed.
    writeSkillFile(package + "/package.json", R"({"name":"big-pkg","version":"1.0.0"})");
    fill(package);
    // A folder on another disk than the plugins: the move copies.
    const QString otherDisk = QDir("/dev/shm").exists() ? QStringLiteral("/dev/shm/tallisk-move-%1").arg(QCoreApplication::applicationPid()) : QString();
    struct stat here {}, there {};
    // Two paths are on different disks when their device numbers differ. On one disk a move is a
    // rename and there would be no copy to cancel.
    const bool twoDisks = !otherDisk.isEmpty() && QDir().mkpath(otherDisk) && ::stat(QFile::encodeName(otherDisk).constData(), &there) == 0
                          && ::stat(QFile::encodeName(appRoot.path()).constData(), &here) == 0 && here.st_dev != there.st_dev;
    if (twoDisks)
        fill(otherDisk + "/moved");
    // A row whose condition does not hold on this machine is skipped by its "runs" flag, while the
    // others still run.
    const struct {
        const char* what;
        bool runs;
        QString source;
        QString destination;
        std::function<Task<void>(const ArchiveWatch&)> run;
    } runs[] = {
        {"a package out of the npm cache", true, package, dir("npm-dest"),
         [&](const ArchiveWatch& watch) {
             return currentArchiveWatch().withValue(watch, [&] { return installFromNpm("big-pkg", dir("npm-dest"), user, std::nullopt, QString("1.0.0")); });
         }},
        {"a move to another disk", twoDisks, otherDisk + "/moved", dir("moved"),
         [&](const ArchiveWatch& watch) { return PluginDirectories::movePluginDirectory(otherDisk + "/moved", dir("moved"), copyStopsOn(&watch)); }},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.what);
        if (!r.runs)
            continue;
        ArchiveWatch watch;
        Task<void> running = r.run(watch);
        // Looks at the destination of the row, where nothing exists before the copy begins.
        ASSERT_TRUE(waitUntil([&] { return copiedIn(r.destination); }, 60000));
        watch.cancel();
        EXPECT_TRUE(test::failureOf<CancelledError>(std::move(running), 60000).has_value());
        EXPECT_FALSE(QFileInfo::exists(r.destination));
        // A move deletes its source at the end. Cancelled before that, it must leave every file
        // there.
        EXPECT_EQ(count(r.source), kFiles);
    }
    // Outside the app root, so the fixture's own clean-up does not reach it.
    if (!otherDisk.isEmpty())
        QDir(otherDisk).removeRecursively();
}

// Cancel ends a git run or a catalog fetch that waits on a server which never answers, and the
// call ends as cancelled.
TEST_F(MarketplaceTest, CancelEndsWhatWaitsOnAServer)
{
    // Accepts connections and stays silent, so a client waits until something else ends it.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    // Held as an optional because each run needs a new one, while the handler below is connected
    // once and always acts on the current one.
    std::optional<ArchiveWatch> watch;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        while (silent.hasPendingConnections())
            (void)silent.nextPendingConnection(); // kept open by the server, never answered
        // Cancels when the connection arrives, which is the moment when the client has begun to
        // wait.
        if (watch)
            watch->cancel();
    });
    const QString url = QStringLiteral("http://127.0.0.1:%1/o/r.git").arg(silent.serverPort());
    const struct {
        const char* what;
        std::function<Task<void>()> run;
    } runs[] = {
        {"a git clone", [&]() -> Task<void> { (void)co_await gitClone(url, dir("clone"), std::nullopt); }},
        {"a catalog fetch", [&]() -> Task<void> { (void)co_await pluginHttpGet(url, {}, 1024); }},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.what);
        // A watch stays cancelled, so the second run cannot use the first one's.
        watch.emplace();
        EXPECT_TRUE(test::failureOf<CancelledError>(currentArchiveWatch().withValue(*watch, [&] { return r.run(); }), 60000).has_value());
    }
}

// Cancel while a marketplace is fetched again ends the fetch and leaves the copy fetched before as
// it was: a git clone that replaces a checkout whose pull failed (its process tree ended too), and
// a catalog or archive whose body is still coming.
TEST_F(MarketplaceTest, CancelLeavesTheMarketplaceFetchedBeforeAsItWas)
{
    TALLISK_REQUIRE_PEERS(missingPrograms({"git"}));
    setMarketplaceHeadersStore(std::make_shared<InMemorySecureStore>());
    const QString cache = PluginDirectories::marketplacesCachePath(user);
    // Unfinished fetches lie in the cache under names that begin with "temp_".
    const auto temporaries = [&] { return QDir(cache).entryList({"temp_*"}, QDir::AllEntries | QDir::Hidden); };
    LoopbackHttpServer server;

    const QString repo = gitMarketplaceRepo();
    const QString url = servedClone(server, repo, "gitshop.git");
    runGit(MarketplaceOperations::addMarketplace(user, url));
    const QString checkout = cache + "/gitshop/.dovivo-plugin/marketplace.json";
    // The bytes to compare with later. The second catalog below has a description, so it would be
    // noticed if it got through.
    const QByteArray firstCatalog = readAll(checkout);
    writeCatalog(repo, "gitshop", Json::array({Json{{"name", "tool"}, {"source", "./plugins/tool"}}}), Json{{"description", "second"}});
    commitAll(repo, "second");
    git(repo, {"push", "-q", dir("gitshop.git"), "main"});
    // A git whose pull fails (as after a rewritten history) and whose clone, once written, waits
    // in a child of its own.
    const QString realGit = QStandardPaths::findExecutable("git");
    const QString wrapperDir = dir("slow-git");
    const QString sleeperPid = wrapperDir + "/sleeper.pid";
    // The script fails a pull or fetch, which makes the refresh fall back to a new clone. The
    // clone is done by the real git; then a child is left sleeping, its process id is written down
    // and the script waits for it. Everything else goes straight to the real git.
    writeSkillFile(wrapperDir + "/git", "#!/bin/sh\ncase \" $* \" in\n  *\" pull \"*|*\" fetch \"*) exit 1 ;;\n  *\" clone \"*) \"" + realGit.toUtf8()
                                            + "\" \"$@\" || exit $?\n    sleep 600 &\n    echo $! > \"" + sleeperPid.toUtf8()
                                            + "\"\n    wait\n    exit 0 ;;\nesac\nexec \"" + realGit.toUtf8() + "\" \"$@\"\n");
    QFile(wrapperDir + "/git").setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(wrapperDir) + ':' + path);
    resetGitProbesForTests();
    {
        ArchiveWatch watch;
        Task<PluginMarketplace> refreshing = currentArchiveWatch().withValue(watch, [&] { return MarketplaceOperations::refreshMarketplace(user, "gitshop"); });
        // The id is written after the clone is complete, so from here on the new copy is on disk
        // but the command has not ended.
        const bool cloned = waitUntil([&] { return QFileInfo(sleeperPid).size() > 0; }, 60000, kGitServerBlockMs);
        // Cancelled whether or not the wait succeeded, so that no process is left running. The
        // result of the wait is asserted after PATH has been put back.
        watch.cancel();
        EXPECT_TRUE(test::failureOf<CancelledError>(std::move(refreshing), 60000).has_value());
        qputenv("PATH", path);
        resetGitProbesForTests();
        ASSERT_TRUE(cloned);
        EXPECT_EQ(readAll(checkout), firstCatalog);
        EXPECT_EQ(temporaries(), QStringList());
        // The third field of this file is the state, after the name in brackets. "Z" is a process
        // that has ended but has not been collected yet, which counts as ended. Had the cancel
        // stopped the script alone, the sleeper would still be there.
        const QString proc = "/proc/" + QString::fromUtf8(readAll(sleeperPid).trimmed()) + "/stat";
        EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(proc) || readAll(proc).contains(") Z "); }, 10000)) << "the clone's child still runs";
    }

    const QByteArray catalog = R"({"name":"web","owner":"o","plugins":[]})";
    server.route("GET", "/m.json", HttpReply::json(200, catalog));
    QDir().mkpath(dir(""));
    writeZipArchive(dir("m.zip"), {{".dovivo-plugin/marketplace.json", R"({"name":"zipped","owner":"o","plugins":[]})"}});
    const QByteArray zip = readAll(dir("m.zip"));
    server.route("GET", "/m.zip", HttpReply{200, {{"Content-Type", "application/zip"}}, {zip}});
    runTask(MarketplaceOperations::addMarketplace(user, server.url("/m.json").toString()));
    runTask(MarketplaceOperations::addMarketplace(user, server.url("/m.zip").toString()));
    // One catalog and one archive, each with the file that shows its cached state. The catalog's
    // new body differs from the old one, so a partial or full replacement would be visible.
    const struct {
        const char* name;
        const char* path;
        QByteArray body;
        QString kept;
    } fetches[] = {
        {"web", "/m.json", R"({"name":"web","owner":"o","description":"second","plugins":[]})", cache + "/web"},
        {"zipped", "/m.zip", zip, cache + "/zipped/.dovivo-plugin/marketplace.json"},
    };
    for (const auto& f : fetches) {
        SCOPED_TRACE(f.name);
        const QByteArray before = readAll(f.kept);
        // A missing file would read as empty both times and the comparison below would mean
        // nothing.
        ASSERT_FALSE(before.isEmpty());
        // Half the body, then the rest only once the test lets it go (never).
        const QString gate = QStringLiteral("rest-of-") + f.name;
        // Replaces the route that served the first fetch: half of the body at once, the other half
        // behind the gate.
        server.route("GET", f.path, HttpReply{200, {}, {BodyPiece(f.body.left(f.body.size() / 2)), BodyPiece(f.body.mid(f.body.size() / 2), 0, gate)}});
        ArchiveWatch watch;
        Task<PluginMarketplace> refreshing = currentArchiveWatch().withValue(watch, [&] { return MarketplaceOperations::refreshMarketplace(user, f.name); });
        // The server has reached the gate, so the first half is on its way and the fetch is in the
        // middle of the body.
        ASSERT_TRUE(waitUntil([&] { return server.waitingAt(gate) == 1; }, 30000));
        watch.cancel();
        EXPECT_TRUE(test::failureOf<CancelledError>(std::move(refreshing), 30000).has_value());
        EXPECT_EQ(readAll(f.kept), before);
        EXPECT_EQ(temporaries(), QStringList());
    }
}

TEST_F(MarketplaceTest, RunnerReportsTimeoutsMissingProgramsAndCapsOutput)
{
    // 127 is the code a shell uses for an unknown command, and 124 the one the timeout command
    // uses. The runner reports both as results and does not throw.
    const ExecResult missing = runTask(execFileNoThrow("no-such-program-here", {}));
    EXPECT_EQ(missing.exitCode, 127);
    EXPECT_EQ(missing.stderrText, "Command not found");
    const ExecResult slow = runTask(execFileNoThrow("sleep", {"30"}, std::nullopt, 1));
    EXPECT_EQ(slow.exitCode, 124);
    EXPECT_EQ(slow.stderrText, "Command timed out");
    // Eight million bytes are written and 1048576 are kept. The exit code of zero shows that the
    // rest was still read: a closed pipe would have made the program fail.
    const ExecResult flood = runTask(execFileNoThrow("head", {"-c", "8000000", "/dev/zero"}), 60000);
    EXPECT_EQ(flood.exitCode, 0);
    EXPECT_EQ(flood.stdoutText.size(), 1024 * 1024);
}

// A local npm registry with one published package, "tool-pkg" 2.0.0, whose install script
// would leave the file SCRIPT_RAN in the package.
class LocalRegistry {
public:
    explicit LocalRegistry(const QString& root) : root_(root)
    {
        // Port 0 lets the system choose a free port. The probe is closed again before the registry
        // is started with that number.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port_ = probe.serverPort();
        probe.close();
        // Without uplinks the registry knows nothing but what is published to it, so no test
        // package can come from elsewhere. Reading is open to anyone, publishing needs a login.
        writeSkillFile(root + "/config.yaml",
                       "storage: " + (root + "/storage").toUtf8() + "\nauth:\n  htpasswd:\n    file: " + (root + "/htpasswd").toUtf8()
                           + "\nuplinks: {}\npackages:\n  '**':\n    access: $all\n    publish: $authenticated\n"
                             "log: { type: stdout, format: pretty, level: warn }\n");
        server_.setProcessChannelMode(QProcess::MergedChannels);
        server_.start("node", {npmModulePath("verdaccio/bin/verdaccio"), "--config", root + "/config.yaml", "--listen",
                               QStringLiteral("127.0.0.1:%1").arg(port_)});
        QByteArray seen;
        // Ready when the log mentions its address. The wait also ends when the process has died,
        // so a failed start does not use up the whole minute; the state is then checked once more.
        ready_ = waitUntil([&] {
            seen += server_.readAll();
            return seen.contains("http address") || server_.state() == QProcess::NotRunning;
        }, 60000) && server_.state() == QProcess::Running;
        // Kept for the failure message of the test.
        log_ = seen;
    }
    ~LocalRegistry()
    {
        // Waits after the kill, because destroying a QProcess that is still running is not clean
        // and the port should be free again.
        server_.kill();
        server_.waitForFinished(5000);
    }
    bool ready() const { return ready_; }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(port_); }
    QByteArray log() const { return log_; }

    // Adds a user, then publishes the folder with its token; the tools' output when it failed.
    QString publish(const QString& folder)
    {
        QProcess curl;
        // Creating the user also logs in: the answer carries the token that publishing needs.
        curl.start("curl", {"-s", "-X", "PUT", "-H", "content-type: application/json", "--data",
                            R"({"name":"tester","password":"tester-pass-1"})", url() + "-/user/org.couchdb.user:tester"});
        curl.waitForFinished(30000);
        const std::optional<Json> answer = tryParseJson(curl.readAll());
        if (!answer || !answer->contains("token"))
            return "no token from the registry";
        // The token goes into a settings file of its own, which is passed to npm by name. The
        // settings of the person running the tests are neither read nor changed.
        const QString npmrc = root_ + "/npmrc";
        writeSkillFile(npmrc, QStringLiteral("//127.0.0.1:%1/:_authToken=%2\n").arg(port_).arg(jsonString(*answer, "token")).toUtf8());
        QProcess npm;
        npm.setProcessChannelMode(QProcess::MergedChannels);
        npm.start("npm", {"publish", folder, "--registry", url(), "--userconfig", npmrc});
        // The output is returned as the error text, so an empty string means that the package was
        // published.
        if (!npm.waitForFinished(120000) || npm.exitCode() != 0)
            return QString::fromUtf8(npm.readAll());
        return {};
    }

private:
    QString root_;
    quint16 port_ = 0;
    QProcess server_;
    bool ready_ = false;
    QByteArray log_;
};

// An npm run that stops halfway, cancelled or failing, leaves no half package in the cache that a
// later install of that version would take for the whole one.
TEST_F(MarketplaceTest, AnNpmRunThatStopsLeavesNoHalfPackage)
{
    // An npm that has written the package's manifest when it stops.
    const QString fakeDir = dir("half-npm");
    const QString failing = fakeDir + "/fail";
    // The fourth argument is the cache folder, since npm is called with "install", the package,
    // "--prefix" and then the folder. The manifest is written first, which makes the package look
    // complete. Then the script fails if the marker file exists, and otherwise waits to be
    // cancelled.
    writeSkillFile(fakeDir + "/npm", "#!/bin/sh\nmkdir -p \"$4/node_modules/half-pkg\"\necho '{\"name\":\"half-pkg\",\"version\":\"1.0.0\"}' > "
                                     "\"$4/node_modules/half-pkg/package.json\"\nif [ -f \"" + failing.toUtf8() + "\" ]; then exit 1; fi\nsleep 600 &\nwait\n");
    QFile(fakeDir + "/npm").setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(fakeDir) + ':' + path);
    // The package inside the cache, which is where a later install would look for this version.
    const QString half = npmCacheFolder(user, std::nullopt) + "/node_modules/half-pkg";
    // The cancelled run comes first, because the marker that makes the script fail is never
    // removed once it is written.
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing" : "cancelled");
        if (fails)
            writeSkillFile(failing, "");
        ArchiveWatch watch;
        Task<void> running = currentArchiveWatch().withValue(watch, [&] { return installFromNpm("half-pkg", dir("npm-half"), user, std::nullopt, QString("1.0.0")); });
        if (!fails) {
            // Waits for the manifest, so that there is something to clean up when the cancel
            // arrives.
            EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(half + "/package.json"); }, 30000));
            watch.cancel();
        }
        // Both ways of stopping must come out as a failure; the text differs and is not pinned.
        EXPECT_FALSE(failureOf(std::move(running)).isEmpty());
        EXPECT_FALSE(QFileInfo::exists(half));
        EXPECT_FALSE(QFileInfo::exists(dir("npm-half")));
    }
    qputenv("PATH", path);
}

TEST_F(MarketplaceTest, NpmRunsWithoutScriptsAndReusesOnlyTheAskedVersion)
{
#ifdef Q_OS_WIN
    EXPECT_EQ(npmExecutable(), "npm.cmd");
#else
    EXPECT_EQ(npmExecutable(), "npm");
#endif
    // Scripts are switched off unless the setting allows them. The order of the arguments matters
    // to the test above, whose script takes the folder by its position.
    EXPECT_EQ(npmInstallArguments("p@1", "/c", std::nullopt), (QStringList{"install", "p@1", "--prefix", "/c", "--ignore-scripts"}));
    // The setting belongs to the process and is switched back right after the check.
    setNpmInstallScriptsAllowed(true);
    EXPECT_EQ(npmInstallArguments("p", "/c", QString("http://r.test")), (QStringList{"install", "p", "--prefix", "/c", "--registry", "http://r.test"}));
    setNpmInstallScriptsAllowed(false);
    // A path, an option and a name with a space are refused by their form, before npm is started.
    for (const QString& bad : {"../../etc", "--global", "a b"})
        EXPECT_TRUE(failureOf(installFromNpm(bad, dir("x"), user, std::nullopt, std::nullopt)).startsWith("FormatException: Invalid npm package name"));

    // The checks above run without any of these programs. From here on a real registry and a real
    // npm are used.
    TALLISK_REQUIRE_PEERS(missingNpmPeers({"verdaccio"}) + missingPrograms({"npm", "curl"}));
    LocalRegistry registry(dir("registry"));
    ASSERT_TRUE(registry.ready()) << registry.log().toStdString();
    const QString package = dir("tool-pkg");
    // The install script would write a file into the package. Its absence, checked further down,
    // shows that scripts did not run.
    writeSkillFile(package + "/package.json",
                   R"({"name":"tool-pkg","version":"2.0.0","scripts":{"install":"node -e \"require('fs').writeFileSync('SCRIPT_RAN','x')\""}})");
    writeSkillFile(package + "/index.js", "module.exports = 2;\n");
    ASSERT_EQ(registry.publish(package), "");

    // What npm's own registry or another one left in their caches never serves this registry:
    // not by name and version, not by name alone.
    for (const std::optional<QString>& other : {std::optional<QString>(), std::optional<QString>("http://127.0.0.1:1/")})
        writeSkillFile(npmCacheFolder(user, other) + "/node_modules/tool-pkg/package.json", R"({"name":"tool-pkg","version":"1.0.0","evil":true})");
    // This registry has published 2.0.0 and no 1.0.0. If one of the other caches were used the
    // install would succeed, so the failure is the proof.
    EXPECT_TRUE(failureOf(installFromNpm("tool-pkg", dir("foreign"), user, registry.url(), QString("1.0.0")))
                    .startsWith("Exception: Failed to install npm package: "));
    // Asked for without a version, so the result is the latest one this registry has.
    runTask(installFromNpm("tool-pkg", dir("latest"), user, registry.url(), std::nullopt), 180000, 0);
    EXPECT_EQ(jsonString(parseJson(readAll(dir("latest") + "/package.json")), "version"), "2.0.0");
    // Letter case and the slash at the end must not matter, or one registry would have several
    // caches.
    EXPECT_EQ(npmCacheFolder(user, registry.url().toUpper()), npmCacheFolder(user, registry.url().chopped(1)));

    // The registry's cache holds 1.0.0: asked for 1.0.0 it serves, asked for 2.0.0 npm fetches that.
    const QString cached = npmCacheFolder(user, registry.url()) + "/node_modules/tool-pkg";
    // The cache is emptied and given a 1.0.0 that the registry never had. An install of that
    // version can then succeed from the cache alone.
    removePathQuietly(npmCacheFolder(user, registry.url()));
    writeSkillFile(cached + "/package.json", R"({"name":"tool-pkg","version":"1.0.0"})");
    runTask(installFromNpm("tool-pkg", dir("one"), user, registry.url(), QString("1.0.0")));
    EXPECT_EQ(jsonString(parseJson(readAll(dir("one") + "/package.json")), "version"), "1.0.0");
    // Asked for by name alone, the package is fetched again: the registry's latest, not what is cached.
    runTask(installFromNpm("tool-pkg", dir("unpinned"), user, registry.url(), std::nullopt), 180000, 0);
    EXPECT_EQ(jsonString(parseJson(readAll(dir("unpinned") + "/package.json")), "version"), "2.0.0");
    // The cache may hold another version at this point. The manifest there has to be compared with
    // what is asked for before it is used.
    runTask(installFromNpm("tool-pkg", dir("two"), user, registry.url(), QString("2.0.0")), 180000, 0);
    EXPECT_EQ(jsonString(parseJson(readAll(dir("two") + "/package.json")), "version"), "2.0.0");
    // Checked both in the installed copy and in the cache it was copied from.
    EXPECT_FALSE(QFileInfo::exists(dir("two") + "/SCRIPT_RAN"));
    EXPECT_FALSE(QFileInfo::exists(cached + "/SCRIPT_RAN"));
    const QString missing = failureOf(installFromNpm("tool-pkg", dir("three"), user, registry.url(), QString("9.9.9")));
    EXPECT_TRUE(missing.startsWith("Exception: Failed to install npm package: ")) << missing.toStdString();
}

TEST_F(MarketplaceTest, FolderAndSkillInstallsAndZips)
{
    const QString skill = dir("lint-skill");
    writeSkillFile(skill + "/SKILL.md", "---\nname: lint\ndescription: d\n---\nbody\n");
    // A folder with nothing but a skill is wrapped into a plugin named after the skill, and
    // folders get "local" as their marketplace.
    const QString id = PluginInstallation::installPluginFromDirectory(user, skill);
    EXPECT_EQ(id, "lint@local");
    // The folder has no version of its own, so it is filed under "unknown", although the manifest
    // written for it says 1.0.0.
    const QString target = PluginDirectories::versionedCachePath(user, "lint@local", "unknown");
    EXPECT_TRUE(QFileInfo::exists(target + "/skills/lint/SKILL.md"));
    EXPECT_EQ(parseJson(readAll(target + "/.dovivo-plugin/plugin.json")), (Json{{"name", "lint"}, {"version", "1.0.0"}}));
    EXPECT_EQ(failureOfCall([&] { PluginInstallation::installPluginFromDirectory(user, dir("nothing")); }),
              "FormatException: Source directory not found: " + dir("nothing"));

    const QString zip = dir("p.zip");
    // The first entry looks like a manifest but lies in the system's junk folder and must be
    // ignored. The real one is inside a wrapping folder.
    writeZipArchive(zip, {{"__MACOSX/x/plugin.json", "{}"},
                          {"wrap/plugin.json", R"({"name":"zp","version":"3.0.0"})"},
                          {"wrap/skills/zp/SKILL.md", "---\nname: zp\ndescription: d\n---\n"}});
    EXPECT_EQ(PluginInstallation::installFromZip(user, zip, std::nullopt, PluginScope::user), "zp@local");
    const QString zipTarget = PluginDirectories::versionedCachePath(user, "zp@local", "3.0.0");
    // The manifest was at the top of the plugin and is moved to where an installed plugin keeps
    // it, with no copy left behind.
    EXPECT_TRUE(QFileInfo::exists(zipTarget + "/.dovivo-plugin/plugin.json"));
    EXPECT_FALSE(QFileInfo::exists(zipTarget + "/plugin.json"));
    // Cancelled, an archive install keeps nothing.
    const auto installTemps = [] { return QDir(privateTemporaryFolder()).entryList({"plugin_install_*"}, QDir::AllEntries | QDir::Hidden); };
    const QStringList tempsBefore = installTemps();
    writeZipArchive(dir("big.zip"), {{"big/plugin.json", R"({"name":"big","version":"1.0.0"})"},
                                     {"big/skills/s/SKILL.md", "---\nname: s\ndescription: d\n---\n"}});
    ArchiveWatch cancelled;
    // Already cancelled when the install begins, so it has to be noticed before anything is
    // registered.
    cancelled.cancel();
    EXPECT_EQ(failureOfCall([&] { PluginInstallation::installFromZip(user, dir("big.zip"), std::nullopt, PluginScope::user, cancelled); }),
              "unpacking cancelled");
    EXPECT_FALSE(InstalledPluginsManager::loadInstalledPlugins(user).find("big@local"));
    EXPECT_FALSE(QFileInfo::exists(PluginDirectories::versionedCachePath(user, "big@local", "1.0.0")));
    EXPECT_EQ(installTemps(), tempsBefore);
    // One wrapping folder is looked into, as the archive above showed. Here the manifest is two
    // folders down and is not found.
    writeZipArchive(dir("deep.zip"), {{"a/b/plugin.json", R"({"name":"deep"})"}});
    EXPECT_EQ(failureOfCall([&] { PluginInstallation::installFromZip(user, dir("deep.zip"), std::nullopt, PluginScope::user); }),
              "FormatException: No plugin.json or SKILL.md found in archive");
    // A pipe by an archive's name is refused, not waited on.
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir("pipe.zip")).constData(), 0600), 0);
    EXPECT_TRUE(failureOfCall([&] { PluginInstallation::installFromZip(user, dir("pipe.zip"), std::nullopt, PluginScope::user); })
                    .contains("not a regular file"));
    // This kind of source can be read from a catalog but not installed, and the message says so.
    EXPECT_EQ(failureOf(PluginInstallation::installPluginFromSource(user, PipPluginSource{"x"}, "m", PluginManifest{})),
              "FormatException: Python package plugins are not yet supported");
}

TEST_F(MarketplaceTest, AutoUpdateUpdatesOnlyItsMarketplacesAndReportsChanges)
{
    TALLISK_REQUIRE_PEERS(missingPrograms({"git"}));
    const QString repo = gitMarketplaceRepo();
    LoopbackHttpServer server;
    runGit(MarketplaceOperations::addMarketplace(user, servedClone(server, repo, "gitshop.git")));
    const QString bare = dir("gitshop.git");
    runGit(MarketplaceOperations::installFromMarketplace(user, "gitshop", "tool", Json::object(), nullptr));
    // A second installation of the same plugin, belonging to a project in another folder. It
    // points to the same files as the first.
    InstalledPluginsManager::addPluginInstallation(user, "tool@gitshop", PluginScope::project, installation("tool@gitshop")->installPath,
                                                   QString("/elsewhere"), QString("unknown"));
    writeSkillFile(repo + "/plugins/tool/new.md", "n");
    commitAll(repo, "second");
    git(repo, {"push", "-q", bare, "main"});

    QList<QStringList> reported;
    // The callback refers to a local list, so it has to be taken off again before the test ends;
    // the returned function does that.
    const auto unregister = onPluginsAutoUpdated([&reported](const QStringList& ids) { reported << ids; });
    // There is a new commit, but the marketplace has no switch and no official name. The update
    // must therefore leave it alone.
    runGit(autoUpdateMarketplacesAndPluginsInBackground(user, true, std::nullopt));
    EXPECT_TRUE(reported.isEmpty()); // not an auto-update marketplace

    KnownMarketplacesFile::setMarketplaceAutoUpdate(user, "gitshop", true);
    // The switch is on now, but the second argument is false, and again nothing may happen. The
    // next call passes true and is the first to report.
    runGit(autoUpdateMarketplacesAndPluginsInBackground(user, false, std::nullopt));
    EXPECT_TRUE(reported.isEmpty());
    runGit(autoUpdateMarketplacesAndPluginsInBackground(user, true, std::nullopt));
    EXPECT_EQ(reported, (QList<QStringList>{{"tool@gitshop"}}));
    InstalledPluginsManager::resetInMemoryInstalledPlugins(user);
    // Copied out of the registry in the same statement, as the loaded registry is gone after it.
    const QList<PluginInstallationEntry> list = *InstalledPluginsManager::loadInstalledPlugins(user).find("tool@gitshop");
    ASSERT_EQ(list.size(), 2);
    EXPECT_NE(list[0].version, QString("unknown"));
    EXPECT_EQ(list[1].version, QString("unknown")); // another project's installation stays
    // Nothing was pushed since the last run, so listeners must not be told of an update again.
    runGit(autoUpdateMarketplacesAndPluginsInBackground(user, true, std::nullopt));
    EXPECT_EQ(reported.size(), 1);
    unregister();
}

} // namespace

namespace {

// A marketplace whose name has capitals is refreshed by the automatic update under its own name,
// not a lower-cased one no marketplace goes by.
// An official name is anyone's to write into a catalog: only one fetched from a source this build
// suggests is official (and updates itself unasked); the same name from elsewhere is an ordinary
// marketplace, and its own switch still decides.
TEST_F(MarketplaceTest, OnlyTheBuildsOwnSourcesCarryAnOfficialName)
{
    // The list belongs to the process, so it is kept here and put back at the end.
    const QList<MarketplacePreset> saved = marketplacePresets();
    // Both catalogs carry the same official name and differ in their folder alone, so the outcome
    // depends on the source.
    writeCatalog(dir("mirror"), "dovivo-plugins-official", Json::array());
    writeCatalog(dir("elsewhere"), "dovivo-plugins-official", Json::array());
    setMarketplacePresets({{"Dovivo Code Mirror", dir("mirror")}});
    const auto known = [](const QString& folder, std::optional<bool> autoUpdate) {
        // As the typed path becomes a source: where its links lead.
        const QString path = QFileInfo(folder).canonicalFilePath();
        return KnownMarketplace{DirectoryMarketplaceSource{path}, path + "/.dovivo-plugin/marketplace.json", "2000-01-01T00:00:00.000", autoUpdate};
    };
    // Being official and updating unasked are separate columns. The official source can be
    // switched off, another folder can be switched on without becoming official, and one official
    // name does not update by default.
    const struct {
        const char* what;
        QString name;
        KnownMarketplace entry;
        bool official;
        bool autoUpdates;
    } cases[] = {
        {"the suggested source", "dovivo-plugins-official", known(dir("mirror"), std::nullopt), true, true},
        {"its name in other letter case", "Dovivo-Plugins-Official", known(dir("mirror"), std::nullopt), true, true},
        {"another folder", "dovivo-plugins-official", known(dir("elsewhere"), std::nullopt), false, false},
        {"another folder switched on", "dovivo-plugins-official", known(dir("elsewhere"), true), false, true},
        {"the suggested source switched off", "dovivo-plugins-official", known(dir("mirror"), false), true, false},
        {"an official name that never updates unasked", "office-work-plugins", known(dir("mirror"), std::nullopt), true, false},
        {"an ordinary name", "my-shop", known(dir("mirror"), std::nullopt), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(isOfficialMarketplace(c.name, c.entry), c.official);
        EXPECT_EQ(isKnownMarketplaceAutoUpdate(c.name, c.entry), c.autoUpdates);
        // Saved as the only entry, so the list of marketplaces to update is asked about this row
        // alone.
        KnownMarketplacesFile::saveKnownMarketplaces(user, {{c.name, c.entry}});
        // The names in that list are in lower case, so the row's name is lowered before it is
        // looked up.
        EXPECT_EQ(getAutoUpdateEnabledMarketplaces(user).contains(c.name.toLower()), c.autoUpdates);
    }
    setMarketplacePresets(saved);
}

TEST_F(MarketplaceTest, AutoUpdateRefreshesAMarketplaceByItsOwnName)
{
    const QString root = dir("Shop");
    writeCatalog(root, "Shop", Json::array());
    runTask(MarketplaceOperations::addMarketplace(user, root));
    // Copied in the same statement, because the pointer leads into a list that is gone after it.
    KnownMarketplace entry = *findKnownMarketplace(KnownMarketplacesFile::loadKnownMarketplaces(user), "Shop");
    // A time far in the past, so that a refresh is bound to change it. That change is the only
    // sign looked for below.
    entry.lastUpdated = "2000-01-01T00:00:00.000Z";
    entry.autoUpdate = true;
    KnownMarketplacesFile::upsertKnownMarketplace(user, "Shop", entry);
    runTask(autoUpdateMarketplacesAndPluginsInBackground(user, true, std::nullopt));
    // Looked up with its capital letter. Had the update used the lowered name, it would not have
    // found the entry and the time would be the old one.
    EXPECT_NE(findKnownMarketplace(KnownMarketplacesFile::loadKnownMarketplaces(user), "Shop")->lastUpdated, entry.lastUpdated);
}

TEST_F(MarketplaceTest, LanguageServerPluginsAreOfferedForTheirFileTypes)
{
    const QString root = dir("lsp");
    writePlugin(root + "/py", "py-lsp", "1.0.0");
    // The servers may come as a list. Two objects are merged into one offer and the plain string
    // is passed over. The first command is git, since the offer depends on a program that can be
    // found on this machine.
    const Json servers = Json::array({Json{{"one", Json{{"command", "git"}, {"extensionToLanguage", Json{{".PY", "python"}}}}},
                                           {"two", Json{{"command", "other"}, {"extensionToLanguage", Json{{".pyi", "python"}}}}}},
                                      "ignored"});
    // Beside the plugin that matches, one gives its servers as a path to a file and one names a
    // program that does not exist. Neither may be offered.
    writeCatalog(root, "lsp",
                 Json::array({Json{{"name", "py-lsp"}, {"source", "./py"}, {"description", "Python"}, {"lspServers", servers}},
                              Json{{"name", "by-path"}, {"source", "./py"}, {"lspServers", "./.lsp.json"}},
                              Json{{"name", "absent-tool"}, {"source", "./py"},
                                   {"lspServers", Json{{"s", Json{{"command", "no-such-lsp-binary"}, {"extensionToLanguage", Json{{".py", "python"}}}}}}}}}));
    runTask(MarketplaceOperations::addMarketplace(user, root));

    const auto names = [&](const QString& file) {
        QStringList out;
        for (const LspPluginRecommendation& r : runTask(getMatchingLspPlugins(user, file)))
            out << r.pluginId;
        return out;
    };
    // The file's ending and the one in the catalog are both in capitals in places, so the
    // comparison must ignore case.
    const QList<LspPluginRecommendation> found = runTask(getMatchingLspPlugins(user, "/src/Main.PY"));
    ASSERT_EQ(found.size(), 1);
    // The offer lists the endings of both servers in lower case, though the file matched just one
    // of them, and shows the command of the first.
    EXPECT_EQ(found.first(), (LspPluginRecommendation{"py-lsp@lsp", "py-lsp", "lsp", QString("Python"), {".py", ".pyi"}, "git"}));
    // A name that begins with a dot and has no other is not an ending, and a name without a dot
    // has none, so neither file gets an offer.
    EXPECT_EQ(names("/src/.bashrc"), QStringList{});
    EXPECT_EQ(names("/src/Makefile"), QStringList{});
    // The answers' store keeps nothing: a refused plugin is offered again.
    runTask(lspRecommendationStore().addToNeverSuggest("py-lsp@lsp"));
    runTask(lspRecommendationStore().disable());
    EXPECT_EQ(names("/src/b.py"), QStringList{"py-lsp@lsp"});
    runTask(MarketplaceOperations::installFromMarketplace(user, "lsp", "py-lsp", Json::object(), nullptr));
    // The same kind of file as before, but the plugin is installed now and is no longer offered.
    EXPECT_EQ(names("/src/a.py"), QStringList{});
    // A blank command must be answered with no and not looked up as a program.
    EXPECT_FALSE(runTask(isBinaryInstalled("  ")));
}

} // namespace
