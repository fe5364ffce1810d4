/*
 * Checks a progress entry's clamped ratio and partial copies, then drives a reporter through
 * reports, cancels and clears. The calls within a test build on one another, so their order
 * matters. Expectations read the state back through entry() and state(), and count changed()
 * signals and action runs.
 */
#include "services/mcp/mcp_progress_reporter.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tallisk {
namespace {

TEST(McpProgressReporter, RatioAndCopyWith)
{
    McpToolProgress p;
    EXPECT_FALSE(p.ratio());
    p = p.copyWith(5, 0);
    EXPECT_FALSE(p.ratio()) << "a zero total has no ratio";
    // 12 of 10 is held at 1.0 and -3 of 10 at 0.0, so a server that overshoots cannot push the
    // ratio out of range.
    EXPECT_EQ(p.copyWith(12, 10).ratio(), 1.0);
    EXPECT_EQ(p.copyWith(-3, 10).ratio(), 0.0);
    EXPECT_DOUBLE_EQ(*p.copyWith(1, 4).ratio(), 0.25);
    // A message alone keeps the last progress and total.
    const McpToolProgress messaged = p.copyWith(1, 4).copyWith(std::nullopt, std::nullopt, QString("half"));
    EXPECT_EQ(messaged.progress, 1.0);
    EXPECT_EQ(messaged.total, 4.0);
    EXPECT_EQ(messaged.message, "half");
}

TEST(McpProgressReporter, LifecycleOfOneCall)
{
    McpProgressReporter r;
    int published = 0;
    QObject::connect(&r, &McpProgressReporter::changed, [&] { ++published; });

    r.report("a", QString("warming up"), std::nullopt, std::nullopt);
    ASSERT_TRUE(r.entry("a"));
    EXPECT_TRUE(r.entry("a")->startedAt.isValid()) << "report without start creates the entry";
    const QDateTime started = r.entry("a")->startedAt;
    r.start("a");
    EXPECT_EQ(r.entry("a")->startedAt, started) << "start keeps an existing entry";
    r.report("a", std::nullopt, 3, 6);
    EXPECT_EQ(r.entry("a")->message, "warming up");
    EXPECT_DOUBLE_EQ(*r.entry("a")->ratio(), 0.5);

    int cancels = 0;
    r.registerCancel("a", [&] { ++cancels; });
    r.cancel("a");
    r.cancel("a");
    EXPECT_EQ(cancels, 2) << "each cancel runs the action again";
    EXPECT_TRUE(r.entry("a")->cancelRequested);

    r.clear("a");
    EXPECT_FALSE(r.entry("a"));
    r.cancel("a");
    EXPECT_EQ(cancels, 2) << "clear drops the action too";
    r.report("a", std::nullopt, 1, std::nullopt);
    EXPECT_FALSE(r.entry("a")->cancelRequested) << "a later report starts a new entry";
    // Nine calls on the reporter lead to six signals, so one notification too many or too few
    // fails here even when the entries are right.
    EXPECT_EQ(published, 6);
}

TEST(McpProgressReporter, CallsStayApartAndAFailingCancelIsContained)
{
    McpProgressReporter r;
    r.start("a");
    r.start("b");
    r.registerCancel("b", [] { throw std::runtime_error("boom"); });
    // Taken by value: a reference would follow the reporter's own state and show the later cancel.
    const McpProgressReporter::State before = r.state();
    EXPECT_NO_THROW(r.cancel("b"));
    EXPECT_TRUE(r.entry("b")->cancelRequested);
    EXPECT_FALSE(r.entry("a")->cancelRequested);
    EXPECT_FALSE(before.value("b").cancelRequested) << "a published state is never changed afterwards";
    // An action that clears its own entry while it runs.
    r.registerCancel("a", [&] { r.clear("a"); });
    // The action removes its own entry and registration while cancel() is still running.
    r.cancel("a");
    EXPECT_FALSE(r.entry("a"));
    McpProgressReporter empty;
    EXPECT_NO_THROW(empty.cancel("nobody"));
    EXPECT_TRUE(empty.state().isEmpty());
}

} // namespace
} // namespace tallisk
