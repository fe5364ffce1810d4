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
