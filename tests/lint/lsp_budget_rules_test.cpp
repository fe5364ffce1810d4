#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// What a language server sends is handled only through LspClient::take, which counts what waits
// in the queue against kLspMaxWaitingBytes; what the client writes back to the server's own
// requests is held to a budget of its own in answerRequest, and all it writes to one in
// writeMessage. A second way in lets a flooding server fill the application's memory.
TEST(LspBudgetRules, EveryMessageOfTheServerAndEveryAnswerToItIsWithinTheBudget)
{
    const QString text = tallisk::test::sourceText(QStringLiteral("src/services/lsp/lsp_client.cpp"));
    ASSERT_FALSE(text.isEmpty());
    const QString take = tallisk::test::definitionStartingWith(text, QStringLiteral("void LspClient::take("));
    const QString answer = tallisk::test::definitionStartingWith(text, QStringLiteral("Task<void> LspClient::answerRequest("));
    ASSERT_FALSE(take.isEmpty()) << "LspClient::take moved; update this rule";
    ASSERT_FALSE(answer.isEmpty()) << "LspClient::answerRequest moved; update this rule";

    const qsizetype budget = take.indexOf(QLatin1String("kLspMaxWaitingBytes"));
    const qsizetype queued = take.indexOf(QLatin1String("incoming_.run("));
    EXPECT_GE(budget, 0);
    EXPECT_LT(budget, queued) << "the queue is entered before its budget is checked";
    EXPECT_EQ(text.count(QLatin1String("incoming_.run(")), 1) << "a second way into the queue";
    // dispatch is defined once and reached only from take.
    EXPECT_EQ(text.count(QLatin1String("dispatch(")), take.count(QLatin1String("dispatch(")) + 1);

    const qsizetype unread = answer.indexOf(QLatin1String("unreadAnswerBytes_ > kLspMaxUnreadAnswerBytes"));
    EXPECT_GE(unread, 0);
    EXPECT_LT(unread, answer.indexOf(QLatin1String("writeMessage("))) << "an answer is written before the budget is checked";
    // What is written to the server goes through writeMessage, which stops a server that has
    // stopped reading, counting what still waits in its outbox; the one write is in put, which
    // only writeMessage calls, right away or in the outbox's turn.
    const QString write = tallisk::test::definitionStartingWith(text, QStringLiteral("Task<void> LspClient::writeMessage("));
    const QString put = tallisk::test::definitionStartingWith(text, QStringLiteral("void LspClient::put("));
    ASSERT_FALSE(write.isEmpty()) << "LspClient::writeMessage moved; update this rule";
    ASSERT_FALSE(put.isEmpty()) << "LspClient::put moved; update this rule";
    EXPECT_EQ(text.count(QRegularExpression(QStringLiteral(R"((->|\.)write\()"))), 1) << "a write to the server outside put";
    EXPECT_EQ(put.count(QRegularExpression(QStringLiteral(R"((->|\.)write\()"))), 1);
    EXPECT_EQ(text.count(QRegularExpression(QStringLiteral(R"(\bput\()"))), write.count(QRegularExpression(QStringLiteral(R"(\bput\()"))) + 1)
        << "put called outside writeMessage";
    EXPECT_EQ(text.count(QLatin1String("outgoing_.run(")), write.count(QLatin1String("outgoing_.run("))) << "a second way into the outbox";
    const qsizetype stopped = write.indexOf(QLatin1String("bytesToWrite() + outboxBytes_ > kLspMaxUnreadBytes"));
    EXPECT_GE(stopped, 0);
    EXPECT_LT(stopped, write.indexOf(QRegularExpression(QStringLiteral(R"(\bput\()")))) << "written before the budget is checked";
    EXPECT_LT(stopped, write.indexOf(QLatin1String("outgoing_.run("))) << "queued before the budget is checked";
    // Every answer is counted until the server has read it.
    EXPECT_EQ(answer.count(QLatin1String("writeMessage(")), answer.count(QRegularExpression(QStringLiteral(R"(writeMessage\([^;]*, true\))"))));
}
