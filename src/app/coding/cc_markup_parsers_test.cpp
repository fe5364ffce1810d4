#include "app/coding/cc_markup_parsers.h"

#include "tests/support/async_test.h"
#include "tests/support/hostile_content.h"
#include "utils/async/on_worker.h"
#include "utils/error.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QFile>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

// The process's resident memory in KiB: now, or at its peak since resetPeak().
qint64 residentKiB(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}
bool resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// Every markup parser of the application, fed nesting far past any budget in every tokenizer
// state: each ends on its worker (refusing the text or reading it shallow) with the event loop
// turning and without growing the process by more than its budget; a parser that takes the
// user's Cancel stops once it is set.
TEST(MarkupParsers, EveryParserTakesNestingInEveryTokenizerStateWithinItsBudget)
{
    constexpr qint64 kMaxGrowthKiB = 512 * 1024;
    const auto cases = test::htmlNestingInEveryTokenizerState(100000);
    ASSERT_FALSE(markupParsers().empty());
    for (const MarkupParser& parser : markupParsers()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(parser.name) + ": " + c.name);
            const QByteArray text = c.html.toUtf8();
            const qint64 before = residentKiB("VmRSS:");
            const bool peakReset = resetPeak();
            QFuture<void> done = QtConcurrent::run(blockingWorkPool(), [&] {
                try {
                    parser.parse(text, nullptr);
                } catch (const std::exception&) {
                    // refused: as good as read within the budget
                }
            });
            EXPECT_TRUE(test::waitUntil([&] { return done.isFinished(); }, 120000));
            done.waitForFinished();
            if (peakReset) // else the peak is that of the tests before
                EXPECT_LT(residentKiB("VmHWM:") - before, kMaxGrowthKiB);
        }
        if (parser.stops) {
            std::atomic<bool> cancelled{true};
            EXPECT_THROW(parser.parse(test::flatBookmarkFile(20000).toUtf8(), &cancelled), CancelledError) << parser.name;
        }
    }
}

} // namespace
} // namespace tallisk
