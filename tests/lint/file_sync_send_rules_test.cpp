#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// The secret refusal, the newer-row check and the outbox of every synced file kind sit in
// FileSyncService::send. A kind writes the backend only from its writeRemote, which only send
// calls, so a new kind (or a new method of an old one) cannot push around them.
TEST(FileSyncSendRules, EveryFileKindWritesTheBackendOnlyThroughTheOneSend)
{
    const QRegularExpression definition(QStringLiteral(R"(^\S.*\b\w+::(\w+)\s*\()"));
    const QRegularExpression rowWrite(QStringLiteral(R"(\bwriteRow\s*\()"));
    const QRegularExpression remoteCall(QStringLiteral(R"((co_await|return)\s+(this->)?writeRemote\s*\()"));
    QStringList found;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        const QStringList lines = text.split(u'\n');
        QString inFunction;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QString code = lines[i].section(QLatin1String("//"), 0, 0);
            if (const QRegularExpressionMatch m = definition.match(code); m.hasMatch())
                inFunction = m.captured(1);
            const QString at = QStringLiteral("src/%1:%2").arg(rel).arg(i + 1);
            // The row write itself, and its declaration, are the base's; any other use is a kind's writeRemote.
            if (rowWrite.match(code).hasMatch() && rel != u"services/sync/file_sync_service.cpp" && rel != u"services/sync/file_sync_service.h"
                && inFunction != u"writeRemote")
                found << at;
            if (remoteCall.match(code).hasMatch() && !(rel == u"services/sync/file_sync_service.cpp" && inFunction == u"send"))
                found << at;
        }
    });
    EXPECT_EQ(found, QStringList());
}
