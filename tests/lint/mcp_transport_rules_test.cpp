#include "test_paths.h"
#include "tests/lint/source_lines.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

// What reads, builds or tests every MCP transport walks kMcpTransports, so that a transport
// added there reaches the configuration's reader and the hostile-peer and live-peer tests
// unasked. A list of transports written out by hand (two enumerators in one list) is a path
// around it; tests count too.
TEST(McpTransportRules, EveryTransportIsWalkedFromTheOneList)
{
    const QString base = tallisk::test::sourceDir() + QStringLiteral("/");
    const QString home = QStringLiteral("src/services/mcp/mcp_client.h");
    const QRegularExpression handList(QStringLiteral(R"(McpTransport::\w+\s*,\s*McpTransport::)"));
    QStringList offenders;
    for (const QString& top : {QStringLiteral("src"), QStringLiteral("tests")}) {
        QDirIterator it(base + top, {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString relative = path.mid(base.size());
            if (relative == home || relative.startsWith(QLatin1String("tests/lint/")))
                continue;
            QFile f(path);
            if (f.open(QIODevice::ReadOnly) && handList.match(QString::fromUtf8(f.readAll())).hasMatch())
                offenders << relative;
        }
    }
    EXPECT_TRUE(offenders.isEmpty()) << "lists MCP transports by hand instead of walking kMcpTransports:\n"
                                     << offenders.join(u'\n').toStdString();
}

// Whatever a transport reads is held against the session's unread budget before it is parsed:
// through deliverParsed (which takes it into the budget) or holdUnread. A transport file that
// parses a message text itself without holding it lets a fast server pile up parses.
TEST(McpTransportRules, EveryParsedMessageIsHeldAgainstTheSessionsBudget)
{
    const QString folder = QStringLiteral("services/mcp/transport/");
    const QRegularExpression parse(QStringLiteral(R"(\b(parseMcpMessageText|parseMcpJson|tryParseJson)\s*\()"));
    QStringList offenders;
    int parsers = 0;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if (!rel.startsWith(folder) || !rel.endsWith(QLatin1String(".cpp")) || rel == folder + QLatin1String("mcp_transport_connection.cpp"))
            return;
        if (!parse.match(text).hasMatch())
            return;
        ++parsers;
        if (!text.contains(QLatin1String("holdUnread(")) && !text.contains(QLatin1String("deliverParsed")))
            offenders << rel;
    });
    EXPECT_GT(parsers, 0) << "the rule no longer finds the transports' parses";
    EXPECT_TRUE(offenders.isEmpty()) << "parses what it read without holding it against the unread budget:\n"
                                     << offenders.join(u'\n').toStdString();
}

// A message's values are counted before it is parsed, so that a text of tiny items is refused
// rather than grown many times over: a transport parses what it read through parseMcpJson (or
// parseMcpMessageText) alone, never with the plain JSON parse.
TEST(McpTransportRules, EveryMessageParseCountsItsValuesFirst)
{
    const QString folder = QStringLiteral("services/mcp/transport/");
    const QString home = folder + QStringLiteral("mcp_transport_connection.cpp");
    const QRegularExpression plain(QStringLiteral(R"(\b(tryParseJson|parseJson|Json::parse|ordered_json::parse|json::parse|QJsonDocument::fromJson)\s*\()"));
    QStringList offenders;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if (!rel.startsWith(folder) || rel.endsWith(QLatin1String("_test.cpp")) || rel == home)
            return;
        if (plain.match(text).hasMatch())
            offenders << rel;
    });
    EXPECT_TRUE(offenders.isEmpty()) << "parses a message without counting its values (use parseMcpJson):\n"
                                     << offenders.join(u'\n').toStdString();
}

// Every message goes out through McpTransportConnection::send, which serialises it (a large one on
// a worker) and holds it against the budget of bytes waiting to be written; a transport is handed
// the bytes in sendMessage. A transport that serialises a message itself has a way around both.
// The one exception: the HTTP transport keys a request's exchange by its id.
TEST(McpTransportRules, EveryMessageIsSerialisedAndCountedByTheOneSend)
{
    const QString folder = QStringLiteral("services/mcp/transport/");
    const QString home = folder + QStringLiteral("mcp_transport_connection.cpp");
    const QRegularExpression serialise(QStringLiteral(R"(\b(toJsonBytes|toJsonText)\s*\((?!(requestId|message\["id"\])\)))"));
    QStringList offenders;
    int transports = 0;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if (!rel.startsWith(folder) || rel.endsWith(QLatin1String("_test.cpp")) || rel == home || !rel.endsWith(QLatin1String(".cpp")))
            return;
        if (text.contains(QLatin1String("::sendMessage(")))
            ++transports;
        for (const QString& line : text.split(u'\n'))
            if (serialise.match(line).hasMatch())
                offenders << rel + QStringLiteral(": ") + line.trimmed();
    });
    EXPECT_GE(transports, 4) << "the rule no longer finds the transports' sendMessage";
    EXPECT_TRUE(offenders.isEmpty()) << "serialises a message outside McpTransportConnection::send:\n"
                                     << offenders.join(u'\n').toStdString();
}
