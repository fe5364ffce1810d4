/*
 * Checks the sidechain reader and the page on top of it, using real files in temporary
 * directories. The reader tests write exact bytes and compare line, drop and message counts. The
 * page tests open a page without a container, append to the file as an agent would, and move the
 * timers by hand, so no test waits out a real poll interval. Because the read itself runs on a
 * worker, they wait for a condition before looking at the result.
 */
#include "app/dodedov_chat/tasks/subagent_transcript_page.h"

#include "app/components/test_drawn_text.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include "tests/support/async_test.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tallisk;

// What the page shows once its layout has settled.
static QString settledText(QWidget* w)
{
    QCoreApplication::processEvents();
    return tallisk::test::drawnText(w);
}

namespace {

// Adds the line end that the serialized message is written with here, so successive appends form
// separate lines.
QByteArray line(const MessagePtr& m) { return m->toJsonLine() + '\n'; }

MessagePtr assistant(QList<ContentBlock> blocks) { return std::make_shared<AssistantMessage>(std::move(blocks)); }

ToolUseBlock grep()
{
    ToolUseBlock b;
    b.toolCallId = QStringLiteral("t1");
    b.toolName = QStringLiteral("Grep");
    b.arguments = Json{{"pattern", "caller"}};
    return b;
}

class TranscriptPageTest : public ::testing::Test {
protected:
    // The pages poll on this time.
    ManualTimers timers;
    // path is built from dir, so dir has to be declared first. Each test gets its own directory,
    // which is removed again afterwards.
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("agent-a1.jsonl"));

    // The file closes when f leaves scope, so the bytes are on disk before the next poll looks.
    // ASSERT_TRUE needs a function returning void.
    void append(const QByteArray& bytes)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(bytes);
    }
    // A null file name falls back to the fixture's path; any other is passed on as it is. The
    // description counts as the default one, so the title reads "Explore (Subagent)".
    std::unique_ptr<SubagentTranscriptPage> open(const QString& status, QString file = {})
    {
        SubagentPageArgs a{QStringLiteral("Explore"), QString(), true, file.isNull() ? path : file, status};
        auto page = std::make_unique<SubagentTranscriptPage>(nullptr, a);
        page->resize(600, 400);
        page->show();
        return page;
    }
};

TEST(SidechainRead, LineEndsBlanksAndBadLines)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("s.jsonl");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // CR, CR LF and LF all end lines; blanks are not counted, a torn line is.
    f.write(std::make_shared<UserMessage>(QString::fromUtf8("Prüfe 日本"))->toJsonLine() + "\r\n   \r{not json\n[1]\r\n");
    // The last line has no line end and must still count. That makes four: the user message, the
    // broken object, the array and this one. The array is valid JSON but no message, so it is
    // dropped together with the broken object.
    f.write(assistant({TextBlock{"ok"}})->toJsonLine());
    f.close();
    const std::optional<SidechainRead> r = readSidechainFile(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->lineCount, 4);
    EXPECT_EQ(r->droppedLines, 2);
    ASSERT_EQ(r->messages.size(), 2);
    EXPECT_EQ(messageAs<UserMessage>(r->messages[0])->text, QString::fromUtf8("Prüfe 日本"));
    EXPECT_TRUE(subagentTranscriptEnded(r->messages));

    EXPECT_FALSE(readSidechainFile(dir.filePath("missing.jsonl")));
    EXPECT_FALSE(readSidechainFile(QString()));
}

// A character torn mid-line (a write cut off, or a stray byte) costs that line only: the
// messages before and after it still show.
TEST(SidechainRead, ALineThatIsNotUtf8IsDroppedAlone)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("s.jsonl");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(std::make_shared<UserMessage>(QStringLiteral("before"))->toJsonLine() + "\n");
    // Two of the three bytes of 日, inside an otherwise sound line.
    const QByteArray torn = std::make_shared<UserMessage>(QStringLiteral("torn @"))->toJsonLine().replace("@", "\xe6\x97");
    // The second bad line consists of two bytes that can never occur in UTF-8. With the torn one
    // that makes two dropped out of four.
    f.write(torn + "\n\xff\xfe\n");
    f.write(assistant({TextBlock{"after"}})->toJsonLine() + "\n");
    f.close();
    const std::optional<SidechainRead> r = readSidechainFile(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->lineCount, 4);
    EXPECT_EQ(r->droppedLines, 2);
    ASSERT_EQ(r->messages.size(), 2);
    EXPECT_EQ(messageAs<UserMessage>(r->messages[0])->text, "before");
    EXPECT_TRUE(subagentTranscriptEnded(r->messages));
}

// What stands at a transcript's name may be planted: a link to another file, a FIFO that would
// hold the reader for good, a device that never ends. None is read.
TEST(SidechainRead, ALinkAFifoOrADeviceAtTheNameIsNotRead)
{
    QTemporaryDir dir;
    const QString real = dir.filePath("real.jsonl");
    QFile f(real);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(std::make_shared<UserMessage>(QStringLiteral("another conversation"))->toJsonLine() + "\n");
    f.close();
    // Shows that the target itself can be read, so the refusal below is due to the link and not to
    // the content.
    ASSERT_TRUE(readSidechainFile(real));
    ASSERT_TRUE(QFile::link(real, dir.filePath("link.jsonl")));
    ASSERT_TRUE(QFile::link("/dev/zero", dir.filePath("zero.jsonl")));
    // Opening a FIFO for reading normally blocks until a writer comes, so a reader that simply
    // opened it would hang this test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath("fifo.jsonl")).constData(), 0600), 0);
    for (const char* name : {"link.jsonl", "zero.jsonl", "fifo.jsonl"})
        EXPECT_FALSE(readSidechainFile(dir.filePath(name))) << name;
}

TEST(SidechainRead, AnEndNeedsTextWithoutAToolCall)
{
    EXPECT_FALSE(subagentTranscriptEnded({}));
    EXPECT_FALSE(subagentTranscriptEnded({assistant({TextBlock{"looking"}, grep()})}));
    // The earlier text does not count once a user message follows it, since only the last message
    // is judged.
    EXPECT_FALSE(subagentTranscriptEnded({assistant({TextBlock{"a"}}), std::make_shared<UserMessage>(QStringLiteral("more"))}));
    EXPECT_TRUE(subagentTranscriptEnded({assistant({TextBlock{"done"}})}));
}

TEST_F(TranscriptPageTest, ARunningPageFollowsTheFileUntilTheFinalAnswer)
{
    // Created later than the page opens: polling picks it up.
    auto page = open(QStringLiteral("running"));
    // The file does not exist yet, so this first read fails; loading ends all the same and polling
    // goes on.
    ASSERT_TRUE(test::waitUntil([&] { return !page->loading(); }));
    EXPECT_TRUE(page->polling());
    EXPECT_EQ(page->badgeText(), "running");
    EXPECT_TRUE(settledText(page.get()).contains("Explore (Subagent)")) << settledText(page.get()).toStdString();

    append(line(std::make_shared<UserMessage>(QStringLiteral("Find every caller"))));
    append(line(assistant({TextBlock{"Searching"}, grep()})));
    // Two messages are in, but the last one holds a tool call next to its text, so the page must
    // stay on running.
    ASSERT_TRUE(test::waitUntilAdvancing(timers, SubagentTranscriptPage::kPollMs, [&] { return page->messages().size() == 2; }, 3000));
    EXPECT_TRUE(page->polling());
    EXPECT_TRUE(settledText(page.get()).contains("Find every caller"));

    // A blank line changes nothing: the same rows stay.
    const MessagePtr kept = page->messages()[0];
    append("\n\n");
    timers.advanceMs(2 * SubagentTranscriptPage::kPollMs);
    // Compares pointers, not content: a page that took over a new read would hold new message
    // objects, even for the same text.
    EXPECT_EQ(page->messages()[0], kept);

    // The torn line raises the line count but adds no message, which is why the page ends with
    // three messages from four counted lines.
    append("{torn line\n");
    append(line(assistant({TextBlock{"Found 3 call sites."}})));
    ASSERT_TRUE(test::waitUntilAdvancing(timers, SubagentTranscriptPage::kPollMs, [&] { return page->status() == "completed"; }, 3000));
    EXPECT_FALSE(page->polling());
    EXPECT_EQ(page->badgeText(), "done");
    EXPECT_EQ(page->messages().size(), 3);
    EXPECT_TRUE(settledText(page.get()).contains("Found 3 call sites."));
}

TEST_F(TranscriptPageTest, ALongTitleIsCutOnOneLineBeforeTheBadge)
{
    // The 200 trailing letters make the title far wider than the 360 px page, whatever the font,
    // so it has to be cut.
    const QString description = QString::fromUtf8("Überprüfe alle Aufrufer in 日本語 ") + QString(200, u'y');
    SubagentPageArgs a{QStringLiteral("Explore"), description, false, QString(), QStringLiteral("completed")};
    SubagentTranscriptPage page(nullptr, a);
    page.resize(360, 300);
    page.show();
    const QString title = page.titleText();
    EXPECT_TRUE(title.startsWith(QString::fromUtf8("Explore (Überprüfe"))) << title.toStdString();
    EXPECT_TRUE(title.endsWith(QChar(0x2026)));
    // The badge keeps its place at the right.
    const QString drawn = settledText(&page);
    EXPECT_TRUE(drawn.contains("done")) << drawn.toStdString();
    EXPECT_EQ(drawn.count(u'\n'), 0) << drawn.toStdString();
}

TEST_F(TranscriptPageTest, AFinishedOrPathlessPageReadsOnceAndClosingStopsThePoll)
{
    // The transcript ends in a tool call, yet the page does not poll: a status given as failed is
    // kept and not judged from the file.
    append(line(assistant({TextBlock{"partial"}, grep()})));
    auto done = open(QStringLiteral("failed"));
    ASSERT_TRUE(test::waitUntil([&] { return !done->loading(); }));
    EXPECT_FALSE(done->polling());
    EXPECT_EQ(done->messages().size(), 1);
    EXPECT_EQ(done->badgeText(), "failed");

    auto empty = open(QStringLiteral("killed"), QStringLiteral(""));
    ASSERT_TRUE(test::waitUntil([&] { return !empty->loading(); }));
    EXPECT_TRUE(empty->messages().isEmpty());
    EXPECT_EQ(empty->badgeText(), "stopped");

    auto running = open(QStringLiteral("running"));
    ASSERT_TRUE(running->polling());
    // close() deletes the page through deleteLater, so the unique_ptr has to give it up first or
    // it would be deleted twice. The QPointer turns null when the page is gone.
    QPointer<SubagentTranscriptPage> gone = running.release();
    gone->close();
    EXPECT_FALSE(gone->polling());
    // No event loop runs here to carry out the deferred delete, so it is delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull());
}

} // namespace
