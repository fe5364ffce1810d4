// Cost of preparing a 1 MB model request body for an evidence file. The preparation (walk,
// scrubbing, budgets) and its encoding run on a worker; the UI thread pays only the hand-over,
// which is held to a limit. Plain encoding of the same body is the peer the preparation is
// compared against.
#include "services/diagnostics/diagnostic_evidence_preparation.h"
#include "services/diagnostics/diagnostic_evidence_store.h"
#include "services/diagnostics/diagnostic_journal.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace tallisk;

namespace {

// In microseconds, so one millisecond of the UI thread.
constexpr double handOverLimitUs = 1000;

// One piece of message text, padded to a little over 900 bytes. The number makes pieces differ,
// while the web address and the Chinese text give the scrubbing and the encoding more than plain
// ASCII to work on.
std::string paragraph(int i)
{
    std::string s = "Step " + std::to_string(i) + ": read src/module_" + std::to_string(i % 17) +
                    ".cpp, then run `make -j2 --target app` and compare with https://example.com/docs?page=" +
                    std::to_string(i) + ". 请检查配置文件中的参数设置, 然后继续。 ";
    while (s.size() < 900)
        s += "The quick brown fox jumps over the lazy dog while the build runs quietly. ";
    return s;
}

// The property api_key is only a parameter's name with a schema as its value, as a real tool might
// declare it.
Json toolSchema(int i)
{
    return {{"name", "tool_" + std::to_string(i)},
            {"description", "Does thing " + std::to_string(i) + " with the files of the project."},
            {"input_schema",
             {{"type", "object"},
              {"properties",
               {{"path", {{"type", "string"}, {"description", "Absolute path"}}},
                {"api_key", {{"type", "string"}, {"default", "none"}}},
                {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 2000}}}}},
              {"required", Json::array({"path"})}}}};
}

// About 1 MB once encoded: a system text, tools and a long conversation with tool results.
Json requestBody()
{
    Json body = {{"model", "model-large"}, {"max_tokens", 8192}, {"stream", true}};
    std::string system;
    // The length so far serves as the paragraph number, so each paragraph added differs from the
    // one before.
    while (system.size() < 20000)
        system += paragraph(int(system.size()));
    body["system"] = system;
    Json tools = Json::array();
    for (int i = 0; i < 30; ++i)
        tools.push_back(toolSchema(i));
    body["tools"] = tools;
    Json messages = Json::array();
    int i = 0;
    size_t size = 0;
    // Counts the messages only. The system text of about 20,000 bytes and the 30 tools come on top
    // and bring the body near 1 MB.
    while (size < 960000) {
        messages.push_back({{"role", "user"}, {"content", paragraph(i) + paragraph(i + 1)}});
        // This object goes into the tool result as encoded text, so its token field reaches the
        // preparation inside a string and not as a key of the body.
        Json result = {{"files", Json::array({"a.cpp", "b.cpp"})}, {"matches", i}, {"token", "not-a-real-token"}};
        messages.push_back({{"role", "assistant"},
                            {"content",
                             Json::array({Json{{"type", "text"}, {"text", paragraph(i + 2)}},
                                          Json{{"type", "tool_use"}, {"id", "tu_" + std::to_string(i)}, {"name", "grep"},
                                               {"input", {{"pattern", "TODO"}, {"path", "/src"}}}}})}});
        messages.push_back({{"role", "user"},
                            {"content", Json::array({Json{{"type", "tool_result"}, {"tool_use_id", "tu_" + std::to_string(i)},
                                                          {"content", toJsonText(result).toStdString() + "\n" + paragraph(i + 3)}}})}});
        // Measures just the three messages added in this round, plus one byte each for the comma.
        // Encoding the whole list every round would make the building quadratic.
        for (size_t k = messages.size() - 3; k < messages.size(); ++k)
            size += size_t(toJsonBytes(messages[k]).size()) + 1;
        // A round uses paragraphs i to i + 3, so the next one starts with fresh text.
        i += 4;
    }
    body["messages"] = messages;
    return body;
}

// Built on first use and shared. The benchmarks fetch it before their loops or while timing is
// paused, so building it is not measured.
const Json& body()
{
    static const Json b = requestBody();
    return b;
}

void BM_EncodeOnly(benchmark::State& state)
{
    const Json& b = body();
    for (auto _ : state)
        benchmark::DoNotOptimize(toJsonBytes(b));
    state.counters["body_bytes"] = double(toJsonBytes(b).size());
}
BENCHMARK(BM_EncodeOnly)->Unit(benchmark::kMillisecond);

void BM_PrepareAndEncode(benchmark::State& state)
{
    const Json& b = body();
    for (auto _ : state) {
        // A new object for each body, so nothing one preparation has used up or remembered carries
        // over to the next iteration.
        EvidencePreparation prep;
        benchmark::DoNotOptimize(toJsonBytes(prep.clean(b)));
    }
    // The size of the body that goes in, not of the cleaned one, so both encoding benchmarks show
    // the same number.
    state.counters["body_bytes"] = double(toJsonBytes(b).size());
}
BENCHMARK(BM_PrepareAndEncode)->Unit(benchmark::kMillisecond);

// Set by the benchmark below and read by main; 0 means that it did not run.
double handOverMedianUs = 0;

// What the UI thread pays to hand a 1 MB body to the store; the worker's part is waited for
// outside the timed region.
void BM_HandOverOnUiThread(benchmark::State& state)
{
    static QTemporaryDir root;
    DiagnosticJournal::Options options;
    options.folder = root.filePath(QStringLiteral("diagnostics"));
    options.nativeCrashFolder = QString();
    // Declared outside the loop because every store is given a pointer to it, so it has to outlive
    // them all.
    DiagnosticJournal journal(options);
    std::vector<double> samples;
    for (auto _ : state) {
        state.PauseTiming();
        // No folder: documents queue and are refused past the queue's limits; nothing is written.
        auto store = std::make_unique<DiagnosticEvidenceStore>([] { return std::optional<QString>(); },
                                                               QStringLiteral("00000000-0000-4000-8000-000000000000"),
                                                               nullptr, &journal);
        // The store takes the body by move, so each iteration needs its own copy, made while
        // timing is paused. Copying 1 MB inside the timed part would hide the hand-over itself.
        Json copy = body();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        store->record(QStringLiteral("request"), Json{{"protocol", "rarudarud"}}, QString(), std::move(copy), std::nullopt);
        // Timed with its own clock, because pausing and resuming add their own overhead to the
        // library's figure. The limit is checked against these samples.
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        state.PauseTiming();
        // Waits until the document is in the queue, processing events so that the worker's result
        // can come back to this thread.
        while (store->queuedFiles() == 0)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Destroyed while timing is paused, so its teardown is not counted.
        store.reset();
        state.ResumeTiming();
    }
    // With the 20 iterations set below, this is the eleventh smallest sample.
    std::nth_element(samples.begin(), samples.begin() + qsizetype(samples.size() / 2), samples.end());
    handOverMedianUs = samples[samples.size() / 2];
    state.counters["median_us"] = handOverMedianUs;
    state.counters["limit_us"] = handOverLimitUs;
}
// The count is fixed because the untimed work of an iteration far outweighs the timed part. Left
// to choose, the library would go by the timed part alone and run a great many.
BENCHMARK(BM_HandOverOnUiThread)->Unit(benchmark::kMicrosecond)->Iterations(20);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A filter can leave the hand-over out; then there is nothing to judge and the run counts as
    // passed.
    if (handOverMedianUs == 0)
        return 0;
    const bool over = handOverMedianUs > handOverLimitUs;
    std::printf("hand-over of a 1 MB body on the UI thread: median %.1f us (limit %.0f us)%s\n", handOverMedianUs,
                handOverLimitUs, over ? " OVER" : "");
    return over ? 1 : 0;
}
