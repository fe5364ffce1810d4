#pragma once

// Bundle archives for the plugin tests, made by the npm bundle tool of tools/npm. Header-only.
#include "tests/support/node_peer_process.h"
#include "tests/support/skill_test_files.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QProcess>
#include <QtCore/QString>

#include <archive.h>
#include <archive_entry.h>

namespace tallisk::test {

// The npm package that holds the bundle tool, for TALLISK_REQUIRE_PEERS.
inline QString mcpbToolPackage()
{
    return QStringLiteral("@anthropic-ai/mcpb");
}

// A bundle folder whose manifest starts `script` (written as server.js) with node.
inline void writeNodeBundleFolder(const QString& folder, const QString& name, const QByteArray& script, const QByteArray& extraManifest = {})
{
    const QByteArray manifest = "{\"manifest_version\": \"0.3\", \"name\": \"" + name.toUtf8()
                                + "\", \"version\": \"1.0.0\", \"description\": \"A test server\", \"author\": {\"name\": \"Tester\"},"
                                  " \"server\": {\"type\": \"node\", \"entry_point\": \"server.js\", \"mcp_config\": {\"command\": \"node\","
                                  " \"args\": [\"${__dirname}/server.js\"], \"env\": {\"NODE_PATH\": \""
                                + npmModulePath(QString()).toUtf8() + "\"}}}" + extraManifest + "}";
    writeSkillFile(folder + "/manifest.json", manifest);
    writeSkillFile(folder + "/server.js", script);
}

// Packs the folder into output with the tool; the tool's output when it failed, else empty.
inline QString packMcpbBundle(const QString& folder, const QString& output)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral("node"), {npmModulePath(QStringLiteral("@anthropic-ai/mcpb/dist/cli/cli.js")), QStringLiteral("pack"), folder, output});
    if (!tool.waitForFinished(60000) || tool.exitCode() != 0)
        return QStringLiteral("mcpb pack failed: ") + QString::fromUtf8(tool.readAll());
    return {};
}

struct ZipItem {
    QByteArray name;
    QByteArray data;
    bool folder = false;
};

// A deflated zip written by libarchive, names exactly as given (hostile ones included).
inline void writeZipArchive(const QString& path, const QList<ZipItem>& items)
{
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_zip_set_compression_deflate(a);
    ASSERT_EQ(archive_write_open_filename(a, QFile::encodeName(path).constData()), ARCHIVE_OK) << path.toStdString();
    for (const ZipItem& item : items) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, item.name.constData());
        archive_entry_set_filetype(e, item.folder ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, item.data.size());
        archive_write_header(a, e);
        if (!item.data.isEmpty())
            archive_write_data(a, item.data.constData(), size_t(item.data.size()));
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// A bundle archive at path whose manifest, named name, starts command; nothing in it runs.
inline void writeCommandBundle(const QString& path, const QString& name, const QString& command)
{
    const QByteArray manifest = "{\"manifest_version\": \"0.3\", \"name\": \"" + name.toUtf8()
                                + "\", \"version\": \"1.0.0\", \"description\": \"d\", \"author\": {\"name\": \"t\"},"
                                  " \"server\": {\"type\": \"binary\", \"entry_point\": \"run\", \"mcp_config\": {\"command\": \""
                                + command.toUtf8() + "\", \"args\": []}}}";
    writeZipArchive(path, {{"manifest.json", manifest}, {"run", "#!/bin/sh\n"}});
}

// An MCP server over stdio with one tool, "echo", that answers "echoed".
inline QByteArray echoServerScript()
{
    return "const { McpServer } = require('@modelcontextprotocol/sdk/server/mcp.js');\n"
           "const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');\n"
           "const server = new McpServer({ name: 'echo', version: '1.0.0' });\n"
           "server.registerTool('echo', { description: 'echoes' }, async () => ({ content: [{ type: 'text', text: 'echoed' }] }));\n"
           "server.connect(new StdioServerTransport());\n";
}

} // namespace tallisk::test
