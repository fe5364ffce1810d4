/*
 * Ties a test to a node process through one temporary folder. The constructor stores the script
 * there, args() names that file and the log beside it, and received() parses the log afresh on
 * each call, so a test can poll it. The object starts no process itself, and it must outlive the
 * one started from config(), because the folder is deleted with it.
 */
#pragma once

#include "services/lsp/lsp_server_config.h"
#include "test_paths.h"
#include "utils/json.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>

#include <utility>

namespace tallisk::test {

// A scripted language server in node; the messages it received are read back from its log.
class ScriptedServer {
public:
    explicit ScriptedServer(const Json& script)
    {
        QFile f(dir.filePath("script.json"));
        f.open(QIODevice::WriteOnly);
        f.write(toJsonBytes(script));
    }
    // Empty when node is not on PATH.
    QString command() const { return QStandardPaths::findExecutable("node"); }
    QStringList args() const
    {
        return {QDir(tallisk::test::sourceDir()).filePath("tests/support/lsp_peers/scripted_lsp_server.cjs"),
                dir.filePath("script.json"), dir.filePath("log.jsonl")};
    }
    // Gives an empty list while the log does not exist yet; the empty piece after the last line
    // end is skipped.
    QList<Json> received() const
    {
        QFile f(dir.filePath("log.jsonl"));
        QList<Json> out;
        if (f.open(QIODevice::ReadOnly))
            for (const QByteArray& line : f.readAll().split('\n'))
                if (!line.isEmpty())
                    out << parseJson(line);
        return out;
    }
    QList<Json> receivedMethod(const QString& method) const
    {
        QList<Json> out;
        for (const Json& m : received())
            if (jsonString(m, "method") == method)
                out << m;
        return out;
    }
    LspServerConfig config(const QList<std::pair<QString, QString>>& extensions = {{".ts", "typescript"}}) const
    {
        LspServerConfig c;
        c.command = command();
        c.args = args();
        c.extensionToLanguage = extensions;
        return c;
    }
    QTemporaryDir dir;
};

} // namespace tallisk::test
