#include "tests/lint/source_lines.h"

#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

using tallisk::test::sourceText;

// The registry runs a call of "write" or "BASH" as Write or Bash, so a call is named by its tool
// once, where its reply comes in and where each call starts; from there on hooks, guards, cards and
// results go by the tool's own name. The model's spelling read anywhere after would let a hook
// matched on the tool's name miss the call.
TEST(ToolCallNameRules, TheLoopsGoByTheToolsOwnName)
{
    const QRegularExpression modelsName(QStringLiteral(R"(\b(call|c)\.name\b)"));
    for (const QString file : {QStringLiteral("src/query_loop_tools.cpp"), QStringLiteral("src/services/subagent/local_agent_runner_tools.cpp")}) {
        const QString text = sourceText(file);
        ASSERT_FALSE(text.isEmpty()) << file.toStdString() << " moved; update this rule";
        EXPECT_TRUE(text.contains(QLatin1String("toolNameOf(call.name)"))) << file.toStdString();
        const QStringList lines = text.split(u'\n');
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QString code = lines[i].section(QLatin1String("//"), 0, 0);
            if (modelsName.match(code).hasMatch())
                EXPECT_TRUE(code.contains(QLatin1String("toolNameOf("))) << file.toStdString() << ':' << i + 1 << " reads the name the model sent";
        }
    }
}

TEST(ToolCallNameRules, EveryReplysCallsAreNamedByTheirToolsWhereTheyComeIn)
{
    int intakes = 0;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if (rel.startsWith(QLatin1String("query_engine/build_assistant_message.")) || rel.startsWith(QLatin1String("tool_registry.")))
            return;
        const qsizetype ids = text.count(QLatin1String("giveToolCallsTheirOwnIds("));
        intakes += int(ids);
        EXPECT_EQ(ids, text.count(QLatin1String("nameCallsByTheirTools("))) << rel.toStdString();
    });
    EXPECT_GE(intakes, 2) << "the main loop's and the subagent's intake moved; update this rule";
}
