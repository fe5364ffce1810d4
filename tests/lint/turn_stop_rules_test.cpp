#include "tests/lint/source_lines.h"

#include <QtCore/QSet>

#include <gtest/gtest.h>

namespace {

bool inTurn(const QString& rel)
{
    static const QSet<QString> files{QStringLiteral("query_loop.cpp"), QStringLiteral("query_loop_tools.cpp"),
                                     QStringLiteral("query_loop_support.cpp"), QStringLiteral("query_engine/ai_service.cpp")};
    return files.contains(rel);
}

} // namespace

// The Stop test walks the waits of a turn from TurnAwait; each one is announced where the turn
// waits, so the list is the turn's own and not a hand list beside it.
TEST(TurnStopRules, EveryListedWaitIsAnnouncedWhereTheTurnWaits)
{
    const QString header = tallisk::test::sourceText(QStringLiteral("src/query_engine/turn_await.h"));
    const qsizetype from = header.indexOf(QLatin1String("enum class TurnAwait {"));
    ASSERT_GE(from, 0);
    const QString body = header.mid(from, header.indexOf(QLatin1String("};"), from) - from);
    QStringList names;
    const QRegularExpression enumerator(QStringLiteral(R"(^\s*([a-zA-Z]+),)"), QRegularExpression::MultilineOption);
    for (auto it = enumerator.globalMatch(body); it.hasNext();)
        names << it.next().captured(1);
    ASSERT_FALSE(names.isEmpty());
    QSet<QString> announced;
    const QRegularExpression entered(QStringLiteral(R"(enterAwait\(TurnAwait::([a-zA-Z]+)\))"));
    for (const QString& where : tallisk::test::sourceLinesMatching(entered, [](const QString&) { return true; })) {
        const QString line = tallisk::test::sourceText(where.section(u':', 0, 0)).split(u'\n').value(where.section(u':', 1, 1).toInt() - 1);
        announced.insert(entered.match(line).captured(1));
    }
    for (const QString& name : names)
        EXPECT_TRUE(announced.contains(name)) << "TurnAwait::" << name.toStdString() << " is never announced";
}

// A wait that Stop cannot end: hooks the turn dispatches without its signal, and plain sleeps in
// the turn or in a model client (the pause before a retry takes the call's signal).
TEST(TurnStopRules, NothingTheTurnWaitsOnIgnoresItsStop)
{
    const QStringList unstoppableHooks = tallisk::test::sourceLinesMatching(
        QRegularExpression(QStringLiteral(R"(hookOptions\([^)]*std::nullopt\))")), inTurn);
    EXPECT_TRUE(unstoppableHooks.isEmpty()) << "hooks dispatched without the turn's stop:\n" << unstoppableHooks.join(u'\n').toStdString();

    const QStringList sleeps = tallisk::test::sourceLinesMatching(QRegularExpression(QStringLiteral(R"(\bsleepFor\()")), [](const QString& rel) {
        // pauseBeforeRetry itself, for a call that has no signal.
        return (inTurn(rel) || rel.startsWith(QLatin1String("services/api/"))) && rel != QLatin1String("services/api/llm_errors.cpp");
    });
    EXPECT_TRUE(sleeps.isEmpty()) << "a sleep Stop cannot end; use pauseBeforeRetry:\n" << sleeps.join(u'\n').toStdString();
}
