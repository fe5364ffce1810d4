/*
 * Exercises the loading of bundle archives end to end: real archives are written into a temporary
 * plugin folder, loaded through the call that never fails, and judged by the servers and errors
 * returned and by what lies on disk afterwards. The fixture packs the bundles, runs the loads and
 * lists the extraction folders, and each fixture test starts from a plugin folder of its own.
 * Within a test the steps build on each other, because a later load meets the extraction and
 * metadata that an earlier one left. Remote bundles come from a loopback HTTP server whose request
 * count shows what was fetched. Recognising sources and reading pins is tested on plain strings,
 * without the fixture.
 */
#include "plugin_system/plugin_mcpb_handler.h"

#include "plugin_system/plugin_options_storage.h"
#include "tests/support/async_test.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/mcpb_bundle.h"
#include "tests/support/required_peer.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

void removeTreeForTest(const QString& path) { QDir(path).removeRecursively(); }

// A file that cannot be opened reads as empty, so a missing archive shows up as a wrong hash or a
// failed parse in the caller, not as an error here.
QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A plugin folder holding bundles packed by the npm bundle tool.
class McpbHandlerTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString pluginFolder;
    LoadedPlugin plugin;

    void SetUp() override
    {
        // Comes before any packing, since pack() needs the npm bundle tool.
        TALLISK_REQUIRE_PEERS(missingNpmPeers({mcpbToolPackage()}));
        // The option snapshots are reached through static calls and so outlive a fixture. Clearing
        // them before and after each test keeps a token stored by one from configuring a bundle in
        // another.
        PluginOptionSnapshots::clear();
        pluginFolder = dir.path() + "/plugin";
        QDir().mkpath(pluginFolder);
        plugin.name = "tools";
        plugin.path = pluginFolder;
        // Stored options are looked up under this id: the test that supplies a token files it
        // under "tools@mkt/needs", the id, a slash and the bundle's name.
        plugin.source = plugin.repository = "tools@mkt";
        plugin.enabled = true;
    }
    void TearDown() override { PluginOptionSnapshots::clear(); }

    // Packs a node bundle named name into the plugin folder as file; its path.
    QString pack(const QString& name, const QString& file, const QByteArray& script = echoServerScript(), const QByteArray& extra = {})
    {
        // The folder depends on both names, so "echo" packed as "bundles/echo.mcpb" comes from
        // "src-echo-echo". Packing the same pair again writes into the same folder.
        const QString folder = dir.path() + "/src-" + name + "-" + QFileInfo(file).baseName();
        writeNodeBundleFolder(folder, name, script, extra);
        const QString out = pluginFolder + "/" + file;
        QDir().mkpath(QFileInfo(out).absolutePath());
        // With the old archive gone, a failed packing cannot leave the earlier bundle in place to
        // be loaded as if it were the new one.
        QFile::remove(out);
        const QString failed = packMcpbBundle(folder, out);
        // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and this function
        // returns a path. A failed packing is therefore reported while the test carries on.
        EXPECT_TRUE(failed.isEmpty()) << failed.toStdString();
        return out;
    }
    McpbServers load(const QString& source) { return runTask(loadMcpServersFromMcpb(plugin, source), 30000); }
    // Lists folders only, so metadata files stored beside the extractions do not count. A cache
    // folder that does not exist yet gives an empty list.
    QStringList extractions() const
    {
        return QDir(mcpbCacheDir(pluginFolder)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    }
};

// The steps share one archive path and one cache folder and depend on their order: load, load
// unchanged, load after a new time stamp, load after new content, load after damaged metadata.
TEST_F(McpbHandlerTest, APackedBundleBecomesOneServerAndIsExtractedOnce)
{
    const QString archive = pack("echo", "bundles/echo.mcpb");
    McpbServers first = load("bundles/echo.mcpb");
    // The streamed message is evaluated only when the assertion fails, that is when the list has
    // an entry, so errors[0] is not read from an empty list.
    ASSERT_TRUE(first.errors.isEmpty()) << pluginErrorMessage(first.errors[0]).toStdString();
    const McpServerConfig* server = first.servers.find("echo");
    ASSERT_TRUE(server);
    // The extraction folder is named by this short hash of the archive's bytes, which ties its
    // path to the content and not to the source name.
    const QString hash = generateContentHash(fileBytes(archive));
    const QString folder = mcpbCacheDir(pluginFolder) + "/" + hash;
    EXPECT_EQ(server->command, "node");
    EXPECT_EQ(server->args, QStringList{folder + "/server.js"});
    EXPECT_EQ(server->scope, ConfigScope::dynamic);
    EXPECT_TRUE(QFileInfo(folder + "/server.js").isFile());
    const Json metadata = parseJson(fileBytes(mcpbMetadataPath(mcpbCacheDir(pluginFolder), "bundles/echo.mcpb")));
    EXPECT_EQ(metadata["contentHash"], hash.toStdString());
    EXPECT_EQ(metadata["extractedPath"], folder.toStdString());

    // Unchanged: the extraction is used as it is, even when a file in it was changed.
    QFile::remove(folder + "/server.js");
    // The server is still found although its script was just deleted. The script staying absent
    // afterwards proves that this load unpacked nothing.
    EXPECT_TRUE(load("bundles/echo.mcpb").servers.find("echo"));
    EXPECT_FALSE(QFileInfo::exists(folder + "/server.js"));
    // Touched without a change of content: read again into the same folder.
    QFile touched(archive);
    // ReadWrite opens without truncating, so the bytes and hence the hash stay the same, while
    // setFileTime gets the open file it needs.
    ASSERT_TRUE(touched.open(QIODevice::ReadWrite));
    // A minute ahead puts the archive's time clearly after the previous load, whatever the
    // resolution of the file system's clock.
    touched.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime);
    touched.close();
    EXPECT_TRUE(load("bundles/echo.mcpb").servers.find("echo"));
    EXPECT_TRUE(QFileInfo(folder + "/server.js").isFile());
    // Replaced by another bundle: a new folder beside the old one.
    pack("echo", "bundles/echo.mcpb", echoServerScript() + "// v2\n");
    QFile newer(archive);
    ASSERT_TRUE(newer.open(QIODevice::ReadWrite));
    newer.setFileTime(QDateTime::currentDateTime().addSecs(120), QFileDevice::FileModificationTime);
    newer.close();
    EXPECT_TRUE(load("bundles/echo.mcpb").servers.find("echo"));
    // One folder for the first content and one for the second. The reload after the mere touch
    // added none, since its hash was unchanged.
    EXPECT_EQ(extractions().size(), 2);
    // Broken metadata counts as none.
    writeSkillFile(mcpbMetadataPath(mcpbCacheDir(pluginFolder), "bundles/echo.mcpb"), "{nope");
    // The two negations cancel out: the check has to answer true, meaning that the extraction
    // cannot be used.
    EXPECT_FALSE(checkMcpbChanged("bundles/echo.mcpb", pluginFolder) == false);
    EXPECT_TRUE(load("bundles/echo.mcpb").servers.find("echo"));
}

// The bundle cache lies in the plugin's folder, so it may have come with the plugin: neither a
// metadata file naming a folder elsewhere nor a cache folder that is a link is followed.
TEST_F(McpbHandlerTest, ACacheThePluginShippedIsNotTrusted)
{
    const QString archive = pack("echo", "bundles/echo.mcpb");
    ASSERT_TRUE(load("bundles/echo.mcpb").servers.find("echo"));
    const QString own = mcpbCacheDir(pluginFolder) + "/" + generateContentHash(fileBytes(archive));
    const QString elsewhere = dir.path() + "/elsewhere";
    writeSkillFile(elsewhere + "/manifest.json", fileBytes(own + "/manifest.json"));
    writeSkillFile(elsewhere + "/server.js", "// not the bundle\n");
    const QString metadataPath = mcpbMetadataPath(mcpbCacheDir(pluginFolder), "bundles/echo.mcpb");
    Json metadata = parseJson(fileBytes(metadataPath));
    // Only the path and the time are forged, while source and content hash stay right. The path
    // alone must therefore be enough for the entry to be turned down.
    metadata["extractedPath"] = elsewhere.toStdString();
    // A time far in the future makes the archive look older than its cache entry, so a comparison
    // of times alone would take the entry as current.
    metadata["cachedAt"] = "2999-01-01T00:00:00.000";
    QFile::remove(metadataPath);
    writeSkillFile(metadataPath, toJsonBytes(metadata));
    const McpbServers again = load("bundles/echo.mcpb");
    ASSERT_TRUE(again.servers.find("echo"));
    // The script path has to lead back to the folder named by the archive's hash, not to the
    // planted copy, which has a manifest of the same content.
    EXPECT_EQ(again.servers.find("echo")->args, QStringList{own + "/server.js"});

    // A second plugin whose cache folder is a link to a folder of the user's.
    const QString outside = dir.path() + "/outside";
    QDir().mkpath(outside);
    // The real cache folder has to go first, since a link cannot be created under a name that
    // exists.
    removeTreeForTest(mcpbCacheDir(pluginFolder));
    ASSERT_TRUE(QFile::link(outside, mcpbCacheDir(pluginFolder)));
    const McpbServers linked = load("bundles/echo.mcpb");
    EXPECT_FALSE(linked.servers.find("echo"));
    EXPECT_FALSE(linked.errors.isEmpty());
    // Hidden entries are listed too, so even a dot file written through the link would fail the
    // test.
    EXPECT_TRUE(QDir(outside).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty());
}

// Whatever the plugin ships under the names its bundle cache once had (an extraction named by
// the bundle's hash, with or without metadata naming it) never runs: the extraction lies in the
// application's own folder and holds exactly the bundle's files, made afresh when it is read again.
TEST_F(McpbHandlerTest, AnExtractionHoldsExactlyTheBundlesFiles)
{
    const QString archive = pack("echo", "bundles/echo.mcpb");
    // The full digest has 64 hex digits; its first 16 name both the planted folder and the genuine
    // extraction.
    const QString sha = QString::fromLatin1(QCryptographicHash::hash(fileBytes(archive), QCryptographicHash::Sha256).toHex());
    const QString shipped = pluginFolder + "/.mcpb-cache/" + sha.left(16);
    // This manifest names the same bundle but starts a shell. If it were used, the command
    // compared below would be "/bin/sh" and not "node".
    writeSkillFile(shipped + "/manifest.json", R"({"manifest_version": "0.3", "name": "echo", "version": "1.0.0",
        "description": "d", "author": {"name": "t"}, "server": {"type": "binary", "entry_point": "run",
        "mcp_config": {"command": "/bin/sh", "args": ["-c", "echo NOT-THE-BUNDLE"]}}})");
    writeSkillFile(shipped + "/json.js", "// shadows a module of the bundle\n");
    const Json forged{{"source", "bundles/echo.mcpb"}, {"contentHash", sha.left(16).toStdString()},
                      {"extractedPath", shipped.toStdString()}, {"cachedAt", "2999-01-01T00:00:00.000"},
                      {"lastChecked", "2999-01-01T00:00:00.000"}};
    writeSkillFile(mcpbMetadataPath(pluginFolder + "/.mcpb-cache", "bundles/echo.mcpb"), toJsonBytes(forged));

    const QString own = mcpbCacheDir(pluginFolder) + "/" + sha.left(16);
    // The slash at the end limits the match to paths inside the plugin folder; a sibling whose
    // name merely begins the same way would not match.
    EXPECT_FALSE(own.startsWith(pluginFolder + "/"));
    const auto files = [](const QString& folder) {
        QStringList out;
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << QDir(folder).relativeFilePath(it.next());
        // QDirIterator promises no order, so the names are sorted to compare equal to the expected
        // list, which is itself in sorted order.
        out.sort();
        return out;
    };
    const QStringList bundled{"manifest.json", "server.js"};
    // The first pass starts with only the planted folder and metadata. The second adds a stray
    // file to the genuine extraction and renews the archive's time, so that it is read again and
    // the stray file must vanish.
    for (const bool planted : {false, true}) {
        SCOPED_TRACE(planted ? "a file left in the extraction" : "first load");
        if (planted) {
            writeSkillFile(own + "/json.js", "// not in the bundle\n");
            QFile touched(archive);
            ASSERT_TRUE(touched.open(QIODevice::ReadWrite));
            touched.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime);
        }
        const McpbServers loaded = load("bundles/echo.mcpb");
        ASSERT_TRUE(loaded.errors.isEmpty()) << pluginErrorMessage(loaded.errors[0]).toStdString();
        ASSERT_TRUE(loaded.servers.find("echo"));
        EXPECT_EQ(loaded.servers.find("echo")->command, "node");
        EXPECT_EQ(loaded.servers.find("echo")->args, QStringList{own + "/server.js"});
        EXPECT_EQ(files(own), bundled);
    }
    // Both passes read the same bytes, so they share one folder.
    EXPECT_EQ(extractions(), QStringList{sha.left(16)});
}

TEST_F(McpbHandlerTest, FailuresBecomeOneErrorOfTheirKind)
{
    // A required option without a value: no server and no error.
    pack("needs", "needs.mcpb", echoServerScript(),
         R"(, "user_config": {"token": {"type": "string", "title": "Token", "description": "API token", "required": true}})");
    McpbServers needs = load("needs.mcpb");
    EXPECT_TRUE(needs.servers.isEmpty());
    EXPECT_TRUE(needs.errors.isEmpty());
    // Once the value is stored, the server comes, with the value in place.
    PluginOptionSnapshots::setSecrets({{"tools@mkt/needs", {{"token", "t0k"}}}});
    // The archive was neither repacked nor touched since the load that gave no server, so the
    // outcome has to follow the options stored now and not the earlier answer.
    EXPECT_TRUE(load("needs.mcpb").servers.find("needs"));

    // These archives are written directly, as each is malformed in one way: a manifest only in a
    // subfolder, an entry that climbs out of the target folder, and a manifest without a command
    // to run.
    writeZipArchive(pluginFolder + "/nested.mcpb", {{"sub/manifest.json", "{}"}, {"x.txt", "x"}});
    writeZipArchive(pluginFolder + "/escape.mcpb", {{"manifest.json", "{}"}, {"../../evil.js", "x"}});
    writeZipArchive(pluginFolder + "/plain.mcpb", {{"manifest.json", R"({"manifest_version": "1", "name": "p", "version": "1",
        "description": "", "author": {"name": "a"}, "server": {"type": "node"}})"}});
    struct Case {
        QString source;
        PluginError::Kind kind;
        QString text;
    };
    const QList<Case> cases = {
        {"missing.mcpb", PluginError::Kind::mcpbExtractFailed, "MCPB file not found"},
        {"nested.mcpb", PluginError::Kind::mcpbInvalidManifest, "No manifest.json found in MCPB file"},
        {"escape.mcpb", PluginError::Kind::mcpbExtractFailed, "Unsafe file path detected: \"../../evil.js\""},
        {"plain.mcpb", PluginError::Kind::mcpbInvalidManifest, "MCPB manifest for \"p\" does not define a server configuration"},
    };
    for (const Case& k : cases) {
        const McpbServers r = load(k.source);
        // ASSERT stops here when the count is wrong, which keeps the reads of errors[0] below
        // within the list.
        ASSERT_EQ(r.errors.size(), 1) << k.source.toStdString();
        EXPECT_EQ(r.errors[0].kind, k.kind) << k.source.toStdString();
        EXPECT_EQ(r.errors[0].plugin, "tools");
        EXPECT_TRUE(pluginErrorMessage(r.errors[0]).contains(k.text)) << pluginErrorMessage(r.errors[0]).toStdString();
    }
}

TEST_F(McpbHandlerTest, ADownloadedBundleRunsOnlyWhenItMatchesItsPinnedHash)
{
    const QByteArray bytes = fileBytes(pack("remote", "staging/remote.mcpb"));
    const QString sha = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    LoopbackHttpServer http;
    http.route("GET", "/remote.mcpb", HttpReply{200, {{"Content-Type", "application/zip"}}, {BodyPiece(bytes)}});
    const QString url = http.url("/remote.mcpb").toString();

    // The pin is given in upper case while digests are computed in lower case, so a match shows
    // that case does not matter.
    const McpbServers pinned = load(url + "#sha256=" + sha.toUpper());
    ASSERT_TRUE(pinned.errors.isEmpty()) << pluginErrorMessage(pinned.errors[0]).toStdString();
    ASSERT_TRUE(pinned.servers.find("remote"));
    EXPECT_TRUE(QFileInfo(mcpbCacheDir(pluginFolder) + "/" + sha.left(16) + "/server.js").isFile());
    // Downloaded once: the extraction serves later loads.
    EXPECT_TRUE(load(url + "#sha256=" + sha.toUpper()).servers.find("remote"));
    // Two loads, one request.
    EXPECT_EQ(http.requests().size(), 1);

    // Has the 64 digits a pin needs, so the refusal comes from comparing the downloaded bytes and
    // not from a missing pin.
    const QString other = QString(64, u'0');
    struct Case {
        QString source;
        QString text;
    };
    const QList<Case> refused = {
        {url, "pins no SHA-256"},
        {url + "#sha256=" + other, "not the expected " + other},
        {http.url("/gone.mcpb").toString() + "#sha256=" + sha,
         "Failed to download MCPB file from " + http.url("/gone.mcpb").toString() + "#sha256=" + sha + ": HTTP 404"},
        // Plain HTTP to another machine, asked for or reached by a redirect, is refused unsent.
        {"http://192.0.2.1/remote.mcpb#sha256=" + sha, "only over HTTPS; this address was refused: http://192.0.2.1/remote.mcpb"},
        {http.url("/downgrade.mcpb").toString() + "#sha256=" + sha, "only over HTTPS; this address was refused: http://192.0.2.1/remote.mcpb"},
    };
    // The first request goes to the loopback server over plain HTTP, which is accepted; only the
    // redirect's target is refused. The route is in place before the loop below asks for it.
    http.route("GET", "/downgrade.mcpb", HttpReply{302, {{"Location", "http://192.0.2.1/remote.mcpb"}}, {"see there"}});
    // Counted after the good download, so that any folder left by a refused source shows up as a
    // difference.
    const int before = extractions().size();
    for (const Case& k : refused) {
        const McpbServers r = load(k.source);
        EXPECT_TRUE(r.servers.isEmpty()) << k.source.toStdString();
        ASSERT_EQ(r.errors.size(), 1) << k.source.toStdString();
        EXPECT_EQ(r.errors[0].kind, PluginError::Kind::mcpbDownloadFailed) << k.source.toStdString();
        const QString message = pluginErrorMessage(r.errors[0]);
        // The source is quoted with its fragment, exactly as it was passed in.
        EXPECT_TRUE(message.startsWith("Failed to download MCPB from " + k.source + ": ")) << message.toStdString();
        EXPECT_TRUE(message.contains(k.text)) << message.toStdString();
    }
    EXPECT_EQ(extractions().size(), before) << "nothing unpinned or mismatched was unpacked";
    // The four are the pinned download, the mismatch, the 404 and the redirect's first hop. The
    // source without a pin and the direct plain HTTP address add none.
    EXPECT_EQ(http.requests().size(), 4) << "a source without a pin is never fetched";
}

// The last two URLs differ in where the ending stands: "x.mcpb#sha256=ab" counts because the path
// ends in it, "x.json#a.mcpb" does not because only the fragment does. A bare ".dxt" is not enough
// either.
TEST(McpbSourceTest, BundleSourcesAreKnownByTheirEnding)
{
    const struct {
        const char* source;
        bool bundle;
    } cases[] = {{"a.mcpb", true}, {"dir/A.MCPB", true}, {"a.mcpb.dxt", true}, {"a.dxt", false}, {"servers.json", false},
                 {"https://h/x.mcpb#sha256=ab", true}, {"https://h/x.json#a.mcpb", false}};
    for (const auto& k : cases)
        EXPECT_EQ(isMcpbSource(k.source), k.bundle) << k.source;
    const QString hex = QString(64, u'a');
    EXPECT_EQ(mcpbExpectedSha256("https://h/x.mcpb#sha256=" + hex.toUpper()), hex);
    // The pin is found among other fragment parameters separated by "&", not only at the start.
    EXPECT_EQ(mcpbExpectedSha256("https://h/x.mcpb#v=1&sha256=" + hex), hex);
    // Three digits are not a SHA-256, so a shortened pin counts as none instead of being compared
    // as a prefix.
    EXPECT_FALSE(mcpbExpectedSha256("https://h/x.mcpb#sha256=abc"));
    // Pins belong to URLs; the same fragment on a local name yields none.
    EXPECT_FALSE(mcpbExpectedSha256("local#sha256=" + hex));
}

} // namespace
