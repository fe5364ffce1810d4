// A model call made for a conversation takes a stop signal: Stop, closing the conversation or
// signing out then closes its connection at once instead of at the call's time limit.
#include "source_lines.h"

#include <gtest/gtest.h>

using namespace tallisk::test;

TEST(ModelCallSignalRules, EveryModelCallSetsItsSignal)
{
    // Calls that belong to a sheet of their own, not to a conversation: closing the sheet
    // closes the client.
    const QStringList ownLifetime = {QStringLiteral("plugins/orchard/pest_control/data/pest_vision_service.cpp")};
    const QRegularExpression declared(QStringLiteral(R"(\bCallArgs\s+(\w+)\s*;)"));
    QStringList offenders;
    qsizetype seen = 0;
    forEachSourceFile([&](const QString& rel, const QString& text) {
        if (rel.startsWith(QLatin1String("services/api/")) || ownLifetime.contains(rel))
            return;
        QList<QRegularExpressionMatch> found;
        for (auto it = declared.globalMatch(text); it.hasNext();)
            found << it.next();
        for (qsizetype i = 0; i < found.size(); ++i) {
            ++seen;
            const qsizetype from = found[i].capturedEnd();
            const qsizetype to = i + 1 < found.size() ? found[i + 1].capturedStart() : text.size();
            const QString name = found[i].captured(1);
            if (!QRegularExpression(QStringLiteral(R"(\b%1\.signal\s*=)").arg(name)).match(text.mid(from, to - from)).hasMatch())
                offenders << rel + QStringLiteral(":%1: %2 is sent without a signal").arg(text.left(found[i].capturedStart()).count(u'\n') + 1).arg(name);
        }
    });
    EXPECT_GT(seen, 0) << "the rule no longer sees where model calls are made";
    EXPECT_TRUE(offenders.isEmpty()) << offenders.join(u'\n').toStdString();
}
