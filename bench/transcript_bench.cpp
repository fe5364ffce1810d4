// Opening a long conversation: every transcript line is parsed into a message and, when the
// transcript is rewritten, serialised again.
#include "types/message.h"

#include <benchmark/benchmark.h>

#include <QtCore/QList>

using namespace tallisk;

namespace {

// Cycles through four message kinds by i % 4 (prompt, reply with a tool call, tool result, plain
// reply) and links each message to the one before it, so the serialised lines form a single parent
// chain.
QList<QByteArray> makeTranscript(int count)
{
    QList<QByteArray> lines;
    lines.reserve(count);
    QString parent;
    for (int i = 0; i < count; ++i) {
        MessagePtr m;
        switch (i % 4) {
        case 0: {
            auto u = std::make_shared<UserMessage>(QStringLiteral("Please look at file %1 and fix the failing test, then explain what changed.").arg(i));
            u->permissionMode = PermissionMode::acceptEdits;
            m = u;
            break;
        }
        case 1: {
            ToolUseBlock use;
            use.toolCallId = QStringLiteral("call_%1").arg(i);
            use.toolName = QStringLiteral("Read");
            use.arguments = Json{{"file_path", "/work/project/src/module.cpp"}, {"offset", 10}, {"limit", 200}};
            auto a = std::make_shared<AssistantMessage>(QList<ContentBlock>{
                ThinkingBlock{QStringLiteral("I should read the file before editing it.")},
                TextBlock{QStringLiteral("Let me read the file first.")}, use});
            a->finishReason = QStringLiteral("tool_calls");
            a->modelId = QStringLiteral("model-large");
            a->iterationDurationMs = 1234;
            m = a;
            break;
        }
        case 2: {
            auto r = std::make_shared<UserMessage>(QString(600, u'x'));
            // The result must carry the id of the call made one step earlier: i = 6 gives call_5,
            // which case 1 set at i = 5.
            r->toolCallId = QStringLiteral("call_%1").arg(i - 1);
            r->toolName = QStringLiteral("Read");
            r->toolUseResult = Json{{"ok", true}, {"data", {{"content", "line one\nline two"}, {"total_lines", 2}}}};
            m = r;
            break;
        }
        default: {
            auto a = std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{QString(300, u'y')}});
            a->finishReason = QStringLiteral("stop");
            a->personaId = QStringLiteral("dev");
            m = a;
            break;
        }
        }
        // The cast allows a late write through the shared pointer; it is well defined because
        // make_shared created each message as a non-const object.
        auto& mm = const_cast<Message&>(*m);
        // Only the first message finds parent empty and stays without a link. The link has to be
        // set before toJsonLine below, or the line would be written without it.
        if (!parent.isEmpty())
            mm.parentUuid = parent;
        parent = m->uuid;
        lines.push_back(m->toJsonLine());
    }
    return lines;
}

void BM_TranscriptParseAndWrite(benchmark::State& state)
{
    const QList<QByteArray> lines = makeTranscript(10000);
    // Sums the input lines once, outside the timed loop, so throughput counts bytes read and not
    // bytes written back.
    qint64 bytes = 0;
    for (const QByteArray& l : lines)
        bytes += l.size();
    for (auto _ : state) {
        qint64 written = 0;
        for (const QByteArray& line : lines)
            written += Message::fromJsonLine(line)->toJsonLine().size();
        // Using the total keeps the compiler from discarding the serialised sizes as unused.
        benchmark::DoNotOptimize(written);
    }
    state.SetItemsProcessed(state.iterations() * lines.size());
    state.SetBytesProcessed(state.iterations() * bytes);
    // This counter flag multiplies by the iteration count and divides by elapsed time: 10,000
    // lines at 50 ms an iteration show as 200,000 per second.
    state.counters["lines_per_second"] = benchmark::Counter(double(lines.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TranscriptParseAndWrite)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
