/*
 * Checks the dictation controller against a scripted recogniser that the tests drive by hand, with
 * results, errors, statuses, and starts or stops that fail or hang. The Dictation fixture ties a
 * backend, its recogniser and a controller together and records the reported texts and failures in
 * order. Tests that depend on a time limit create ManualTimers before the fixture and move time
 * themselves. Where a dictation ends in a detached task, waitUntil waits for the result.
 */
#include "services/speech/dictation_controller.h"

#include "tests/support/async_test.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;
using test::waitUntil;

// Runs task to its end while the test's time moves on a step at a time.
void runAdvancing(ManualTimers& timers, Task<void> task)
{
    EXPECT_TRUE(test::waitUntilAdvancing(timers, 100, [&] { return task.isDone(); }));
    runTask(std::move(task));
}

// Member order matters: make() runs while the members are being built and needs the backend, and
// the controller, declared last, is destroyed before the backend and the lists its callbacks write
// to.
struct Dictation {
    SystemSpeechDictationBackend backend{std::make_unique<ScriptedSpeechRecognizer>()};
    ScriptedSpeechRecognizer& recognizer = static_cast<ScriptedSpeechRecognizer&>(backend.recognizer());
    QStringList texts;
    QList<DictationFailure> failures;
    std::unique_ptr<DictationController> controller = make();

    // Controllers made here share the backend and both lists, so a second one competes for the
    // same recogniser and its failures land beside those of the first.
    std::unique_ptr<DictationController> make()
    {
        return std::make_unique<DictationController>([this](const QString& t) { texts << t; },
                                                     [this](DictationFailure f) { failures << f; }, backend);
    }
};

// The product's recogniser where the system has none: a start says so at once and shows no phase
// of a dictation, so nothing pretends to listen.
TEST(DictationController, WithoutASpeechServiceAStartSaysSoAndShowsNoPhase)
{
    SystemSpeechDictationBackend backend(createPlatformSpeechRecognizer());
    if (backend.available())
        GTEST_SKIP() << "this system has a speech service";
    QList<DictationFailure> failures;
    DictationController controller([](const QString&) {}, [&](DictationFailure f) { failures << f; }, backend);
    int changes = 0;
    QObject::connect(&controller, &DictationController::changed, [&] { ++changes; });
    runTask(controller.start(QStringLiteral("en-US")));
    EXPECT_EQ(failures, QList<DictationFailure>{DictationFailure::notSupported});
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(controller.phase(), DictationPhase::idle);
    runTask(controller.stop());
    EXPECT_EQ(failures.size(), 1) << "stopping a dictation that never began blames nothing";
}

TEST(DictationController, TranscriptGrowsAndStopKeepsIt)
{
    Dictation d;
    runTask(d.controller->start("en-US"));
    EXPECT_EQ(d.controller->phase(), DictationPhase::listening);
    EXPECT_EQ(d.recognizer.lastOptions.localeId, "en-US");
    // The backend's listen() sets the locale and nothing else, so these three values are the
    // defaults of SpeechListenOptions.
    EXPECT_EQ(d.recognizer.lastOptions.listenForSeconds, 60);
    EXPECT_TRUE(d.recognizer.lastOptions.partialResults);
    EXPECT_FALSE(d.recognizer.lastOptions.onDevice);

    d.recognizer.emitResult("", false); // nothing heard yet: not reported
    d.recognizer.emitResult("hello", false);
    d.recognizer.emitResult("hello wörld 你好", false);
    runTask(d.controller->stop());
    EXPECT_EQ(d.controller->phase(), DictationPhase::idle);
    // The last text comes twice, first as a partial result and then as the final one that the stop
    // brings; onResult does not drop repeats.
    EXPECT_EQ(d.texts, (QStringList{"hello", "hello wörld 你好", "hello wörld 你好"}));
    EXPECT_EQ(d.controller->text(), "hello wörld 你好");
    EXPECT_FALSE(d.controller->hasFailed());
    EXPECT_TRUE(d.failures.isEmpty());
    EXPECT_EQ(d.recognizer.stopCount, 1);
    EXPECT_EQ(d.recognizer.cancelCount, 1);
}

TEST(DictationController, EmptyResultAfterWordsClearsTheText)
{
    Dictation d;
    runTask(d.controller->start("en-US"));
    d.recognizer.emitResult("xy", false);
    // The text is "xy" by now, so the empty result passes the check in onResult and replaces it.
    d.recognizer.emitResult("", false);
    EXPECT_EQ(d.texts, (QStringList{"xy", ""}));
    runTask(d.controller->cancel());
}

TEST(DictationController, ErrorCodesMapToFailuresOncePerDictation)
{
    const std::pair<const char*, DictationFailure> table[] = {
        {"error_language_unavailable", DictationFailure::languageUnavailable},
        {"error_language_not_supported", DictationFailure::languageUnavailable},
        {"error_permission", DictationFailure::permission},
        {"error_insufficient_permissions", DictationFailure::permission},
        {"error_busy", DictationFailure::busy},
        {"error_recognizer_busy", DictationFailure::busy},
        {"error_audio", DictationFailure::audio},
        {"error_audio_error", DictationFailure::audio},
        {"error_stream_ended", DictationFailure::audio},
        {"error_recognizer_inactive", DictationFailure::audio},
        {"error_network", DictationFailure::unavailable},
    };
    for (const auto& [code, failure] : table) {
        SCOPED_TRACE(code);
        Dictation d;
        runTask(d.controller->start("en-US"));
        // This code is not in the mapping and would count as unavailable if onError did not return
        // early for it.
        d.recognizer.emitError("error_audio_interference");
        EXPECT_EQ(d.controller->phase(), DictationPhase::listening);
        d.recognizer.emitError(code);
        // The second error adds nothing: the first has set failed, and fail() reports once per
        // dictation.
        d.recognizer.emitError("error_permission");
        ASSERT_TRUE(waitUntil([&] { return d.controller->phase() == DictationPhase::idle; }));
        EXPECT_EQ(d.failures, QList<DictationFailure>{failure});
        EXPECT_TRUE(d.controller->hasFailed());
    }
}

TEST(DictationController, StartFailuresReportUnavailable)
{
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        Dictation d;
        // Variant 0 makes initialize() return false, variant 1 makes it throw, and variant 2
        // initializes but does not begin to listen. They take different ways through runStart and
        // must end alike, with one failure and a free backend.
        d.recognizer.initializeResult = variant != 0;
        d.recognizer.initializeThrows = variant == 1;
        d.recognizer.startsListening = variant != 2;
        runTask(d.controller->start("en-US"));
        ASSERT_TRUE(waitUntil([&] { return d.controller->phase() == DictationPhase::idle; }));
        EXPECT_EQ(d.failures, QList<DictationFailure>{DictationFailure::unavailable});
        EXPECT_FALSE(d.backend.hasOwner());
    }
}

TEST(DictationController, SecondControllerIsBusyUntilTheFirstEnds)
{
    Dictation d;
    auto other = d.make();
    runTask(d.controller->start("en-US"));
    // attach() refuses the second State, so this start fails as busy and goes back to idle without
    // touching the first dictation.
    runTask(other->start("en-US"));
    EXPECT_EQ(d.failures, QList<DictationFailure>{DictationFailure::busy});
    EXPECT_EQ(other->phase(), DictationPhase::idle);
    runTask(d.controller->stop());
    d.failures.clear();
    runTask(other->start("en-US"));
    EXPECT_EQ(other->phase(), DictationPhase::listening);
    EXPECT_TRUE(d.failures.isEmpty());
    runTask(other->cancel());
}

TEST(DictationController, StopWithoutFinalResultEndsAfterTheWait)
{
    ManualTimers timers;
    Dictation d;
    d.recognizer.deliversFinalOnStop = false;
    runTask(d.controller->start("en-US"));
    Task<void> stopping = d.controller->stop();
    // The shutdown's limit and the wait for the final words.
    ASSERT_TRUE(waitUntil([&] { return timers.pending() == 2; }));
    // At 1999 ms the wait is still running; the next millisecond ends it. Missing final words are
    // no failure, so the list stays empty.
    timers.advanceMs(DictationController::kFinalResultWaitMs - 1);
    EXPECT_EQ(d.controller->phase(), DictationPhase::stopping);
    timers.advanceMs(1);
    runTask(std::move(stopping));
    EXPECT_EQ(d.controller->phase(), DictationPhase::idle);
    EXPECT_TRUE(d.failures.isEmpty());
}

TEST(DictationController, HungStopReportsUnresponsiveAndRefusesStartsUntilItReturns)
{
    ManualTimers timers;
    Dictation d;
    d.recognizer.stopHangs = true;
    runTask(d.controller->start("en-US"));
    Task<void> stopping = d.controller->stop();
    // One timer and not two: runFinish is held inside stop() and has not reached the wait for the
    // final words.
    ASSERT_TRUE(waitUntil([&] { return timers.pending() == 1; })) << "the shutdown's limit waits";
    timers.advanceMs(DictationController::kShutdownLimitMs - 1);
    EXPECT_TRUE(d.failures.isEmpty());
    timers.advanceMs(1);
    runTask(std::move(stopping));
    EXPECT_EQ(d.controller->phase(), DictationPhase::idle);
    EXPECT_EQ(d.failures, QList<DictationFailure>{DictationFailure::unresponsive});
    EXPECT_TRUE(d.controller->hasFailed());

    runTask(d.controller->start("en-US"));
    EXPECT_EQ(d.failures.size(), 2);
    EXPECT_EQ(d.controller->phase(), DictationPhase::idle);

    d.recognizer.stopHangs = false;
    // The timeout has completed finalResult, so the released run gets to its reset without the
    // timers moving again. clearPendingShutdown then turns hasFailed() back to false.
    d.recognizer.releaseStop();
    ASSERT_TRUE(waitUntil([&] { return !d.controller->hasFailed(); }));
    runTask(d.controller->start("en-US"));
    EXPECT_EQ(d.controller->phase(), DictationPhase::listening);
    runTask(d.controller->cancel());
}

TEST(DictationController, StartDuringShutdownIsQueuedAndCancelDropsIt)
{
    ManualTimers timers;
    Dictation d;
    d.recognizer.deliversFinalOnStop = false;
    runTask(d.controller->start("en-US"));
    auto stopping = d.controller->stop();
    EXPECT_EQ(d.controller->phase(), DictationPhase::stopping);
    auto first = d.controller->start("de-DE");
    // This start raises the generation, so the de-DE one finds its number outdated and returns.
    // That leaves two listens in all, en-US and fr-FR.
    auto second = d.controller->start("fr-FR");
    EXPECT_TRUE(d.controller->hasQueuedRestart());
    // No final words come: the stop ends when their wait does, and the queued start follows.
    runAdvancing(timers, std::move(stopping));
    runAdvancing(timers, std::move(first));
    runAdvancing(timers, std::move(second));
    EXPECT_EQ(d.controller->phase(), DictationPhase::listening);
    EXPECT_EQ(d.recognizer.lastOptions.localeId, "fr-FR");
    EXPECT_EQ(d.recognizer.listenCount, 2);

    auto stopAgain = d.controller->stop();
    auto queued = d.controller->start("ja-JP");
    // With ja-JP queued, cancel() drops that start and lets the stop run out. The queued task then
    // ends without listening, so the count stays at 2.
    runAdvancing(timers, d.controller->cancel());
    EXPECT_FALSE(d.controller->hasQueuedRestart());
    runAdvancing(timers, std::move(stopAgain));
    runAdvancing(timers, std::move(queued));
    EXPECT_EQ(d.controller->phase(), DictationPhase::idle);
    EXPECT_EQ(d.recognizer.listenCount, 2);
}

TEST(DictationController, RecognizerFinishingStopsTheDictation)
{
    Dictation d;
    runTask(d.controller->start("en-US"));
    // This completes finalResult, so the stop that "done" sets off has no final words left to wait
    // for.
    d.recognizer.emitResult("done talking", true);
    d.recognizer.emitStatus("done");
    ASSERT_TRUE(waitUntil([&] { return d.controller->phase() == DictationPhase::idle; }));
    EXPECT_EQ(d.controller->text(), "done talking");
    EXPECT_TRUE(d.failures.isEmpty());
}

TEST(DictationController, DisposeReportsNothingMore)
{
    Dictation d;
    runTask(d.controller->start("en-US"));
    d.controller.reset();
    d.recognizer.emitResult("late", false);
    d.recognizer.emitError("error_audio");
    EXPECT_TRUE(d.texts.isEmpty());
    EXPECT_TRUE(d.failures.isEmpty());
    // The finish holds the State itself, so it goes on to cancel and detach after the controller
    // is gone.
    ASSERT_TRUE(waitUntil([&] { return !d.backend.hasOwner() && d.recognizer.cancelCount > 0; }));
}

} // namespace
} // namespace tallisk
