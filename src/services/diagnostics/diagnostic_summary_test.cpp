/*
 * Builds journal segments by hand as JSON lines, feeds them to DiagnosticSummary::build as a
 * single in-memory archive entry and checks the counts, findings and related sessions that come
 * out. One test mixes outcomes, an operation without an end, a hashed session id and a line that
 * is not JSON. The other passes the limit on stored findings.
 */
#include "services/diagnostics/diagnostic_summary.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

QByteArray summaryLine(const char* event, Json fields, Json extra = Json::object())
{
    Json e{{"schema", 1}, {"run_id", "r"}, {"sequence", 1}, {"utc", "2025-03-01T00:00:00.000Z"}, {"event", event},
           {"fields", std::move(fields)}};
    // Extra keys land on the envelope beside fields, not inside it, and replace a default of the
    // same name; operation_id and error are passed this way.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        e[it.key()] = it.value();
    return toJsonBytes(e) + '\n';
}

Json buildSummary(const QByteArray& segment, const std::optional<QString>& user = std::nullopt)
{
    DiagnosticArchiveMap archive;
    archive.set(QStringLiteral("logs/events_r_000000.jsonl"), segment);
    return DiagnosticSummary::build(archive, user);
}

} // namespace

TEST(DiagnosticSummary, FindingKindsFromEvents)
{
    const Json error{{"type", "E"}, {"message", nullptr}};
    const QByteArray segment =
        summaryLine("a.end", {{"outcome", "cancelled"}, {"session_id", "s-cancel"}}, {{"error", error}})
        + summaryLine("b.end", {{"outcome", "failure"}, {"error", "boom"}, {"session_id", "s-fail"}})
        + summaryLine("c.end", {{"outcome", "cancelled"}}) + summaryLine("d.end", {{"outcome", "success"}})
        + summaryLine("op.start", {{"session_id", "s-op"}, {"user_id", "bob"}}, {{"operation_id", "o1"}})
        + summaryLine("op.progress", {{"finish_reason", "length"}}, {{"operation_id", "o1"}})
        + summaryLine("x", {{"session_id", "hash:abcdefabcdefabcdefabcdef"}, {"outcome", "error"}}) + "plain text\n";
    // Four identical tool starts in one turn give a single repeated_tool_review finding, not one
    // per start.
    const Json s = buildSummary(segment + summaryLine("tool.execute.start", {{"turn_id", "t"}, {"tool", "Bash"}}).repeated(4));
    EXPECT_EQ(s["finding_counts"]["cancelled_or_blocked"], 2);
    EXPECT_FALSE(s["finding_counts"].contains("error"));
    // b.end and the x event, whose outcome is error, make these two; a.end carries an error object
    // but counts as cancelled.
    EXPECT_EQ(s["finding_counts"]["call_failure"], 2);
    EXPECT_EQ(s["finding_counts"]["incomplete_response"], 1);
    EXPECT_EQ(s["finding_counts"]["repeated_tool_review"], 1);
    EXPECT_EQ(s["legacy_errors_without_message"], 1);
    EXPECT_EQ(s["invalid_evidence_records"], 1);
    const Json& findings = s["findings"];
    // Findings follow line order: a.end is 0, b.end 1, c.end 2 and d.end adds none, so the
    // progress event is 3.
    EXPECT_EQ(findings[1]["reason"], "boom");
    // The progress event borrows its operation's start fields.
    EXPECT_EQ(findings[3]["kind"], "incomplete_response");
    EXPECT_EQ(findings[3]["session_id"], "s-op");
    const Json related = s["related_session_ids"];
    EXPECT_EQ(std::count(related.begin(), related.end(), Json("hash:abcdefabcdefabcdefabcdef")), 0);
    EXPECT_EQ(std::count(related.begin(), related.end(), Json("s-op")), 1);
    // Signed in as someone else, bob's session is not related; sessions without a user are.
    const Json other = buildSummary(segment, QStringLiteral("alice"))["related_session_ids"];
    EXPECT_EQ(std::count(other.begin(), other.end(), Json("s-op")), 0);
    EXPECT_EQ(std::count(other.begin(), other.end(), Json("s-fail")), 1);
}

TEST(DiagnosticSummary, CapsFindings)
{
    QByteArray many;
    // Identical lines still count one by one: 300 failures give 256 stored findings and 300 - 256
    // = 44 omitted, while finding_counts keeps the full 300.
    for (int i = 0; i < 300; ++i)
        many += summaryLine("t.end", {{"outcome", "failure"}});
    const Json s = buildSummary(many);
    EXPECT_EQ(s["findings"].size(), 256u);
    EXPECT_EQ(s["findings_omitted"], 44);
    EXPECT_EQ(s["finding_counts"]["call_failure"], 300);
}
