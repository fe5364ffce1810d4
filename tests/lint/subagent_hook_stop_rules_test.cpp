#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

#include <algorithm>

// A subagent's hooks are dispatched with options made by subagentHookOptions, which carries the
// run's stop: options built by hand leave a stopped subagent's hook processes running out their
// time limit.
TEST(SubagentHookStopRules, EveryHookOfASubagentIsDispatchedWithTheRunsStop)
{
    static const QRegularExpression byHand(
        QStringLiteral(R"(\bHookDispatchOptions\s+\w+\s*(;|\{|\(|=(?!\s*subagentHookOptions\s*\()))"));
    QStringList found;
    int dispatches = 0;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if (!rel.startsWith(QLatin1String("services/subagent/")))
            return;
        dispatches += int(text.count(QLatin1String("->dispatch(")));
        for (auto it = byHand.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            // The one maker: its head and the options it builds.
            const qsizetype from = std::max<qsizetype>(0, m.capturedStart() - 200);
            if (m.captured(0).contains(QLatin1String("subagentHookOptions")) ||
                text.mid(from, m.capturedStart() - from).contains(QLatin1String("HookDispatchOptions subagentHookOptions(")))
                continue;
            found << rel + QStringLiteral(": ") + m.captured(0);
        }
    });
    EXPECT_TRUE(found.isEmpty()) << "a subagent's hook options are built without the run's stop:\n"
                                 << found.join(u'\n').toStdString();
    EXPECT_GT(dispatches, 0) << "the subagent's hook dispatches were not found";
}
