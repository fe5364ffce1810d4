/*
 * Runs diagnoseLlmStream over scripted event lists and compares two things: the events the
 * consumer receives and the exact text of the reports, in order. A scripted generator moves a
 * manual clock forward before each event, so time limits are met to the millisecond without
 * waiting. The consumer can stop early, which exercises the dropped stream, and the generator can
 * throw after its last event. A second test checks how finish reasons are narrowed for
 * diagnostics.
 */
#include "services/api/diagnose_llm_stream.h"

#include "tests/support/async_test.h"
#include "utils/async/abort_signal.h"
#include "utils/time.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

// Turns each report into one line of text, so that a single list comparison checks the order, the
// stages, the fields and the number of finish calls.
class RecordingOperation : public LlmStreamOperation {
public:
    void checkpoint(const QString& stage, const Json& fields) override { log << stage + u' ' + toJsonText(fields); }
    void finish(const QString& outcome, const Json& fields, std::exception_ptr error) override
    {
        QString line = QStringLiteral("finish ") + outcome + u' ' + toJsonText(fields);
        if (error) {
            try {
                // An exception_ptr can't be read directly; rethrowing it is the way to reach its
                // message.
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                line += QStringLiteral(" error=") + e.what();
            }
        }
        log << line;
    }
    QStringList log;
};

struct Step {
    // Milliseconds the clock advances before this event is yielded, counted from the event before
    // and not from the start.
    qint64 afterMs;
    LlmStreamEvent event;
};

// Takes the steps by value, because the body runs later, as the consumer pulls, and needs its own
// copy in the frame.
QCoro::AsyncGenerator<LlmStreamEvent> scripted(std::vector<Step> steps, ManualClock* clock, bool failAtEnd)
{
    for (Step& s : steps) {
        // Advanced before the yield, so the wrapper reads the new time when it handles this event.
        // Steps of 10, 4999 and 1 put events at 10, 5009 and 5010 ms.
        clock->advanceMs(s.afterMs);
        co_yield s.event;
    }
    if (failAtEnd)
        throw std::runtime_error("connection reset");
}

Task<std::vector<LlmStreamEvent>> collectUpTo(QCoro::AsyncGenerator<LlmStreamEvent> stream, size_t stopAfter)
{
    std::vector<LlmStreamEvent> out;
    auto it = co_await stream.begin();
    while (it != stream.end()) {
        out.push_back(*it);
        // The size is at least 1 here, so a stopAfter of 0 never matches and the stream is read to
        // its end. On a match, stream is dropped with this coroutine while inner still has events.
        if (out.size() == stopAfter)
            co_return out;
        co_await ++it;
    }
    co_return out;
}

TEST(LlmStreamDiagnostics, ReportsProgressAndOutcome)
{
    const LlmStreamEvent done = LlmStreamDone{"end_turn", Json{{"usage", {{"output_tokens", 3}}}}};
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool complete;
        bool protocolError;
        bool aborted;
        bool failAtEnd;
        // 0 reads everything; otherwise the number of events after which the consumer leaves.
        size_t stopAfter;
        // The expected lines in full. In the first case the bytes are 2 for "é", 2 for "ab" and 1
        // for "c", so 5; the tool call and the done event add none.
        QStringList log;
    } cases[] = {
        {"success with progress",
         {{10, LlmTextDelta{QString::fromUtf8("é")}}, {4999, LlmReasoningDelta{"ab"}}, {1, LlmTextDelta{"c"}},
          {100, LlmToolCallReady{{"c1", "Read", "{}"}}}, {0, done}},
         true, false, false, false, 0,
         {R"(first_progress {"ttfb_ms":10,"event_count":1,"bytes_in":2})",
          R"(stream_progress {"event_count":3,"bytes_in":5})",
          R"(finish success {"stream_complete":true,"finish_reason":"other","event_count":5,"bytes_in":5})"}},
        {"done first, without terminal marker", {{3, LlmStreamDone{"pause_turn", Json::object()}}}, false, false, false, false, 0,
         {R"(finish incomplete {"stream_complete":false,"finish_reason":"pause_turn","event_count":1,"bytes_in":0})"}},
        {"in-band error", {{0, LlmTextDelta{"x"}}, {0, LlmStreamDone{"stop", Json::object()}}}, true, true, false, false, 0,
         {R"(first_progress {"ttfb_ms":0,"event_count":1,"bytes_in":1})",
          R"(finish error {"reason":"http_200_error","stream_complete":true,"finish_reason":"stop","event_count":2,"bytes_in":1})"}},
        {"ended early, aborted", {{0, LlmTextDelta{"x"}}}, false, false, true, false, 0,
         {R"(first_progress {"ttfb_ms":0,"event_count":1,"bytes_in":1})",
          R"(finish cancelled {"stream_complete":false,"event_count":1,"bytes_in":1})"}},
        {"bytes of every width", {{0, LlmTextDelta{QString::fromUtf8("a é 树 🌱")}}, {0, LlmReasoningDelta{QString::fromUtf8("🌱🌱")}}}, false, false, false, false, 0,
         {R"(first_progress {"ttfb_ms":0,"event_count":1,"bytes_in":13})",
          R"(finish incomplete {"stream_complete":false,"event_count":2,"bytes_in":21})"}},
        {"ended early", {}, false, false, false, false, 0, {R"(finish incomplete {"stream_complete":false,"event_count":0,"bytes_in":0})"}},
        {"inner stream fails", {{0, LlmTextDelta{"x"}}, {0, LlmTextDelta{"y"}}}, false, false, false, true, 0,
         {R"(first_progress {"ttfb_ms":0,"event_count":1,"bytes_in":1})",
          R"(finish error {"stream_complete":false,"event_count":2} error=connection reset)"}},
        {"consumer stops listening", {{0, LlmTextDelta{"x"}}, {0, LlmTextDelta{"y"}}, {0, done}}, true, false, false, false, 1,
         {R"(first_progress {"ttfb_ms":0,"event_count":1,"bytes_in":1})",
          R"(finish cancelled {"stream_complete":false,"event_count":1,"bytes_in":1})"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        auto operation = std::make_shared<RecordingOperation>();
        auto signal = std::make_shared<AbortSignal>();
        if (c.aborted)
            signal->abort();
        std::vector<LlmStreamEvent> expected;
        for (const Step& s : c.steps)
            expected.push_back(s.event);
        // The consumer sees only the events before it left, so the expected list is cut to match:
        // three steps with stopAfter 1 leave one event.
        if (c.stopAfter)
            expected.resize(c.stopAfter);

        // Without a protocol error an empty function is passed, which also covers the wrapper's
        // handling of a missing callback.
        auto stream = diagnoseLlmStream(operation, scripted(c.steps, &clock, c.failAtEnd), [&] { return c.complete; }, signal,
                                        c.protocolError ? std::function<bool()>([] { return true; }) : std::function<bool()>(), &clock);
        if (c.failAtEnd) {
            // The wrapper must pass the failure on as well as report it. The events received
            // before it are lost with the throw, so only the log is compared.
            EXPECT_THROW(runTask(collectUpTo(std::move(stream), 0)), std::runtime_error);
        } else {
            // The stream is moved in and so ends with the consumer, which lets the "cancelled"
            // line reach the log before it is compared below.
            EXPECT_EQ(runTask(collectUpTo(std::move(stream), c.stopAfter)), expected);
        }
        EXPECT_EQ(operation->log, c.log);
    }
}

// Listed reasons pass through; one outside the list, such as "end_turn", and a missing one both
// become "other".
TEST(StreamEvents, FinishReasons)
{
    const std::pair<std::optional<QString>, const char*> reasons[] = {
        {QString("stop"), "stop"}, {QString("tool_calls"), "tool_calls"}, {QString("pause_turn"), "pause_turn"},
        {QString("max_tokens"), "max_tokens"}, {QString("end_turn"), "other"}, {std::nullopt, "other"}};
    for (const auto& [reason, expected] : reasons)
        EXPECT_EQ(diagnosticFinishReason(reason), expected);
}

} // namespace
