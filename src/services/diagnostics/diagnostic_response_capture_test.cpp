/*
 * Runs DiagnosticResponseCapture against a real journal and evidence store in a temporary folder
 * and checks the JSON it leaves on disk. A test creates a capture, feeds it events or raw
 * payloads, sets the public fields a client would set, then finishes or drops it. Reading the
 * results flushes the store first and parses the evidence files back. The count of open event
 * bytes is shared by the whole process, so a capture left open in one test would disturb the
 * figures in another.
 */
#include "services/diagnostics/diagnostic_response_capture.h"

#include "services/diagnostics/diagnostic_evidence_store.h"
#include "services/diagnostics/diagnostic_journal.h"
#include "utils/async/timeout.h"

#include "tests/support/async_test.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

// Gives a test its own folder, journal, store and operation, so the evidence files found belong to
// that test alone.
class ResponseCaptureTest : public ::testing::Test {
protected:
    // The order matters: the journal is initialized before the store takes its run id and before
    // an operation is started on it.
    ResponseCaptureTest()
    {
        DiagnosticJournal::Options options;
        options.folder = QDir(root.path()).filePath(QStringLiteral("diagnostics"));
        options.nativeCrashFolder = QString();
        // One hour in milliseconds, far longer than a test runs, so the tests rely on explicit
        // flushing and not on this delay.
        options.flushDelayMs = 3600000;
        journal = std::make_unique<DiagnosticJournal>(options);
        runTask(journal->initialize());
        // The folder is asked of the journal whenever the callback runs, so the journal must
        // outlive the store.
        store = std::make_unique<DiagnosticEvidenceStore>([this] { return std::optional<QString>(journal->folder()); },
                                                          journal->runId(), nullptr, journal.get());
        // These two fields reappear in the evidence: the first test expects sess-1 as its session
        // and test as the client in its metadata.
        op = std::make_unique<DiagnosticOperation>(
            journal->startOperation(QStringLiteral("llm.stream"), Json{{"session_id", "sess-1"}, {"client", "test"}}));
    }

    // Passes no session id, so the session in the evidence has to come from the operation. The
    // attempt number is what tells several documents of one test apart.
    std::unique_ptr<DiagnosticResponseCapture> capture(int attempt = 1)
    {
        return std::make_unique<DiagnosticResponseCapture>(*op, attempt, std::nullopt, store.get());
    }

    // Every response evidence written so far, oldest first.
    std::vector<Json> documents()
    {
        // Waits for the store's pending work; listing the folder earlier could miss evidence that
        // is still being prepared or written.
        runTask(store->flush());
        std::vector<std::pair<QDateTime, Json>> found;
        for (const QFileInfo& info : QDir(journal->folder()).entryInfoList(QDir::Files)) {
            // The journal uses the same folder, so other files are passed over by name.
            if (!DiagnosticEvidenceStore::isEvidenceFileName(info.fileName()))
                continue;
            QFile f(info.absoluteFilePath());
            if (f.open(QIODevice::ReadOnly))
                found.emplace_back(info.lastModified(), parseJson(f.readAll()));
        }
        // Files with equal modification times keep their listing order, so tests that compare
        // several documents pick them by attempt id and not by position.
        std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<Json> out;
        for (auto& [_, doc] : found)
            out.push_back(std::move(doc));
        return out;
    }

    // For tests that expect exactly one document. A wrong count is reported with EXPECT because
    // ASSERT cannot be used in a function that returns a value; with no document the result is a
    // null Json.
    Json only()
    {
        std::vector<Json> docs = documents();
        EXPECT_EQ(docs.size(), 1u);
        return docs.empty() ? Json() : docs.front();
    }

    // Members are destroyed in reverse order: the operation, the store, the journal and last the
    // folder. Moving root down would remove the folder while the journal and store still exist.
    QTemporaryDir root;
    std::unique_ptr<DiagnosticJournal> journal;
    std::unique_ptr<DiagnosticEvidenceStore> store;
    std::unique_ptr<DiagnosticOperation> op;
};

Json event(const char* text)
{
    return parseJson(QString::fromUtf8(text));
}

} // namespace

// A stream of typed content blocks: text and tool arguments are joined in the partial, while the
// kept events show a placeholder in their place.
TEST_F(ResponseCaptureTest, VendorStreamReadsOnceInThePartialWithDeltasMasked)
{
    auto c = capture();
    c->metadata = Json{{"status", 200}};
    c->addEvent(event(R"({"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":12}}})"), QStringLiteral("message_start"));
    c->addEvent(event(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"), QStringLiteral("content_block_start"));
    // The pieces become events 2 to 5, after message_start and the first block start. The
    // non-ASCII piece checks that joining keeps UTF-8 text whole.
    const QStringList pieces{QStringLiteral("Hel"), QStringLiteral("lo, "), QStringLiteral("世界"), QStringLiteral("!")};
    for (const QString& p : pieces)
        c->addEvent(Json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", p}}}},
                    QStringLiteral("content_block_delta"));
    c->addEvent(event(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"tu_1","name":"read","input":{}}})"),
                QStringLiteral("content_block_start"));
    // The arguments arrive as two fragments, neither of which is valid JSON alone; joined in order
    // they give {"path":"a.txt"}.
    c->addEvent(event(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"path\":"}})"),
                QStringLiteral("content_block_delta"));
    c->addEvent(event(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"a.txt\"}"}})"),
                QStringLiteral("content_block_delta"));
    c->addEvent(event(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":7}})"), QStringLiteral("message_delta"));
    c->addEvent(event(R"({"type":"message_stop"})"), QStringLiteral("message_stop"));
    c->streamComplete = true;
    // The body's content is empty on purpose, so the text expected below can only come from the
    // events.
    c->body = Json{{"content", Json::array()}, {"stop_reason", "tool_use"}};
    c->finish();

    const Json doc = only();
    EXPECT_EQ(doc["kind"], "response");
    EXPECT_EQ(doc["session_id"], "sess-1");
    const Json& meta = doc["metadata"];
    EXPECT_EQ(meta["outcome"], "success");
    EXPECT_EQ(meta["stream_complete"], true);
    EXPECT_EQ(meta["protocol_error"], false);
    EXPECT_EQ(meta["attempt_id"], 1);
    EXPECT_EQ(meta["client"], "test");
    const Json& partial = doc["payload"]["partial"];
    EXPECT_EQ(partial["text"], "Hello, 世界!");
    EXPECT_EQ(partial["finish_reason"], "tool_use");
    EXPECT_EQ(partial["provider_response_id"], "msg_1");
    // Usage is merged over events: the input count comes from message_start and the output count
    // from message_delta.
    EXPECT_EQ(partial["usage"], Json({{"input_tokens", 12}, {"output_tokens", 7}}));
    ASSERT_EQ(partial["tool_calls"].size(), 1u);
    // The input object from the block start stays empty; the joined fragments are kept beside it
    // as the arguments string. The index is 1 because the text block holds 0.
    EXPECT_EQ(partial["tool_calls"][0],
              Json({{"index", 1}, {"id", "tu_1"}, {"name", "read"}, {"input", Json::object()}, {"arguments", "{\"path\":\"a.txt\"}"}}));
    const Json& events = doc["payload"]["protocol_events"];
    // Two opening events, four text pieces, one tool start, two argument fragments, message_delta
    // and message_stop make 11.
    ASSERT_EQ(events.size(), 11u);
    for (int i = 2; i < 6; ++i)
        EXPECT_EQ(events[size_t(i)]["data"]["delta"]["text"], "[see assembled partial]");
    EXPECT_EQ(events[7]["data"]["delta"]["partial_json"], "[see assembled partial]");
    EXPECT_EQ(events[6]["data"]["content_block"]["name"], "read") << "tool names stay";
    EXPECT_EQ(events[9]["data"]["delta"]["stop_reason"], "tool_use");
}

// A stream of choices without event names, where the id and name of a tool call come only with its
// first fragment and later fragments are matched by index.
TEST_F(ResponseCaptureTest, ChatCompletionsToolArgumentsJoinUnderTheirIndex)
{
    auto c = capture();
    const char* lines[] = {
        R"({"id":"cmpl-1","choices":[{"delta":{"role":"assistant","content":"Let me "}}]})",
        R"({"choices":[{"delta":{"content":"look","reasoning_content":"think"}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"grep","arguments":"{\"q\":"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":""}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"x\"}"}}]}}]})",
        R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"total_tokens":9}})",
    };
    for (const char* l : lines)
        c->addEvent(event(l));
    // Follows the six lines above, so it becomes event 6, and it must not disturb the partial
    // built from them.
    c->addEvent(Json{{"unparseable_payload", "not json {"}}, QStringLiteral("unparseable"));
    c->streamComplete = true;
    c->finish();

    const Json doc = only();
    const Json& partial = doc["payload"]["partial"];
    EXPECT_EQ(partial["text"], "Let me look");
    EXPECT_EQ(partial["reasoning"], "think");
    // The three fragments, the middle one empty, join to {"q":"x"} in one call and do not open a
    // second one.
    EXPECT_EQ(partial["tool_calls"], Json::array({Json{{"index", 0}, {"id", "call_1"}, {"name", "grep"}, {"arguments", "{\"q\":\"x\"}"}}}));
    EXPECT_EQ(partial["finish_reason"], "tool_calls");
    EXPECT_EQ(doc["metadata"]["tool_calls_count"], 1) << "observations come from the partial";
    const Json& events = doc["payload"]["protocol_events"];
    EXPECT_EQ(events[0]["data"]["choices"][0]["delta"]["content"], "[see assembled partial]");
    EXPECT_EQ(events[2]["data"]["choices"][0]["delta"]["tool_calls"][0]["function"]["arguments"], "[see assembled partial]");
    EXPECT_EQ(events[3]["data"]["choices"][0]["delta"]["tool_calls"][0]["function"]["arguments"], "") << "empty stays empty";
    EXPECT_EQ(events[6], Json({{"event", "unparseable"}, {"data", {{"unparseable_payload", "not json {"}}}}));
}

// Four attempts end in different ways without an outcome being passed to the call that counts: an
// unfinished stream is incomplete, an error body or an exception is an error, and a dropped
// capture is cancelled.
TEST_F(ResponseCaptureTest, HowTheStreamEndedGivesTheOutcome)
{
    {
        auto c = capture(1);
        c->addEvent(event(R"({"choices":[{"delta":{"content":"half"}}]})"));
        c->finish();
    }
    {
        auto c = capture(2);
        c->metadata = Json{{"status", 503}};
        c->body = "Service Unavailable";
        c->protocolError = true;
        c->finish();
        // Must change nothing: attempt 2 is still expected as error, and the total stays at four
        // documents.
        c->finish(QStringLiteral("cancelled"));
    }
    {
        auto c = capture(3);
        c->error = std::make_exception_ptr(TimeoutError(QStringLiteral("stream idle")));
        c->finish();
    }
    {
        // Dropped without finish: the attempt was abandoned.
        auto c = capture(4);
        c->addEvent(event(R"({"choices":[{"delta":{"content":"x"}}]})"));
    }
    const std::vector<Json> docs = documents();
    ASSERT_EQ(docs.size(), 4u) << "a capture finished twice records once";
    // Keyed by attempt id, since files written close together may share a modification time.
    std::map<int, Json> byAttempt;
    for (const Json& d : docs)
        byAttempt[d["metadata"]["attempt_id"].get<int>()] = d;
    EXPECT_EQ(byAttempt[1]["metadata"]["outcome"], "incomplete");
    EXPECT_EQ(byAttempt[1]["metadata"]["stream_complete"], false);
    EXPECT_EQ(byAttempt[2]["metadata"]["outcome"], "error");
    EXPECT_EQ(byAttempt[2]["payload"]["body"], "Service Unavailable");
    EXPECT_EQ(byAttempt[2]["metadata"]["status"], 503);
    EXPECT_EQ(byAttempt[3]["metadata"]["outcome"], "error");
    EXPECT_EQ(byAttempt[3]["payload"]["error"], "stream idle");
    EXPECT_EQ(byAttempt[4]["metadata"]["outcome"], "cancelled");
    EXPECT_EQ(DiagnosticResponseCapture::openEventBytes(), 0);
}

// Checks three separate limits: bytes per capture, events per capture, and bytes over all open
// captures.
TEST_F(ResponseCaptureTest, EventLimitsPerCaptureAndOverAllOpenCaptures)
{
    // One such event is a little over 1,000,000 bytes. Two fit in the 2,097,152 of a capture, a
    // third does not, and about 97,000 bytes stay free for small events.
    const Json large = Json{{"blob", std::string(1000000, 'z')}};
    const qint64 largeSize = toJsonBytes(large).size();
    {
        auto c = capture();
        c->addEvent(large);
        c->addEvent(large);
        c->addEvent(large);
        EXPECT_EQ(c->keptEvents(), 2) << "a third would pass 2 MiB";
        c->addEvent(Json{{"small", 1}});
        EXPECT_EQ(c->keptEvents(), 3) << "a later small event still fits";
        EXPECT_EQ(c->omittedEvents(), 1);
        c->finish(QStringLiteral("cancelled"));
    }
    {
        auto c = capture();
        // One event more than the limit of 16384. They are tiny and together stay far below the
        // byte limit, so only the count can cause the omission.
        for (int i = 0; i < DiagnosticResponseCapture::maxEvents + 1; ++i)
            c->addEvent(Json{{"i", i}});
        EXPECT_EQ(c->keptEvents(), DiagnosticResponseCapture::maxEvents);
        EXPECT_EQ(c->omittedEvents(), 1);
    }
    {
        // Each of the four keeps two large events and omits the third. Eight take about 8,000,000
        // of the 8,388,608 bytes allowed, so a ninth is refused even in a fresh capture.
        std::vector<std::unique_ptr<DiagnosticResponseCapture>> open;
        for (int i = 0; i < 4; ++i) {
            open.push_back(capture(i + 1));
            open.back()->addEvent(large);
            open.back()->addEvent(large);
            open.back()->addEvent(large);
        }
        // Four captures hold 8 MB together.
        EXPECT_EQ(DiagnosticResponseCapture::openEventBytes(), 8 * largeSize);
        auto late = capture(9);
        late->addEvent(large);
        EXPECT_EQ(late->keptEvents(), 0) << "the open captures together hold close to 8 MiB";
        // Destroying the captures finishes them, which releases their bytes without an explicit
        // finish.
        open.clear();
        late->addEvent(large);
        EXPECT_EQ(late->keptEvents(), 1) << "finished captures give their bytes back";
    }
    EXPECT_EQ(DiagnosticResponseCapture::openEventBytes(), 0);
    const std::vector<Json> docs = documents();
    ASSERT_FALSE(docs.empty());
    // Holds for whichever document sorts first, because every capture in this test omitted exactly
    // one event.
    EXPECT_EQ(docs.front()["metadata"]["omitted_protocol_events"], 1);
}

// Payloads kept as their bytes and decoded only when the evidence is built give the evidence
// of the same events handed in decoded; what preparing them leaves out reaches the metadata.
TEST_F(ResponseCaptureTest, RawPayloadsGiveTheSameEvidenceAsDecodedEvents)
{
    // Event names come and go and repeat, as in a real stream; the last one's text counts only
    // under its own name.
    const std::pair<std::optional<QString>, QByteArray> payloads[] = {
        {QStringLiteral("chunk"), R"({"id":"c1","choices":[{"index":0,"delta":{"content":"Hi "}}]})"},
        {std::nullopt, R"({"id":"c1","choices":[{"index":0,"delta":{"content":"there","api_key":"sk-live-123"}}]})"},
        {QStringLiteral("ping"), R"({"id":"c1","image":{"type":"base64","data":"aGVsbG8="},"choices":[{"finish_reason":"stop","delta":{}}]})"},
        {QStringLiteral("chunk"), R"({"id":"c1"})"},
        {QStringLiteral("content_block_delta"), R"({"index":0,"delta":{"type":"text_delta","text":"!"}})"},
    };
    // The decoded events go in as attempt 1 and the raw payloads as attempt 2, so the two
    // documents can be told apart.
    for (bool raw : {false, true}) {
        auto c = capture(raw ? 2 : 1);
        // Handed in decoded on both runs, so the raw run mixes both kinds of kept event and must
        // preserve their order. It takes index 0 and shifts the payloads to 1 to 5.
        c->addEvent(Json{{"unparseable_payload", "data: {oops"}}, QStringLiteral("unparseable"));
        for (const auto& [event, p] : payloads) {
            if (raw)
                c->addPayload(p, event);
            else
                c->addEvent(parseJson(p), event);
        }
        if (raw)
            c->addPayload("[1]"); // no map: nothing to keep
        c->streamComplete = true;
        c->finish();
    }
    std::vector<Json> docs = documents();
    ASSERT_EQ(docs.size(), 2u);
    // Chosen by attempt id because the file times may not settle the order; the other document is
    // then found by comparing addresses.
    const Json& decoded = docs[0]["metadata"]["attempt_id"] == 1 ? docs[0] : docs[1];
    const Json& raw = &decoded == &docs[0] ? docs[1] : docs[0];
    EXPECT_EQ(raw["payload"], decoded["payload"]);
    // Copies, because the attempt id, the one intended difference, has to be removed before
    // comparing.
    Json rawMeta = raw["metadata"], decodedMeta = decoded["metadata"];
    rawMeta.erase("attempt_id");
    decodedMeta.erase("attempt_id");
    EXPECT_EQ(rawMeta.dump(), decodedMeta.dump()) << "the same keys in the same order";
    EXPECT_EQ(raw["metadata"]["protocol_payload_omissions"], Json::array({"binary_media"}));
    EXPECT_EQ(raw["payload"]["partial"]["text"], "Hi there!");
    EXPECT_EQ(raw["payload"]["protocol_events"][4]["event"], "chunk");
    EXPECT_FALSE(raw["payload"]["protocol_events"][2].contains("event"));
    EXPECT_EQ(raw["payload"]["protocol_events"][2]["data"]["choices"][0]["delta"]["api_key"], "[REDACTED]");

    // Raw payloads count toward the limits by their own size.
    auto c = capture(3);
    // The wrapper adds 11 bytes, giving 1,000,011. Two make 2,000,022 and fit; a third would make
    // 3,000,033 and pass the limit of 2,097,152.
    const QByteArray large = "{\"blob\":\"" + QByteArray(1000000, 'z') + "\"}";
    for (int i = 0; i < 3; ++i)
        c->addPayload(large);
    EXPECT_EQ(c->keptEvents(), 2);
    EXPECT_EQ(c->omittedEvents(), 1);
    EXPECT_EQ(DiagnosticResponseCapture::openEventBytes(), 2 * large.size());
    c->finish(QStringLiteral("cancelled"));
    EXPECT_EQ(DiagnosticResponseCapture::openEventBytes(), 0);
}
