#include "tests/lint/source_lines.h"

#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

// Every byte the backend holds for a client counts against its ByteBudget where it is queued:
// a request read into a connection, a reply or a realtime frame waiting to be sent. A queue
// that goes around the count is one a client can grow past the server's memory.
TEST(HeldBytesRules, BytesQueuedForAClientAreCountedWhereTheyAreQueued)
{
    struct Rule {
        QRegularExpression queued; // where bytes are queued
        QString file;              // the one file that may queue them so
        const char* counted;       // what must come just before or after, within the same lines
        const char* why;
    };
    const Rule rules[] = {
        {QRegularExpression(QStringLiteral(R"(send(Text|Binary)Message\()")), QStringLiteral("localbackend/realtime_hub.cpp"), "charge(",
         "a realtime frame is counted by RealtimeHub::charge before it is queued"},
        {QRegularExpression(QStringLiteral(R"(buffer \+= [^;]*readAll\(\))")), QStringLiteral("localbackend/http/http_server.cpp"), "charge(",
         "a request read into a connection is counted before it is parsed"},
        {QRegularExpression(QStringLiteral(R"(c_->socket->write\()")), QStringLiteral("localbackend/http/http_server.cpp"), "charge(",
         "a reply is counted before it is queued"},
    };
    QStringList offenders;
    tallisk::test::forEachBackendSourceFile([&](const QString& rel, const QString& text) {
        for (const Rule& r : rules)
            for (auto m = r.queued.globalMatch(text); m.hasNext();) {
                const auto hit = m.next();
                const qsizetype from = std::max<qsizetype>(0, hit.capturedStart() - 300);
                const bool counted = text.mid(from, hit.capturedEnd() + 300 - from).contains(QLatin1String(r.counted));
                if (rel != r.file || !counted)
                    offenders << rel + u':' + QString::number(text.left(hit.capturedStart()).count(u'\n') + 1) + QStringLiteral(" (") + QLatin1String(r.why) + u')';
            }
    });
    EXPECT_TRUE(offenders.isEmpty()) << offenders.join(u'\n').toStdString();
}

// Stored objects go out from their file as the peer takes them; one read whole is held whole for
// each peer that never reads.
TEST(HeldBytesRules, StoredObjectsAreSentFromTheirFile)
{
    QStringList offenders;
    tallisk::test::forEachBackendSourceFile([&](const QString& rel, const QString& text) {
        if (rel == QLatin1String("localbackend/local_storage.cpp") && text.contains(QLatin1String("readAll(")))
            offenders << rel;
    });
    EXPECT_TRUE(offenders.isEmpty()) << "a stored object read whole: " << offenders.join(u'\n').toStdString();
}

// What Qt keeps of a realtime peer's frames before they are whole counts against the budget too:
// the hub is the one place the backend takes WebSockets, and each one it takes opens that count
// and has its frames in parts counted.
TEST(HeldBytesRules, IncomingRealtimeFramesAreCountedWhereSocketsAreTaken)
{
    const QString hub = QStringLiteral("localbackend/realtime_hub.cpp");
    QStringList offenders;
    bool taken = false;
    tallisk::test::forEachBackendSourceFile([&](const QString& rel, const QString& text) {
        if (rel.endsWith(QLatin1String("_test.cpp")) || rel.endsWith(QLatin1String(".h")))
            return;
        const bool takes = text.contains(QLatin1String("nextPendingConnection()")) && text.contains(QLatin1String("QWebSocket"));
        if (takes && rel != hub)
            offenders << rel + QStringLiteral(" takes WebSockets outside the hub");
        if (rel != hub)
            return;
        taken = true;
        const qsizetype at = text.indexOf(QLatin1String("server_->nextPendingConnection()"));
        const QString accept = at < 0 ? QString() : text.mid(at, 4000);
        for (const char* needed : {"incoming.open(", "textFrameReceived", "binaryFrameReceived", "chargeIncoming("})
            if (!accept.contains(QLatin1String(needed)))
                offenders << hub + QStringLiteral(": a socket taken without ") + QLatin1String(needed);
    });
    EXPECT_TRUE(taken) << "the hub's source was not read";
    EXPECT_TRUE(offenders.isEmpty()) << offenders.join(u'\n').toStdString();
}
