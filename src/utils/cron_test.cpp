/*
 * Checks the cron parser, the search for the next run and the English phrases against tables of
 * expected results, then compares the search with the npm package cron-parser run in Node.
 * Wall-clock times are built in the local zone and cross to the script and back as epoch
 * milliseconds. A table of known departures is read twice in the comparison: first to leave those
 * expressions out of the equality check, then to demand that each still differs somewhere.
 */
#include "utils/cron.h"

#include "tests/support/node_json.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// The zone is the machine's own, so the tables hold wall-clock times and not fixed instants.
// Seconds default to 0 because every expected run is a whole minute.
QDateTime local(int y, int mo, int d, int h, int mi, int s = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime);
}

TEST(Cron, ParsesFieldsAndRejectsEverythingOutsideTheDialect)
{
    const auto all = parseCronExpression("*/15 0-7 1,15,15 */5 5-7");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->minutes, (QList<int>{0, 15, 30, 45}));
    EXPECT_EQ(all->hours, (QList<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(all->daysOfMonth, (QList<int>{1, 15}));
    EXPECT_EQ(all->months, (QList<int>{1, 6, 11}));
    EXPECT_EQ(all->daysOfWeek, (QList<int>{0, 5, 6}));

    // 0-7 names Sunday twice, yet must equal the star's seven days, because computeNextCronRun
    // tells a restricted day field by its list.
    EXPECT_EQ(parseCronExpression("* * * * 0-7")->daysOfWeek, parseCronExpression("* * * * *")->daysOfWeek);
    EXPECT_EQ(parseCronExpression("* * * * 7")->daysOfWeek, QList<int>{0});
    EXPECT_EQ(parseCronExpression("* * * * */7")->daysOfWeek, QList<int>{0});
    // Outer blanks are ignored, leading zeros are plain decimal, and a stepped range counts from
    // its own start: 1, 5, 9, with 13 past the end.
    EXPECT_EQ(parseCronExpression("  007 1-10/4 * * *  ")->hours, (QList<int>{1, 5, 9}));

    // Covers wrong field counts, values just out of range, zero steps, reversed ranges, names,
    // empty list items, a step on a single number and signs. The twenty-digit numbers exceed 64
    // bits and must be refused, not wrapped into range.
    for (const char* bad : {"* * * *", "* * * * * *", "", "60 * * * *", "* 24 * * *", "* * 0 * *",
                            "* * * 13 *", "* * * * 8", "*/0 * * * *", "* * * * */0", "5-3 * * * *",
                            "* * * * MON", "* * * JAN *", "1,,2 * * * *", "1, * * * *", "5/10 * * * *",
                            "? * * * *", "L * * * *", "* * * * 1#2", "-1 * * * *", "+1 * * * *",
                            "* * * * 0-8", "1-5/0 * * * *", "99999999999999999999 * * * *",
                            "*/99999999999999999999 * * * *"})
        EXPECT_FALSE(parseCronExpression(bad)) << bad;
}

TEST(Cron, NextRunSearch)
{
    struct Case {
        const char* expr;
        QDateTime start;
        std::optional<QDateTime> expected;
    };
    // The minute holding the start never counts, even when it fires: 12:00 on June 1 leads to June
    // 8, and 23:30:59 leads to the next day's 23:30. The February 29 row makes the search cross
    // almost four years.
    const QList<Case> cases = {
        {"* * * * *", local(2026, 3, 10, 10, 30, 45), local(2026, 3, 10, 10, 31)},
        // Either day field suffices when both are restricted: 2026-06-01 is a Monday, 06-08 too.
        {"0 12 1 * 1", local(2026, 5, 26, 13, 0), local(2026, 6, 1, 12, 0)},
        {"0 12 1 * 1", local(2026, 6, 1, 12, 0), local(2026, 6, 8, 12, 0)},
        // A full day-of-month list is a star: Mondays only (2026-03-10 is a Tuesday).
        {"0 12 1-31 * 1", local(2026, 3, 10, 9, 0), local(2026, 3, 16, 12, 0)},
        {"0 0 29 2 *", local(2028, 3, 1, 0, 0), local(2032, 2, 29, 0, 0)},
        {"0 0 31 2 *", local(2026, 1, 1, 0, 0), std::nullopt},
        {"0 0 * * *", local(2026, 12, 31, 23, 59), local(2027, 1, 1, 0, 0)},
        {"30 23 * * *", local(2026, 12, 31, 23, 30, 59), local(2027, 1, 1, 23, 30)},
    };
    for (const auto& c : cases) {
        const auto fields = parseCronExpression(c.expr);
        // Stops the test here on a failed parse, since the next line dereferences the result.
        ASSERT_TRUE(fields) << c.expr;
        EXPECT_EQ(computeNextCronRun(*fields, c.start), c.expected)
            << c.expr << " from " << c.start.toString(Qt::ISODate).toStdString();
    }
    // A bad expression and one that never fires both come back as an empty result.
    EXPECT_FALSE(nextCronRunMs("61 * * * *", 0));
    EXPECT_EQ(nextCronRunMs("*/5 * * * *", local(2026, 3, 10, 10, 31, 10).toMSecsSinceEpoch()),
              local(2026, 3, 10, 10, 35).toMSecsSinceEpoch());
}

// Where our dialect deliberately differs from the npm peer.
struct CronDeparture {
    // Compared as exact text with the list in the peer test, so both places must spell the
    // expression alike.
    const char* expr;
    const char* why;
};
const CronDeparture kCronPeerDepartures[] = {
    {"0 12 1-31 * 1", "a full day-of-month list counts as a star here (Mondays only); the peer ORs it in"},
    {"0 0 31 2 *", "no run here; the peer rejects the expression"},
};

// Runs 18 expressions from 4 starts each, 72 cases in one Node process.
TEST(Cron, NextRunsAgreeWithPeer)
{
    const QStringList exprs = {
        "* * * * *", "*/5 * * * *", "0 * * * *", "15 */2 * * *", "0 9 * * 1-5", "30 8 1 * *",
        "0 12 1 * 1", "0 0 29 2 *", "5,10,50 3-20/4 * 2-11/3 *", "0 0 * * 0-7", "0 0 * * 7",
        "59 23 31 12 *", "0 0 13 * 5", "*/7 */7 */7 */7 *", "0 6 * * 6,0", "1-59/29 0 10-20 * 2",
        "0 12 1-31 * 1", "0 0 31 2 *"};
    // A start inside a minute, the year's last minute, the end of February in a common year, and
    // midnight on a leap day, which is itself a match for "0 0 29 2 *" and must be passed over.
    const QList<QDateTime> starts = {local(2026, 1, 5, 10, 30, 45), local(2026, 12, 31, 23, 59, 30),
                                     local(2027, 2, 28, 23, 59), local(2028, 2, 29, 0, 0)};
    // Answers are matched by position, with starts varying fastest: index 5 is the second
    // expression from the second start.
    Json input = Json::array();
    for (const QString& e : exprs)
        for (const QDateTime& s : starts)
            input.push_back({{"expr", e}, {"start", s.toMSecsSinceEpoch()}});

    // A throw becomes null for that case alone, so one rejected expression doesn't lose the
    // others. No zone is passed, so Node must run in the same local zone as this process.
    const Json peer = test::runNodeJson(R"(
        const { CronExpressionParser } = require('cron-parser');
        const cases = JSON.parse(require('fs').readFileSync(0, 'utf8'));
        console.log(JSON.stringify(cases.map(c => {
            try { return CronExpressionParser.parse(c.expr, { currentDate: new Date(c.start) }).next().getTime(); }
            catch (e) { return null; }
        })));)",
                                          input);
    ASSERT_EQ(peer.size(), input.size());
    for (size_t i = 0; i < input.size(); ++i) {
        const QString expr = QString::fromStdString(input[i]["expr"].get<std::string>());
        const auto ours = nextCronRunMs(expr, input[i]["start"].get<qint64>());
        // Null maps to an empty optional, so no run on both sides compares equal.
        const std::optional<qint64> theirs = peer[i].is_null() ? std::nullopt : std::optional<qint64>(peer[i].get<qint64>());
        const bool departs = std::any_of(std::begin(kCronPeerDepartures), std::end(kCronPeerDepartures),
                                         [&](const CronDeparture& d) { return expr == QLatin1String(d.expr); });
        if (!departs) {
            EXPECT_EQ(ours, theirs) << expr.toStdString() << " from " << input[i]["start"].dump();
        }
    }
    // The departures really differ, so the table stays honest.
    for (const CronDeparture& d : kCronPeerDepartures) {
        // One differing start is enough. From Monday 2026-01-05 10:30:45, "0 12 1-31 * 1" gives
        // noon that day under either reading.
        bool differs = false;
        for (size_t i = 0; i < input.size(); ++i) {
            if (input[i]["expr"] != d.expr)
                continue;
            const auto ours = nextCronRunMs(d.expr, input[i]["start"].get<qint64>());
            // A missing value on either side counts as a difference, even when both are missing,
            // and the order of the tests keeps the empty optional from being dereferenced.
            differs |= !ours || peer[i].is_null() || *ours != peer[i].get<qint64>();
        }
        EXPECT_TRUE(differs) << d.expr << ": " << d.why;
    }
}

TEST(Cron, HumanPhrases)
{
    // Hour 0 reads as 12 AM and hour 12 as 12 PM, with minutes padded to two digits. Shapes
    // without a phrase must return the input exactly, outer blanks included.
    const QList<std::pair<QString, QString>> cases = {
        {"*/5 * * * *", "Every 5 minutes"},     {"*/1 * * * *", "Every minute"},
        {"0 * * * *", "Every hour"},            {"7 * * * *", "Every hour at :07"},
        {"0 */2 * * *", "Every 2 hours"},       {"15 */1 * * *", "Every hour at :15"},
        {"0 0 * * *", "Every day at 12:00 AM"}, {"5 9 * * *", "Every day at 9:05 AM"},
        {"30 12 * * *", "Every day at 12:30 PM"}, {"59 23 * * *", "Every day at 11:59 PM"},
        {"0 9 * * 1", "Every Monday at 9:00 AM"}, {"0 9 * * 7", "Every Sunday at 9:00 AM"},
        {"0 9 * * 1-5", "Weekdays at 9:00 AM"}, {"007 13 * * *", "Every day at 1:07 PM"},
        {"* * * * *", "* * * * *"},             {"0 9 1 * *", "0 9 1 * *"},
        {"0 9 * * 1,3", "0 9 * * 1,3"},         {"  * * * * *  ", "  * * * * *  "},
        {" 0 9 1 * * ", " 0 9 1 * * "},          {"0 9 * *", "0 9 * *"},
    };
    for (const auto& [expr, phrase] : cases)
        EXPECT_EQ(cronToHuman(expr), phrase) << expr.toStdString();
}

} // namespace
