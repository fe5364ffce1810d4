// The cheap compaction over real notes files in a temporary app-data root.
#include "services/compact/session_memory_compact.h"

#include "services/compact/token_estimation.h"
#include "services/session_memory/session_memory.h"
#include "tests/support/async_test.h"
#include "tests/support/planted_entry.h"
#include "tests/support/session_notes_root.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUuid>

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

MessagePtr user(qint64 tokens) { return std::make_shared<UserMessage>(QString(int(tokens * 4), QLatin1Char('u'))); }
MessagePtr assistant(qint64 tokens)
{
    return std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{QString(int(tokens * 4), QLatin1Char('a'))}});
}

// n exchanges of a user message and a reply, each of that many rough tokens.
QList<MessagePtr> exchanges(int n, qint64 tokens)
{
    QList<MessagePtr> out;
    for (int i = 0; i < n; ++i)
        out << user(tokens) << assistant(tokens);
    return out;
}

struct SessionMemoryFixture {
    SessionNotesRoot root;
    QString session = QStringLiteral("s-") + QUuid::createUuid().toString(QUuid::WithoutBraces);

    void writeNotes(const QString& text) { root.writeNotes(session, QStringLiteral("p1"), text); }
    // Notes that cover up to the last message, as an extraction after that reply leaves them.
    std::optional<CompactionResult> compact(const QList<MessagePtr>& messages, std::optional<qint64> threshold = std::nullopt)
    {
        clearLastSummarizedMessageId(session, QStringLiteral("p1"));
        if (!messages.isEmpty())
            root.markSummarized(session, QStringLiteral("p1"), messages.last()->uuid);
        return compactAsMarked(messages, threshold);
    }
    std::optional<CompactionResult> compactAsMarked(const QList<MessagePtr>& messages, std::optional<qint64> threshold = std::nullopt)
    {
        return runTask(trySessionMemoryCompaction(nullptr, nullptr, messages, QStringLiteral("p1"), session, QStringLiteral("auto"),
                                                  QStringLiteral("/t/x.jsonl"), threshold));
    }
};

QString filledNotes() { return loadSessionMemoryTemplate().replace("# Current State\n", "# Current State\nWriting the parser tests\n"); }

} // namespace

TEST(SessionMemoryCompact, NoNotesOrTemplateOnlyGivesNothing)
{
    SessionMemoryFixture f;
    QList<MessagePtr> long_;
    for (int i = 0; i < 40; ++i)
        long_ << user(2000) << assistant(2000);
    EXPECT_FALSE(f.compact(long_));
    f.writeNotes(loadSessionMemoryTemplate());
    EXPECT_FALSE(f.compact(long_));
    EXPECT_FALSE(f.compact({}));
}

// Only a kept mark says which turns the notes hold; without one, or with one whose message is
// gone, every turn would leave the context unsummarised, so the full compaction runs instead.
TEST(SessionMemoryCompact, NotesWithoutAKnownCoveredTurnGiveNothing)
{
    SessionMemoryFixture f;
    f.writeNotes(filledNotes());
    const QList<MessagePtr> messages = exchanges(10, 1000);
    EXPECT_FALSE(f.compactAsMarked(messages));

    f.root.markSummarized(f.session, QStringLiteral("p1"), QStringLiteral("compacted-away"));
    EXPECT_FALSE(f.compactAsMarked(messages));

    // The mark of an earlier extraction: the turns after it stay verbatim.
    clearLastSummarizedMessageId(f.session, QStringLiteral("p1"));
    f.root.markSummarized(f.session, QStringLiteral("p1"), messages.at(5)->uuid);
    const std::optional<CompactionResult> r = f.compactAsMarked(messages);
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->messagesToKeep.isEmpty());
    EXPECT_LE(messages.indexOf(r->messagesToKeep.first()), 6);
    EXPECT_EQ(r->messagesToKeep.last(), messages.last());
}

TEST(SessionMemoryCompact, TailGrowsToTheMinimumsAndKeepsToolPairs)
{
    SessionMemoryFixture f;
    f.writeNotes(filledNotes());
    const QList<MessagePtr> messages = exchanges(10, 1000);
    const std::optional<CompactionResult> r = f.compact(messages);
    ASSERT_TRUE(r);
    // From the end: 10,000 rough tokens and 5 text messages are reached after about 10 messages.
    const TokenEstimator est;
    const qint64 keptTokens = est.roughTokenCountForMany(r->messagesToKeep);
    EXPECT_GE(keptTokens, 10000);
    EXPECT_LT(keptTokens - est.roughTokenCountForEntry(*r->messagesToKeep.first()), 10000);
    EXPECT_EQ(r->messagesSummarized, messages.size() - r->messagesToKeep.size());
    const auto* boundary = messageAs<SystemMessage>(r->boundaryMessage);
    EXPECT_EQ(boundary->payload["messages_summarized"], r->messagesSummarized);
    EXPECT_EQ(boundary->payload["trigger"], "auto");
    ASSERT_TRUE(boundary->preservedSegment);
    EXPECT_EQ(boundary->preservedSegment->anchorUuid, r->summaryMessage->uuid);
    EXPECT_EQ(boundary->preservedSegment->headUuid, r->messagesToKeep.first()->uuid);
    EXPECT_EQ(boundary->preservedSegment->tailUuid, messages.last()->uuid);
    const QString summary = *r->summaryMessage->content();
    EXPECT_TRUE(summary.contains("Writing the parser tests"));
    EXPECT_TRUE(summary.contains("\n\nRecent messages are preserved verbatim.\nContinue the conversation"));
    EXPECT_TRUE(r->attachments.isEmpty());
    EXPECT_FALSE(r->skillsMessage);

    // A tail that would start at a tool result reaches back to its call, past the limits.
    QList<MessagePtr> tools{user(100)};
    auto call = std::make_shared<AssistantMessage>(QList<ContentBlock>{ToolUseBlock{"t9", "Read", Json::object()}});
    auto result = std::make_shared<UserMessage>(QString(45000 * 4, QLatin1Char('r')));
    result->toolCallId = QStringLiteral("t9");
    tools << call << result;
    EXPECT_EQ(adjustIndexToPreserveApiInvariants(tools, 2), 1);
    EXPECT_EQ(calculateMessagesToKeepIndex(tools, std::nullopt), 1);
}

TEST(SessionMemoryCompact, CoverageMarkThresholdAndEmptyTail)
{
    SessionMemoryFixture f;
    f.writeNotes(filledNotes());
    QList<MessagePtr> messages;
    for (int i = 0; i < 6; ++i)
        messages << user(10000) << assistant(10000);
    // 50,000 rough tokens after the covered message: all of them stay, no earlier one is added.
    EXPECT_EQ(calculateMessagesToKeepIndex(messages, 6), 7);

    // Over the threshold: the caller runs the full compaction instead.
    EXPECT_FALSE(f.compact(messages, 20000));
    EXPECT_TRUE(f.compact(messages, 200000));

    // Nothing after the covered message and a boundary right before: an empty tail.
    QList<MessagePtr> withBoundary{user(10), std::make_shared<SystemMessage>(SystemSubtype::compactBoundary)};
    const std::optional<CompactionResult> empty = f.compact(withBoundary);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->messagesToKeep.isEmpty());
    EXPECT_FALSE(messageAs<SystemMessage>(empty->boundaryMessage)->preservedSegment);
    EXPECT_FALSE(empty->summaryMessage->content()->contains("preserved verbatim"));
}

TEST(SessionMemoryCompact, LongSectionsAreCutWithANote)
{
    SessionMemoryFixture f;
    f.writeNotes(filledNotes().replace("# Worklog\n", "# Worklog\n" + QString(20000, QLatin1Char('w')).replace(QString(100, QLatin1Char('w')), QString(99, QLatin1Char('w')) + "\n")));
    const std::optional<CompactionResult> r = f.compact({user(10), assistant(10)});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->summaryMessage->content()->contains("[... section truncated for length ...]"));
    EXPECT_TRUE(r->summaryMessage->content()->endsWith("\n\nSome session memory sections were truncated for length."));
}

// The notes are the app's own file: whatever stands at their name instead (a link out, a FIFO, a
// device, a file past the bound) is read by none of their readers, and none of them waits on it.
TEST(SessionMemoryCompact, WhatIsNoNotesFileOfOursIsReadByNoReader)
{
    SessionMemoryFixture f;
    const QString path = getSessionMemoryPath(f.session, QStringLiteral("p1"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    const QString outside = QFileInfo(path).absolutePath() + QStringLiteral("/../outside.md");
    {
        QFile o(outside);
        ASSERT_TRUE(o.open(QIODevice::WriteOnly));
        o.write(filledNotes().replace("Writing the parser tests", "OUTSIDE FILE").toUtf8());
    }
    const QList<MessagePtr> messages = exchanges(10, 1000);
    // Each reader's view of the notes; empty when it read none.
    const std::function<QString()> readers[] = {
        [&] { return runTask(getSessionMemoryContent(f.session, QStringLiteral("p1")), 3000).value_or(QString()); },
        [&] {
            const QString named = sessionMemoryFileIn(getSessionMemoryDir(f.session, QStringLiteral("p1")), f.session);
            return runTask(readSessionMemoryFile(named), 3000).value_or(QString());
        },
        [&] {
            clearLastSummarizedMessageId(f.session, QStringLiteral("p1"));
            f.root.markSummarized(f.session, QStringLiteral("p1"), messages.last()->uuid);
            const std::optional<CompactionResult> r =
                runTask(trySessionMemoryCompaction(nullptr, nullptr, messages, QStringLiteral("p1"), f.session, QStringLiteral("auto"),
                                                   QStringLiteral("/t/x.jsonl"), std::nullopt),
                        3000);
            return r ? *r->summaryMessage->content() : QString();
        },
    };
    for (const PlantedEntry kind : kPlantedEntries) {
        for (qsizetype reader = 0; reader < qsizetype(std::size(readers)); ++reader) {
            SCOPED_TRACE(QStringLiteral("kind %1 reader %2").arg(int(kind)).arg(reader).toStdString());
            ASSERT_TRUE(plantEntry(kind, path, outside, filledNotes().toUtf8(), kMaxSessionMemoryBytes));
            const QString got = readers[reader]();
            EXPECT_TRUE(got.isEmpty()) << got.left(200).toStdString();
        }
    }
    // The same readers see real notes.
    QFile::remove(path);
    f.writeNotes(filledNotes());
    for (const std::function<QString()>& reader : readers)
        EXPECT_TRUE(reader().contains("Writing the parser tests"));
}
