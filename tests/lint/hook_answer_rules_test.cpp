#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// A hook's answer (a command hook's output, an HTTP hook's body) may be megabytes: it is read
// into a verdict only by the functions judgeHookAnswer runs, which hands a large one to a worker.
// A call of them anywhere else, or a parse of the answer outside them, holds the window.
TEST(HookAnswerRules, EveryAnswerIsJudgedThroughJudgeHookAnswer)
{
    const struct {
        const char* file;
        const char* judge; // the function that reads the whole answer
    } executors[] = {
        {"src/utils/hooks/executors/command_executor.cpp", "HookExecutionResult finishedResult("},
        {"src/utils/hooks/executors/http_executor.cpp", "HookExecutionResult parseHttpHookResponse("},
    };
    for (const auto& e : executors) {
        const QString text = tallisk::test::sourceText(QString::fromLatin1(e.file));
        ASSERT_FALSE(text.isEmpty()) << e.file;
        const QString body = tallisk::test::definitionStartingWith(text, QString::fromLatin1(e.judge));
        ASSERT_FALSE(body.isEmpty()) << e.file << ": " << e.judge << " moved; update this rule";
        const QString name = QString::fromLatin1(e.judge).section(u' ', 1).chopped(1);
        EXPECT_TRUE(body.contains(QLatin1String("parseSyncHookJsonOutput("))) << e.file;

        // Outside the judge, the answer is neither parsed nor judged; the judge runs only as the
        // function judgeHookAnswer is given.
        QString rest = text;
        rest.remove(body);
        const QStringList lines = rest.split(u'\n');
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QString code = lines[i].section(QLatin1String("//"), 0, 0);
            EXPECT_FALSE(code.contains(QLatin1String("parseSyncHookJsonOutput("))) << e.file << " line " << i + 1 << " (outside the judge)";
            if (!code.contains(name + u'('))
                continue;
            bool handed = false;
            for (qsizetype back = std::max<qsizetype>(0, i - 3); back < i; ++back)
                handed = handed || lines[back].contains(QLatin1String("std::function<HookExecutionResult()> judge"));
            EXPECT_TRUE(handed) << e.file << ": " << code.trimmed().toStdString() << " is not a judge handed to judgeHookAnswer";
        }
        EXPECT_TRUE(text.contains(QLatin1String("co_await judgeHookAnswer("))) << e.file;
    }
    const QString shared = tallisk::test::definitionStartingWith(tallisk::test::sourceText(QStringLiteral("src/utils/hooks/executors/sync_json_output.cpp")),
                                        QStringLiteral("Task<HookExecutionResult> judgeHookAnswer("));
    EXPECT_TRUE(shared.contains(QLatin1String("kHookAnswerReadOnLoopBytes")) && shared.contains(QLatin1String("onWorker<"))) << shared.toStdString();
}
