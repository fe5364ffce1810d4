#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// A hook's answer asks to go to the background only through asksOnlyToRunInBackground, which
// judges an answer carrying a verdict as that verdict. An executor reading the "async" key of
// an answer itself would let a refusal next to it pass as a detach.
TEST(HookBackgroundRules, OnlyTheSharedJudgeReadsAnAnswersAsyncKey)
{
    const QString shared = QStringLiteral("utils/hooks/executors/sync_json_output.cpp");
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if (!rel.startsWith(QLatin1String("utils/hooks/executors/")) || rel == shared)
            return;
        const QStringList lines = text.split(u'\n');
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QString code = lines[i].section(QLatin1String("//"), 0, 0);
            EXPECT_FALSE(code.contains(QLatin1String("\"async\""))) << rel.toStdString() << ":" << i + 1 << ": " << code.trimmed().toStdString();
        }
    });
    for (const char* file : {"utils/hooks/executors/command_executor.cpp", "utils/hooks/executors/http_executor.cpp"})
        EXPECT_TRUE(tallisk::test::sourceText(QStringLiteral("src/") + QString::fromLatin1(file)).contains(QLatin1String("asksOnlyToRunInBackground(")))
            << file;
}
