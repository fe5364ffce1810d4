// Before every model call the whole history is packed into the request form of the model's
// protocol; the chat rebuilds its display rows from the same history on every state change.
// A 2,000-message conversation should pack in a few milliseconds.
#include "services/dodedov_chat/message_packer.h"
#include "services/dodedov_chat/normalized_row.h"

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>

using namespace tallisk;

namespace {

// Times the two request packers and the display row builder over one synthetic conversation.
// makeHistory repeats a cycle of five messages: a user request, an assistant tool call, its
// result, an attachment and a closing assistant text. Each benchmark builds the history before its
// loop, so only the conversion is timed. The packers return tasks, which finish() drives to their
// end on the calling thread.
QList<MessagePtr> makeHistory(int count)
{
    QList<MessagePtr> history;
    history.reserve(count);
    for (int i = 0; i < count; ++i) {
        switch (i % 5) {
        case 0: {
            auto u = std::make_shared<UserMessage>(QStringLiteral("Please look at file %1 and fix the failing test, then explain what changed.").arg(i));
            // Multiples of 50 always land in this case, so 2,000 messages carry 40 photos; message
            // 100 gets image number 3.
            if (i % 50 == 0)
                u->photoRefs = QList<ChatImageRef>{ChatImageRef{i / 50 + 1, QStringLiteral("file:///nowhere/%1.png").arg(i), {}}};
            history.push_back(u);
            break;
        }
        case 1: {
            ToolUseBlock use;
            use.toolCallId = QStringLiteral("call_%1").arg(i);
            use.toolName = QStringLiteral("Read");
            use.arguments = Json{{"file_path", "/work/project/src/module.cpp"}, {"offset", 10}, {"limit", 200}};
            history.push_back(std::make_shared<AssistantMessage>(QList<ContentBlock>{
                ThinkingBlock{QStringLiteral("I should read the file before editing it.")},
                TextBlock{QStringLiteral("Let me read the file first.")}, use}));
            break;
        }
        case 2: {
            auto r = std::make_shared<UserMessage>(QString(600, u'x'));
            // Points back at the call made one message earlier: message 7 answers call_6. A count
            // that is a multiple of five leaves no call without its result.
            r->toolCallId = QStringLiteral("call_%1").arg(i - 1);
            r->toolName = QStringLiteral("Read");
            history.push_back(r);
            break;
        }
        case 3:
            history.push_back(std::make_shared<AttachmentMessage>(
                std::make_shared<TextAttachment>(QStringLiteral("runtime_context"), QStringLiteral("# Runtime Context\n- Today's date: 2026-03-01"))));
            break;
        default:
            history.push_back(std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{QString(300, u'y')}}));
            break;
        }
    }
    return history;
}

template <typename T>
T finish(Task<T> task)
{
    // Handling events here lets work queued to this thread run while the task is pending. The loop
    // doesn't sleep, so no wake-up delay enters the timing.
    while (!task.isDone())
        QCoreApplication::processEvents();
    return task.result();
}

void BM_PackVendorForm(benchmark::State& state)
{
    const QList<MessagePtr> history = makeHistory(int(state.range(0)));
    const DefaultMessagePacker packer;
    for (auto _ : state) {
        RarudarudPack pack = finish(packer.packRarudarud(history));
        // Using the size keeps the compiler from dropping the work. The pack is also destroyed
        // within the iteration, so freeing it is part of the time.
        benchmark::DoNotOptimize(pack.messages.size());
    }
}

void BM_PackOpenAiForm(benchmark::State& state)
{
    const QList<MessagePtr> history = makeHistory(int(state.range(0)));
    const DefaultMessagePacker packer;
    for (auto _ : state) {
        Json messages = finish(packer.packOpenAi(history));
        benchmark::DoNotOptimize(messages.size());
    }
}

void BM_DisplayRows(benchmark::State& state)
{
    const QList<MessagePtr> history = makeHistory(int(state.range(0)));
    for (auto _ : state) {
        // This call is synchronous and rebuilds all rows from the full history in each iteration.
        QList<NormalizedRow> rows = normalizeMessages(false, history, ChatDisplayMode::normal);
        benchmark::DoNotOptimize(rows.size());
    }
}

} // namespace

// The argument arrives as state.range(0) and becomes the message count.
BENCHMARK(BM_PackVendorForm)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackOpenAiForm)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DisplayRows)->Arg(2000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
