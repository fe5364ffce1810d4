#include "tests/lint/source_lines.h"

#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

// A full disk is answered in one place (the handler's exceptions, as 507 disk_full): a database
// error turned into a reply anywhere else must let a full disk through to it, or the client
// hears an internal error again.
TEST(WriteRefusalRules, EveryDatabaseErrorCaughtInTheBackendLetsAFullDiskThrough)
{
    QStringList offenders;
    tallisk::test::forEachBackendSourceFile([&](const QString& rel, const QString& text) {
        static const QRegularExpression catchSql(QStringLiteral(R"(catch\s*\(\s*const\s+SqlError\s*&)"));
        for (auto m = catchSql.globalMatch(text); m.hasNext();) {
            const auto hit = m.next();
            // The handler's first lines decide what a full disk does.
            if (!text.mid(hit.capturedEnd(), 300).contains(QLatin1String("isDiskFull")))
                offenders << rel + QStringLiteral(":") + QString::number(text.left(hit.capturedStart()).count(u'\n') + 1);
        }
    });
    EXPECT_TRUE(offenders.isEmpty()) << "a caught SqlError that does not ask isDiskFull:\n" << offenders.join(u'\n').toStdString();
}

// A session issued on a full disk lives in memory until its rows are written: sessions are
// written only where that holding is (issueSession and its later write), and checked only where
// it is seen (callerFromToken, sessionLive).
TEST(WriteRefusalRules, SessionsAreWrittenAndCheckedOnlyWhereAHeldOneCounts)
{
    struct Rule {
        QRegularExpression pattern;
        QStringList onlyIn;
        const char* why;
    };
    const Rule rules[] = {
        {QRegularExpression(QStringLiteral(R"(INTO auth_(sessions|refresh_tokens)\b)")),
         {QStringLiteral("localbackend/local_auth.cpp"), QStringLiteral("localbackend/local_backend.cpp")},
         "sessions are written by LocalBackend::issueSession, which holds them when the disk is full"},
        {QRegularExpression(QStringLiteral(R"(query(One)?\(QStringLiteral\("SELECT[^"]*FROM auth_sessions)")),
         {QStringLiteral("localbackend/local_backend.cpp")},
         "a session is live by LocalBackend::sessionLive, which counts the held ones"},
    };
    QStringList offenders;
    tallisk::test::forEachBackendSourceFile([&](const QString& rel, const QString& text) {
        for (const Rule& r : rules)
            if (!r.onlyIn.contains(rel) && r.pattern.match(text).hasMatch())
                offenders << rel + QStringLiteral(": ") + r.pattern.pattern() + QStringLiteral(" (") + QLatin1String(r.why) + u')';
    });
    // issueSession is the only writer in the routes' file.
    const QString auth = tallisk::test::sourceText(QStringLiteral("localbackend/local_auth.cpp"));
    const qsizetype issue = auth.indexOf(QLatin1String("Json LocalBackend::issueSession"));
    const qsizetype issueEnd = auth.indexOf(QLatin1String("\n}\n"), issue);
    static const QRegularExpression write(QStringLiteral(R"(INTO auth_(sessions|refresh_tokens)\b)"));
    for (auto m = write.globalMatch(auth); m.hasNext();) {
        const auto hit = m.next();
        if (issue < 0 || hit.capturedStart() < issue || hit.capturedStart() > issueEnd)
            offenders << QStringLiteral("localbackend/local_auth.cpp:%1: a session row written outside issueSession").arg(auth.left(hit.capturedStart()).count(u'\n') + 1);
    }
    EXPECT_TRUE(offenders.isEmpty()) << offenders.join(u'\n').toStdString();
}

// Which refusals of the backend are for good (the change leaves the outbox) is decided by
// isRefusedForGood alone: an outbox with a list of its own would keep or drop other changes.
TEST(WriteRefusalRules, RefusalsForGoodAreJudgedInOnePlace)
{
    static const QRegularExpression statusSet(QStringLiteral(R"(\{\s*400\s*,\s*403\b)"));
    const QStringList offenders = tallisk::test::sourceLinesMatching(statusSet, [](const QString& rel) { return rel != QLatin1String("platform/backend/backend_error.cpp"); });
    EXPECT_TRUE(offenders.isEmpty()) << "a set of refusal statuses of its own (use isRefusedForGood):\n" << offenders.join(u'\n').toStdString();
}

// Every outbox settles a change it could not send through settleFailedSend, which drops one the
// backend refused for good and tells the user: the outboxes are found as the code that queues
// changes in pending_ops, so a new kind of synced change is held to it unasked. Keeping a failed
// change (bumpAttempts) or judging a refusal (isRefusedForGood) anywhere else would let a
// change wait for good again, or leave without the user hearing of it.
TEST(WriteRefusalRules, EveryOutboxSettlesAFailedSendInOnePlace)
{
    static const QRegularExpression queues(QStringLiteral(R"(pendingOps\(\)\s*\.\s*enqueue\w*\()"));
    QStringList outboxes;
    QStringList offenders;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if (!queues.match(text).hasMatch())
            return;
        outboxes << rel;
        if (!text.contains(QLatin1String("settleFailedSend(")))
            offenders << rel + QStringLiteral(": queues changes in the outbox but settles no failed send through settleFailedSend");
    });
    EXPECT_FALSE(outboxes.isEmpty()) << "no code queues changes: the pattern no longer finds the outboxes";
    const auto outside = [](const QStringList& allowed) {
        return [allowed](const QString& rel) { return !allowed.contains(rel); };
    };
    static const QRegularExpression keeps(QStringLiteral(R"(\bbumpAttempts\s*\()"));
    offenders << tallisk::test::sourceLinesMatching(keeps, outside({QStringLiteral("services/sync/push_refusal.cpp"), QStringLiteral("services/sync/stores/pending_op_store.cpp"),
                                                                     QStringLiteral("services/sync/stores/pending_op_store.h")}));
    static const QRegularExpression judges(QStringLiteral(R"(\bisRefusedForGood\s*\()"));
    offenders << tallisk::test::sourceLinesMatching(judges, outside({QStringLiteral("services/sync/push_refusal.cpp"), QStringLiteral("platform/backend/backend_error.cpp"),
                                                                      QStringLiteral("platform/backend/backend_error.h")}));
    EXPECT_TRUE(offenders.isEmpty()) << "an outbox that keeps or drops a failed change on its own:\n" << offenders.join(u'\n').toStdString();
}

// A one-time token spent or guessed at on a full disk keeps its marks in memory until they are
// written: tokens are marked only where that holding is (LocalBackend::spendOneTimeToken,
// countWrongGuess and their later write), and every read of a token asks for the held marks,
// or a code would sign in twice, or take wrong guesses without end, while the disk is full.
TEST(WriteRefusalRules, OneTimeTokensAreMarkedAndReadOnlyWhereHeldMarksCount)
{
    static const QRegularExpression marks(QStringLiteral(R"(UPDATE auth_one_time_tokens\b)"));
    static const QRegularExpression reads(QStringLiteral(R"(SELECT[^"]*FROM auth_one_time_tokens\b)"));
    QStringList offenders;
    tallisk::test::forEachBackendSourceFile([&](const QString& rel, const QString& text) {
        if (rel != QLatin1String("localbackend/local_backend.cpp") && marks.match(text).hasMatch())
            offenders << rel + QStringLiteral(": marks a token outside LocalBackend's held-aware steps");
        for (auto m = reads.globalMatch(text); m.hasNext();) {
            const auto hit = m.next();
            // The lines after a read decide whether a held mark ends the token.
            if (!text.mid(hit.capturedEnd(), 400).contains(QLatin1String("oneTimeTokenUnspent(")))
                offenders << rel + QStringLiteral(":") + QString::number(text.left(hit.capturedStart()).count(u'\n') + 1)
                                 + QStringLiteral(": a token read that does not ask oneTimeTokenUnspent");
        }
    });
    EXPECT_TRUE(offenders.isEmpty()) << offenders.join(u'\n').toStdString();
}
