#include "tests/lint/source_lines.h"

#include <QtCore/QRegularExpression>

#include <algorithm>

#include <gtest/gtest.h>

// A project's row change is queued in the sync's outbox before the settings save it goes with,
// and sent only after it: a row change sent without that queue is lost when the save fails or
// the app is killed between the two.
TEST(ProjectRowWritesRules, EveryRowChangeOfAProjectIsQueuedBeforeTheSettingsSave)
{
    const QString text = tallisk::test::sourceText(QStringLiteral("src/services/settings_sync/projects_controller.cpp"));
    ASSERT_FALSE(text.isEmpty());
    static const QRegularExpression head(QStringLiteral(R"(\n(?:Task<[^\n]*>|void) ProjectsController::(\w+)\()"));
    QStringList found;
    int sending = 0;
    for (const QRegularExpressionMatch& m : head.globalMatch(text)) {
        const QString name = m.captured(1);
        const QString body = tallisk::test::definitionStartingWith(text.mid(m.capturedStart()), m.captured(0).mid(1));
        // The queue and the sends themselves, and the one-time move of old entries (its send
        // queues first on its own).
        if (name.startsWith(QLatin1String("queueRow")) || name == QLatin1String("startPush") || name == QLatin1String("startDelete") ||
            name == QLatin1String("pushProjectToTable"))
            continue;
        static const QRegularExpression direct(QStringLiteral(R"((=\s*|\b)s_\.push(Upsert|Delete)\s*[;(])"));
        if (body.contains(direct))
            found << name + QStringLiteral(": sends around the queue");
        const qsizetype send = std::max(body.indexOf(QLatin1String("startPush(")), body.indexOf(QLatin1String("startDelete(")));
        if (send < 0)
            continue;
        ++sending;
        const qsizetype queued = body.indexOf(QLatin1String("queueRow"));
        const qsizetype saved = body.indexOf(QLatin1String("->flush()"));
        if (queued < 0 || saved < 0 || queued > saved || saved > send)
            found << name + QStringLiteral(": not queued before the settings save");
    }
    EXPECT_GE(sending, 4) << "the rule found the operations it is about";
    EXPECT_TRUE(found.isEmpty()) << found.join(QLatin1Char('\n')).toStdString();
}
