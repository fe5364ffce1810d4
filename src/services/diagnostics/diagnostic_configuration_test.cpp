#include "services/diagnostics/diagnostic_configuration.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

DiagnosticConfigurationSource configFileSource(const QString& id, const QString& path, const char* category = "mcp")
{
    DiagnosticConfigurationSource s;
    s.id = id;
    s.category = QString::fromLatin1(category);
    s.scope = QStringLiteral("user");
    s.path = path;
    return s;
}

void writeConfigFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

} // namespace

TEST(DiagnosticConfigurationSnapshot, FilesBecomeStatusesNeverRawText)
{
    QTemporaryDir tmp;
    const QDir root(tmp.path());
    const QString good = root.filePath(QStringLiteral("a/mcp.json"));
    const QString missing = root.filePath(QStringLiteral("b/mcp.json"));
    const QString big = root.filePath(QStringLiteral("c/mcp.json"));
    const QString array = root.filePath(QStringLiteral("d/mcp.json"));
    const QString broken = root.filePath(QStringLiteral("e/mcp.json"));
    const QString notes = root.filePath(QStringLiteral("a/notes.json"));
    const QString link = root.filePath(QStringLiteral("f/mcp.json"));
    const QString outside = root.filePath(QStringLiteral("g/mcp.json"));
    writeConfigFile(good, R"({"mcpServers":{"s":{"env":{"API_TOKEN":"secret-in-file-1"}}}})");
    writeConfigFile(big, QByteArray(300000, ' ') + "{}");
    writeConfigFile(array, "[1,2]");
    writeConfigFile(broken, "{\n  \"a\": 1,\n  \"b\": secret-looking-text\n}");
    writeConfigFile(notes, R"({"x":1})");
    writeConfigFile(outside, R"({"x":1})");
    QDir().mkpath(QFileInfo(link).path());
    QFile::link(good, link);

    std::vector<DiagnosticConfigurationSource> sources{
        configFileSource(QStringLiteral("mcp_user"), good),     configFileSource(QStringLiteral("mcp_missing"), missing),
        configFileSource(QStringLiteral("mcp_big"), big),       configFileSource(QStringLiteral("mcp_array"), array),
        configFileSource(QStringLiteral("mcp_broken"), broken), configFileSource(QStringLiteral("notes"), notes),
        configFileSource(QStringLiteral("mcp_link"), link),     configFileSource(QStringLiteral("mcp_outside"), outside)};
    DiagnosticConfigurationSource memory;
    memory.id = QStringLiteral("mcp_runtime");
    memory.category = QStringLiteral("mcp");
    memory.scope = QStringLiteral("runtime");
    memory.content = Json{{"log", "connected with secret-in-file-1"}};
    sources.push_back(memory);
    QStringList roots;
    for (const char* d : {"a", "b", "c", "d", "e", "f"})
        roots << root.filePath(QString::fromLatin1(d));

    const DiagnosticConfiguration config{DiagnosticRedaction(QStringLiteral("k"))};
    const DiagnosticConfigurationSnapshot snap = config.collect(roots, Json{{"selection", {{"user_id", "u"}}}}, sources);
    const Json& list = snap.document["sources"];
    ASSERT_EQ(list.size(), sources.size());
    EXPECT_EQ(list[0]["parse_status"], "json_valid");
    EXPECT_EQ(list[0]["content"]["mcpServers"]["s"]["env"]["API_TOKEN"], "[REDACTED]");
    EXPECT_EQ(list[0]["scrubbed_sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(list[1]["status"], "missing");
    EXPECT_EQ(list[2]["reason"], "byte_limit");
    EXPECT_EQ(list[2]["bytes"], 300002);
    EXPECT_EQ(list[3]["parse_error"]["message"], "Configuration root must be an object");
    EXPECT_TRUE(list[3]["parse_error"]["line"].is_null());
    EXPECT_EQ(list[4]["parse_error"]["line"], 3);
    EXPECT_GE(list[4]["parse_error"]["column"].get<int>(), 1);
    EXPECT_EQ(list[5]["reason"], "unregistered_configuration_path");
    EXPECT_EQ(list[6]["reason"], "symlink_or_non_regular_file");
    EXPECT_EQ(list[7]["reason"], "unregistered_configuration_path");
    // A secret found in an earlier source is gone from later ones too.
    EXPECT_EQ(list[8]["content"]["log"], "connected with [REDACTED]");
    const QByteArray bytes = snap.files().value(QStringLiteral("configuration/snapshot.json"));
    EXPECT_FALSE(bytes.contains("secret-in-file-1"));
    EXPECT_FALSE(bytes.contains("secret-looking-text"));
    EXPECT_EQ(snap.manifest()["status"], "partial");
    EXPECT_EQ(snap.manifest()["source_count"], qint64(sources.size()));
    EXPECT_TRUE(snap.omissions.contains(QStringLiteral("mcp_missing:missing")));
}

TEST(DiagnosticConfigurationSnapshot, SourceCountLimit)
{
    std::vector<DiagnosticConfigurationSource> sources;
    for (int i = 0; i < 70; ++i) {
        DiagnosticConfigurationSource s;
        s.id = QStringLiteral("s%1").arg(i);
        s.category = QStringLiteral("settings");
        s.scope = QStringLiteral("user");
        s.content = Json{{"i", i}};
        sources.push_back(s);
    }
    const DiagnosticConfiguration config{DiagnosticRedaction(QStringLiteral("k"))};
    const DiagnosticConfigurationSnapshot snap = config.collect({}, Json::object(), sources);
    EXPECT_EQ(snap.document["sources"].size(), 64u);
    EXPECT_EQ(snap.omissions.last(), QStringLiteral("sources:file_count_limit"));
    const DiagnosticConfigurationSnapshot empty = config.collect({}, Json::object(), {});
    EXPECT_TRUE(empty.document["sources"].empty());
    EXPECT_EQ(empty.manifest()["complete"], true);
}
