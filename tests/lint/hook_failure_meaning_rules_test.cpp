#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// What a hook that gave no verdict means at an event is decided once, by failedHookMeaning's
// table. Hook-running code testing for a gate event by hand ("a gate is PreToolUse") decides it
// a second time, and the next event the table makes a gate is let through there unasked.
TEST(HookFailureMeaningRules, OnlyTheTableSaysWhichEventsAFailedHookBlocks)
{
    const QString table = QStringLiteral("utils/hooks/hook_result.cpp");
    const QString text = tallisk::test::sourceText(QStringLiteral("src/") + table);
    const QString meaning = tallisk::test::definitionStartingWith(text, QStringLiteral("FailedHookMeaning failedHookMeaning("));
    const qsizetype blocksAt = meaning.indexOf(QLatin1String("return FailedHookMeaning::blocks;"));
    ASSERT_GT(blocksAt, 0) << "failedHookMeaning moved; update this rule";
    QStringList gates;
    for (const QRegularExpressionMatch& m : QRegularExpression(QStringLiteral(R"(case HookEvent::(\w+):)")).globalMatch(meaning.left(blocksAt)))
        gates << m.captured(1);
    ASSERT_FALSE(gates.isEmpty());

    const QRegularExpression byHand(QStringLiteral(R"([!=]=\s*HookEvent::(%1)\b|HookEvent::(%1)\s*[!=]=)").arg(gates.join(u'|')));
    const QStringList found = tallisk::test::sourceLinesMatching(byHand, [&](const QString& rel) {
        return rel != table && (rel.startsWith(QLatin1String("utils/hooks/executors/")) || rel.startsWith(QLatin1String("utils/hooks/hook_")));
    });
    EXPECT_TRUE(found.isEmpty()) << "a gate event tested by hand where failedHookBlocks decides:\n" << found.join(u'\n').toStdString();

    const QString noVerdict = tallisk::test::definitionStartingWith(text, QStringLiteral("HookExecutionResult hookGaveNoVerdict("));
    EXPECT_TRUE(noVerdict.contains(QLatin1String("failedHookBlocks(event)"))) << "hookGaveNoVerdict moved or decides alone";
}
