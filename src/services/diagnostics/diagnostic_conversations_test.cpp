/*
 * Checks how a conversation snapshot picks, cleans and reports transcript files, using a real
 * folder tree in a temporary directory. The fixture supplies the sessions path, a seven-day window
 * ending now and a snapshot call fixed to account u1 and project p1. A test first puts its
 * transcripts in place, then takes the snapshot, then compares two results: the manifest, which
 * tells status and omissions, and the files, which hold the cleaned bytes.
 */
#include "services/diagnostics/diagnostic_conversations.h"

#include "utils/time.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

QString convUuid(int n)
{
    // The number is padded to twelve decimal digits, so 3 gives
    // 00000000-0000-4000-8000-000000000003.
    return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
}

void writeConvFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    // A failed assertion leaves this helper but not the calling test, which then goes on without
    // the file.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

class ConversationsTest : public ::testing::Test {
protected:
    QString sessions() const { return QDir(tmp.path()).filePath(QStringLiteral("user_u1/projects/p1/sessions")); }
    QString transcript(const QString& id) const { return QDir(sessions()).filePath(id + QStringLiteral(".jsonl")); }

    DiagnosticConversationSnapshot snapshot(const QStringList& ids, const std::vector<Json>& events = {},
                                            const QHash<QString, std::optional<QString>>& tails = {})
    {
        DiagnosticConversations c(DiagnosticRedaction(QStringLiteral("k")), tmp.path());
        return c.snapshot(tails, events, start, QStringLiteral("p1"), ids, end, QStringLiteral("u1"));
    }

    static QStringList reasons(const Json& manifest)
    {
        QStringList out;
        for (const Json& o : manifest["omissions"])
            out << QString::fromStdString(o["reason"].get<std::string>());
        return out;
    }

    QTemporaryDir tmp;
    // start is computed from end, so end has to be declared first: members are initialised in
    // declaration order.
    QDateTime end = QDateTime::currentDateTimeUtc();
    QDateTime start = end.addDays(-7);
};

} // namespace

TEST_F(ConversationsTest, SelectionLimitsAndIds)
{
    QDir().mkpath(sessions());
    QStringList ids;
    for (int i = 1; i <= 13; ++i)
        ids << convUuid(i);
    // Together with the loop this makes 14 distinct well-formed ids: 13 numbered ones and the
    // upper-case one. Twelve fit the limit and 2 are over it; the 12 selected ones have no file,
    // hence 12 missing.
    ids << QStringLiteral("hash:0123") << QStringLiteral("word") << QStringLiteral("ABCDEF00-0000-4000-8000-00000000AB99")
        << convUuid(1);
    const auto snap = snapshot(ids);
    const QStringList r = reasons(snap.manifest);
    EXPECT_EQ(r.count(QStringLiteral("session_count_limit")), 2); // the 13th and an upper-case one; the repeated first is no new one
    EXPECT_EQ(r.count(QStringLiteral("unresolvable_historical_session_id")), 1);
    EXPECT_EQ(r.count(QStringLiteral("invalid_session_id")), 1);
    EXPECT_EQ(r.count(QStringLiteral("selected_session_missing")), 12);
    EXPECT_EQ(snap.manifest["complete"], false);
    EXPECT_EQ(snap.manifest["limits"]["sessions"], 12);
}

TEST_F(ConversationsTest, SanitisesLinesAndReportsTheirState)
{
    const QString id = convUuid(1);
    QByteArray lines;
    lines += R"({"type":"user","uuid":"u-1","content":[{"type":"image","media_type":"image/png","data":"iVBORw0KGgo="}]})" "\n";
    lines += R"({"type":"assistant","uuid":"a-1","text":"look data:image/png;base64,iVBORw0KGgoAAAA= here","api_key":"k-1",)"
             R"("args":["--token","t-1","--api-key=k-2","-v"],"nested":"{\"password\": \"p-1\"}","agent_id":"agent7"})" "\n";
    // This parses as JSON but is an array, not an object; it is the one line counted in
    // invalid_lines.
    lines += "[1,2]\n";
    // The last record is a tool line, yet the expected active tail is the assistant's a-1 before
    // it.
    lines += R"({"type":"tool","uuid":"tool-1","tool_call_id":"c"})" "\n";
    writeConvFile(transcript(id), lines);
    // This event lies five seconds before the window's end and belongs to u1, so it adds a second
    // selection reason to an id that was also requested directly.
    const std::vector<Json> events{Json{{"utc", isoUtc(end.addSecs(-5))},
                                        {"event", "tool.result_failure"},
                                        {"error", {{"type", "E"}}},
                                        {"fields", {{"session_id", id.toStdString()}, {"user_id", "u1"}}}},
                                   Json{{"utc", isoUtc(end.addSecs(-5))},
                                        {"event", "x"},
                                        {"fields", {{"session_id", convUuid(2).toStdString()}, {"user_id", "other"}, {"outcome", "error"}}}}};
    const auto snap = snapshot({id}, events);
    const QByteArray out = snap.files.value(QStringLiteral("conversations/p1/%1.jsonl").arg(id));
    for (const char* gone : {"iVBORw0KGgo", "k-1", "t-1\"", "k-2", "p-1"})
        EXPECT_FALSE(out.contains(gone)) << gone << "\n" << out.toStdString();
    EXPECT_TRUE(out.contains("[omitted: attachment binary payload]"));
    EXPECT_TRUE(out.contains("look [omitted: attachment base64 data] here"));
    EXPECT_TRUE(out.contains(R"("--token","[REDACTED]","--api-key=[REDACTED]","-v")"));
    const Json& record = snap.manifest["files"][0];
    EXPECT_EQ(record["status"], "partial");
    EXPECT_EQ(record["invalid_lines"], 1);
    EXPECT_EQ(record["active_tail"], "a-1");
    EXPECT_EQ(record["selection_reasons"],
              Json({"explicit_current_or_requested_session", "windowed_error_tool_failure_or_abnormal_model_evidence"}));
    const QStringList r = reasons(snap.manifest);
    // The assistant line names agent7, and no file was written for it.
    EXPECT_TRUE(r.contains(QStringLiteral("referenced_sidechain_missing")));
    // The other account's failure event selected nothing.
    EXPECT_EQ(snap.manifest["files"].size(), 1u);

    // An in-memory pin wins, a null one too.
    const auto pinned = snapshot({id}, {}, {{id, std::nullopt}});
    EXPECT_TRUE(pinned.manifest["files"][0]["active_tail"].is_null());
    EXPECT_EQ(pinned.manifest["files"][0]["active_tail_certain"], true);
}

TEST_F(ConversationsTest, ReadsOnlyTheTailOfALargeFile)
{
    const QString id = convUuid(3);
    QByteArray big;
    // One line is 33 + 1000 + 3 = 1036 bytes, so the loop stops after 5061 lines at 5243196 bytes.
    // The last 2097152 bytes then start inside a line: 2024 whole lines take 2096864, which leaves
    // 288 bytes of a broken one.
    const QByteArray line = R"({"type":"user","uuid":"x","pad":")" + QByteArray(1000, 'a') + "\"}\n";
    while (big.size() < 5 * 1048576)
        big += line;
    writeConvFile(transcript(id), big);
    const auto snap = snapshot({id});
    const Json& record = snap.manifest["files"][0];
    EXPECT_EQ(record["read_strategy"], "recent_tail");
    EXPECT_EQ(record["read_bytes"], 2097152);
    EXPECT_EQ(record["status"], "partial");
    EXPECT_LE(snap.files.value(QStringLiteral("conversations/p1/%1.jsonl").arg(id)).size(), 2097152);
}

TEST_F(ConversationsTest, LinksAreNeverFollowed)
{
    const QString id = convUuid(4);
    const QString real = QDir(tmp.path()).filePath(QStringLiteral("elsewhere.jsonl"));
    writeConvFile(real, R"({"type":"user","uuid":"secret"})" "\n");
    QDir().mkpath(sessions());
    // The link sits where the transcript is expected and points to a readable file outside the
    // sessions folder, so a plain open would succeed.
    ASSERT_TRUE(QFile::link(real, transcript(id)));
    const auto snap = snapshot({id});
    EXPECT_EQ(snap.manifest["files"][0]["status"], "missing_or_unsafe");
    // The manifest still has a record for the session; just its content is withheld.
    EXPECT_TRUE(snap.files.entries().empty());
    EXPECT_FALSE(DiagnosticConversations::isSafeFolder(transcript(id)));
    EXPECT_FALSE(DiagnosticConversations::isId(QString(129, u'a')));
    EXPECT_FALSE(DiagnosticConversations::isId(QStringLiteral("_x")));
}
