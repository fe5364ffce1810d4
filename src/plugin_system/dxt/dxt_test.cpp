/*
 * Exercises the archive limits and path rule, extraction to a temporary folder, the manifest
 * checks and the building of the server entry. Refusals go through failureOf, which turns an
 * exception into text, so a case can compare messages and an empty text means success. The archive
 * tests write real zip files and look at the disk afterwards, while the manifest and config tests
 * work from JSON literals. The last test changes process environment variables and puts them back
 * before it compares.
 */
#include "plugin_system/dxt/dxt_manifest.h"
#include "plugin_system/dxt/dxt_mcp_config.h"
#include "plugin_system/dxt/dxt_zip.h"

#include "tests/support/mcpb_bundle.h"
#include "utils/failures.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// A FormatError gives its bare message; another std::exception gets the prefix "other: ", which
// lets a test tell a refused bundle from an unreadable file.
QString failureOf(const std::function<void()>& run)
{
    try {
        run();
    } catch (const FormatError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QStringLiteral("other: ") + QString::fromUtf8(e.what());
    }
    return {};
}

const QByteArray kManifest = R"({"manifest_version": "0.3", "name": "echo", "version": "1.0.0", "description": "",
    "author": {"name": "A"}, "server": {"type": "node", "mcp_config": {"command": "node", "args": ["${__dirname}${/}server.js"]}}})";

TEST(DxtZipTest, EntriesAreCheckedAgainstTheLimitsAndThePathRule)
{
    const qint64 mb = 1024 * 1024;
    // Each case starts from counts as earlier entries would have left them, so a limit is reached
    // without building a huge archive. An empty message means the entry must pass.
    const struct {
        const char* name;
        qint64 size;
        qint64 entriesBefore;
        qint64 totalBefore;
        qint64 archiveLength;
        QString message;
    } cases[] = {
        {"a.txt", 0, 99999, 0, 100, {}},
        {"a.txt", 0, 100000, 0, 100, "Archive contains too many files: 100001 (max: 100000)"},
        {"big", 512 * mb, 0, 0, 1024 * mb, {}},
        {"big", 512 * mb + 1, 0, 0, 1024 * mb, "File \"big\" is too large: 512MB (max: 512MB)"},
        {"more", 10 * mb, 0, 1020 * mb, 1024 * mb, "Archive total size is too large: 1030MB (max: 1024MB)"},
        {"x", 50 * mb, 0, 0, mb, {}},
        {"x", 50 * mb + 1, 0, 0, mb, "Suspicious compression ratio detected: 50.0:1 (max: 50:1). This may be a zip bomb."},
        {"y", 10 * mb, 0, 51 * mb, mb, "Suspicious compression ratio detected: 61.0:1 (max: 50:1). This may be a zip bomb."},
        {"a..b", 1, 0, 0, 100, {}},
        {"dir/file.txt", 1, 0, 0, 100, {}},
    };
    // The limits are inclusive: entry 100000 passes and 100001 fails, and 50 MB from a 1 MB
    // archive is exactly 50:1 and passes. One byte more fails though the message still rounds to
    // 50.0. Case "y" shows that the ratio uses the running total: 51 + 10 = 61 MB against 1 MB.
    // "a..b" passes because only a whole ".." segment counts.
    for (const auto& k : cases) {
        DxtZipValidationState state{k.entriesBefore, k.totalBefore, k.archiveLength};
        EXPECT_EQ(failureOf([&] { validateDxtZipFile(k.name, k.size, state); }), k.message) << k.name << " " << k.size;
    }
    // Size 0 keeps the size and ratio limits out of play, so only the path rule can refuse these
    // names. Both kinds of separator and the drive forms must fail whatever platform the test runs
    // on.
    for (const char* unsafe : {"../evil.txt", "a\\..\\b", "a/../../b", "/etc/x", "\\x", "\\\\server\\share\\x", "C:\\x", "C:/x", "C:x", "z:evil"}) {
        DxtZipValidationState state{0, 0, 100};
        EXPECT_FALSE(isDxtPathSafe(unsafe)) << unsafe;
        EXPECT_EQ(failureOf([&] { validateDxtZipFile(unsafe, 0, state); }),
                  QStringLiteral("Unsafe file path detected: \"%1\". Path traversal or absolute paths are not allowed.").arg(unsafe));
    }
    EXPECT_EQ(dxtMb(1536 * 1024), 2); // halves away from zero
}

TEST(DxtZipTest, ExtractionStreamsTheFilesAndRefusesArchivesThatEscapeOrBlowUp)
{
    QTemporaryDir dir;
    const QString base = dir.path();
    const QString good = base + "/good.mcpb";
    // The list mixes a folder entry, a nested file whose parent "lib/deep" has no entry of its
    // own, and a name with a backslash.
    writeZipArchive(good, {{"manifest.json", kManifest}, {"lib/", {}, true}, {"lib/deep/util.js", "module.exports = 1;\n"}, {"win\\style.txt", "w"}});
    const DxtArchiveListing listing = scanDxtArchive(good);
    ASSERT_EQ(listing.entries.size(), 4);
    EXPECT_TRUE(listing.entries[1].isFolder);
    // The text "module.exports = 1;" has 19 characters and the newline makes 20.
    EXPECT_EQ(listing.entries[2].size, 20);
    ASSERT_TRUE(listing.manifest);
    EXPECT_EQ(*listing.manifest, kManifest);
    extractDxtArchive(good, base + "/out");
    QFile util(base + "/out/lib/deep/util.js");
    ASSERT_TRUE(util.open(QIODevice::ReadOnly));
    EXPECT_EQ(util.readAll(), "module.exports = 1;\n");
    EXPECT_TRUE(QFileInfo::exists(base + "/out/win/style.txt")) << "a backslash separates folders";

    // Escaping names: the scan refuses before anything is written, and so does extraction.
    for (const char* name : {"../evil.txt", "/tmp/evil.txt", "C:x", "C:\\evil.txt", "sub/../../evil.txt"}) {
        const QString path = base + "/escape.mcpb";
        QFile::remove(path);
        writeZipArchive(path, {{"manifest.json", kManifest}, {name, "evil"}});
        EXPECT_TRUE(failureOf([&] { scanDxtArchive(path); }).startsWith("Unsafe file path detected")) << name;
        EXPECT_TRUE(failureOf([&] { extractDxtArchive(path, base + "/escape-out"); }).startsWith("Unsafe file path detected")) << name;
        // From "escape-out", both "../evil.txt" and "sub/../../evil.txt" would land exactly here,
        // next to the archive.
        EXPECT_FALSE(QFileInfo::exists(base + "/evil.txt")) << name;
    }

    // A folder of the target that is a link leading out is not written through.
    QDir().mkpath(base + "/outside");
    QDir().mkpath(base + "/linked");
    ASSERT_TRUE(QFile::link(base + "/outside", base + "/linked/lib"));
    writeZipArchive(base + "/linked.mcpb", {{"lib/x.js", "x"}});
    // The name "lib/x.js" is harmless by itself; it is the link already on disk that must cause
    // the refusal, so this covers makeFolderNoFollow and not isDxtPathSafe.
    EXPECT_TRUE(failureOf([&] { extractDxtArchive(base + "/linked.mcpb", base + "/linked"); }).startsWith("Unsafe file path detected"));
    EXPECT_FALSE(QFileInfo::exists(base + "/outside/x.js"));

    // 60 MB of zeros pack into far less than a fiftieth of that.
    const QString bomb = base + "/bomb.mcpb";
    // 60 MB stays below both the 512 MB entry limit and the 1024 MB total, so the ratio is the
    // only limit that can refuse this archive.
    writeZipArchive(bomb, {{"manifest.json", kManifest}, {"zeros.bin", QByteArray(60 * 1024 * 1024, '\0')}});
    const QString refused = failureOf([&] { scanDxtArchive(bomb); });
    // The exact ratio depends on how well the zeros were packed, so only the text around the
    // number is compared.
    EXPECT_TRUE(refused.startsWith("Suspicious compression ratio detected: ")) << refused.toStdString();
    EXPECT_TRUE(refused.endsWith(":1 (max: 50:1). This may be a zip bomb.")) << refused.toStdString();
    EXPECT_TRUE(failureOf([&] { extractDxtArchive(bomb, base + "/bomb-out"); }).startsWith("Suspicious compression ratio detected: "));
    EXPECT_FALSE(QFileInfo::exists(base + "/bomb-out/zeros.bin")) << "the entry that broke the limit is not left behind";

    QFile junk(base + "/junk.mcpb");
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("this is no zip at all");
    junk.close();
    // The prefix "other: " shows that an unreadable zip raises Error and not FormatError.
    EXPECT_TRUE(failureOf([&] { scanDxtArchive(base + "/junk.mcpb"); }).startsWith("other: zip: "));
}

TEST(DxtManifestTest, ManifestsAreCheckedInOrder)
{
    // Each text meets the rules before the one it breaks, so the table fixes the order of the
    // checks. The top-level fields come first: an empty author object is accepted until server is
    // found missing, and only then is author.name asked for. An empty name counts as missing, but
    // an empty description does not.
    const struct {
        QByteArray text;
        QString message;
    } cases[] = {
        {"{", "Invalid JSON in manifest.json: "},
        {"[1]", "Invalid manifest: not a JSON object"},
        {R"({"name": "x"})", "Invalid manifest: manifest_version is required"},
        {R"({"manifest_version": "1", "name": ""})", "Invalid manifest: name is required"},
        {R"({"manifest_version": "1", "name": "n"})", "Invalid manifest: version is required"},
        {R"({"manifest_version": "1", "name": "n", "version": "1"})", "Invalid manifest: description is required"},
        {R"({"manifest_version": "1", "name": "n", "version": "1", "description": ""})", "Invalid manifest: author is required"},
        {R"({"manifest_version": "1", "name": "n", "version": "1", "description": "", "author": {}})", "Invalid manifest: server is required"},
        {R"({"manifest_version": "1", "name": "n", "version": "1", "description": "", "author": {}, "server": {}})",
         "Invalid manifest: author.name is required"},
        {R"({"manifest_version": "1", "name": "n", "version": "1", "description": "", "author": {"name": "a"}, "server": {}})",
         "Invalid manifest: server.type is required"},
        {R"({"manifest_version": "1", "name": "n", "version": "1", "description": "", "author": {"name": "a"}, "server": {"type": "node"},
            "user_config": {"1x": {}}})",
         "Option key \"1x\" must be a valid identifier (letters, digits, underscore; no leading digit)"},
        {"\xff\xfe{}", "Invalid UTF-8 in manifest.json"},
    };
    // Only the start is compared, since the JSON message goes on with the parser's own words.
    for (const auto& k : cases)
        EXPECT_TRUE(failureOf([&] { parseAndValidateManifestFromBytes(k.text); }).startsWith(k.message)) << k.text.toStdString();
    // Deep nesting is refused as JSON, not followed.
    const QByteArray deep = QByteArray(50000, '[') + QByteArray(50000, ']');
    EXPECT_TRUE(failureOf([&] { parseAndValidateManifestFromBytes(deep); }).startsWith("Invalid JSON in manifest.json: "));

    const McpbManifest m = parseAndValidateManifestFromBytes(kManifest);
    EXPECT_EQ(m.name, "echo");
    ASSERT_TRUE(m.server.mcpConfig);
    EXPECT_EQ(m.server.mcpConfig->command, "node");
    // A text "mcp_config" reads as none, and the server entry then cannot be made.
    const McpbManifest text = parseAndValidateManifestFromText(
        R"({"manifest_version": "1", "name": "n", "version": "1", "description": "", "author": {"name": "a"}, "server": {"type": "node", "mcp_config": "x"}})");
    EXPECT_FALSE(text.server.mcpConfig);
    // Without any mcp_config the message ends after the name; the ": no command" ending belongs to
    // a config that is there but has no command, as tested further down.
    EXPECT_EQ(failureOf([&] { getMcpConfigForManifest("/b", text, {}, Json::object()); }),
              "Failed to generate MCP server configuration from manifest \"n\"");
}

TEST(DxtMcpConfigTest, TheWindowsOverrideAndThePlaceholdersMakeTheServerEntry)
{
    // The same list option appears once as a whole argument and once inside a longer one, next to
    // an option nobody set and a number. The darwin override is there to show that it is ignored.
    const McpbManifest m = parseAndValidateManifestFromText(R"({"manifest_version": "1", "name": "files", "version": "1", "description": "",
        "author": {"name": "a"}, "server": {"type": "node", "mcp_config": {"command": "node",
        "args": ["${__dirname}${/}server.js", "${user_config.paths}", "--dirs=${user_config.paths}", "${DOCUMENTS}", "${user_config.none}", 7],
        "env": {"HOME_DIR": "${HOME}", "MODE": "base"},
        "platform_overrides": {"win32": {"command": "node.exe", "env": {"MODE": "win"}}, "darwin": {"command": "mac"}}}}})");
    const DxtSystemDirectories dirs{{"HOME", "C:\\Users\\a"}, {"DESKTOP", ""}, {"DOCUMENTS", "C:\\Users\\a\\Documents"}, {"DOWNLOADS", ""}};
    const McpServerConfig c = getMcpConfigForManifest("/cache/abc", m, dirs, Json{{"paths", {"a", "b"}}});
    EXPECT_EQ(c.command, "node.exe");
    // Six manifest arguments become seven: "${user_config.paths}" alone splits into a and b, while
    // behind "--dirs=" it is joined with a comma. The unset option keeps its placeholder, and the
    // number 7 arrives as text.
    EXPECT_EQ(c.args, (QStringList{"/cache/abc/server.js", "a", "b", "--dirs=a,b", "C:\\Users\\a\\Documents", "${user_config.none}", "7"}));
    // MODE takes the win32 value in its old place, and HOME_DIR survives because the override's
    // env is merged and does not replace the base env.
    EXPECT_EQ(c.env, (McpStringMap{{"HOME_DIR", "C:\\Users\\a"}, {"MODE", "win"}}));
    EXPECT_EQ(c.scope, ConfigScope::dynamic);
    EXPECT_FALSE(c.url);
    EXPECT_FALSE(c.timeoutMs);

    const McpbManifest bare = parseAndValidateManifestFromText(R"({"manifest_version": "1", "name": "bare", "version": "1", "description": "",
        "author": {"name": "a"}, "server": {"type": "node", "mcp_config": {"args": ["x"]}}})");
    EXPECT_EQ(failureOf([&] { getMcpConfigForManifest("/b", bare, dirs, Json::object()); }),
              "Failed to generate MCP server configuration from manifest \"bare\": no command");

    // The environment is shared by the whole process, so both values are saved here. A null array
    // means the variable was not set, which differs from set but empty and decides below between
    // unsetting and writing back.
    const QByteArray home = qgetenv("HOME");
    const QByteArray profile = qgetenv("USERPROFILE");
    qunsetenv("HOME");
    qputenv("USERPROFILE", "C:\\Users\\b");
    // With HOME gone, the lookup has to fall back to USERPROFILE.
    const DxtSystemDirectories system = getSystemDirectories();
    // Restored before the comparison, so a failing check cannot leave the changed values to later
    // tests.
    home.isNull() ? qunsetenv("HOME") : qputenv("HOME", home);
    profile.isNull() ? qunsetenv("USERPROFILE") : qputenv("USERPROFILE", profile);
    EXPECT_EQ(system, (DxtSystemDirectories{{"HOME", "C:\\Users\\b"},
                                             {"DESKTOP", "C:\\Users\\b\\Desktop"},
                                             {"DOCUMENTS", "C:\\Users\\b\\Documents"},
                                             {"DOWNLOADS", "C:\\Users\\b\\Downloads"}}));
}

} // namespace
