// Opening a 10,000-message conversation through the session store (read, UTF-8 check, parse,
// messages, chain) against a bare read and JSON parse of the same bytes, and appending one
// message to transcripts of growing length, which must not grow with them.
//
// The program ends with a check of the limits: opening takes under 0.3 s and at most 4 times
// the bare read and parse, both measured in this run (the median of several rounds each).
#include "bench_wait.h"
#include "platform/device_info.h"
#include "platform/in_memory_secure_store.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "platform/standard_folders.h"
#include "tools/file_tools_sandbox.h"
#include "utils/uuid.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace tallisk;

namespace {

const QString kUser = QStringLiteral("bench");

template <typename T>
T wait(Task<T> task)
{
    return bench::wait(std::move(task));
}

// A realistic mix: prompts, replies with thinking and a tool call, tool results, plain replies.
QList<MessagePtr> conversation(int count)
{
    QList<MessagePtr> out;
    out.reserve(count);
    for (int i = 0; i < count; ++i) {
        switch (i % 4) {
        case 0:
            out.push_back(std::make_shared<UserMessage>(QStringLiteral("Please look at file %1 and fix the failing test, then explain what changed.").arg(i)));
            break;
        case 1: {
            ToolUseBlock use{QStringLiteral("call_%1").arg(i), QStringLiteral("Read"),
                             Json{{"file_path", "/work/project/src/module.cpp"}, {"offset", 10}, {"limit", 200}}, std::nullopt, false, false};
            auto a = std::make_shared<AssistantMessage>(QList<ContentBlock>{
                ThinkingBlock{QStringLiteral("I should read the file before editing it.")}, TextBlock{QStringLiteral("Let me read the file first.")}, use});
            a->modelId = QStringLiteral("model-large");
            out.push_back(a);
            break;
        }
        case 2: {
            auto r = std::make_shared<UserMessage>(QString(600, u'x'));
            r->toolCallId = QStringLiteral("call_%1").arg(i - 1);
            r->toolName = QStringLiteral("Read");
            r->toolUseResult = Json{{"ok", true}, {"data", {{"content", "line one\nline two"}, {"total_lines", 2}}}};
            out.push_back(r);
            break;
        }
        default:
            out.push_back(std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{QString(300, u'y')}}));
        }
    }
    return out;
}

struct Fixture {
    QTemporaryDir root;
    InMemorySecureStore secure;
    FixedDeviceInfo device{QStringLiteral("bench-machine")};

    Fixture()
    {
        StandardFolders::redirectForTests(root.path());
        for (const QString& folder : {StandardFolders::documents(), StandardFolders::applicationSupport(), StandardFolders::temporary()})
            QDir().mkpath(folder);
        FileToolsSandbox::resetForTests();
        FileToolsSandbox::warmAppDataRoot();
    }
    // A conversation of count messages written through a store.
    QString write(int count)
    {
        SessionStore store(kUser, nullptr, secure, device);
        const QString id = wait(store.createSession(QStringLiteral("default-sandbox")));
        wait(store.appendEntries(id, conversation(count)));
        return id;
    }
    QString path(const QString& id) { return SessionPaths::sessionFile(kUser, QStringLiteral("default-sandbox"), id); }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

const QString& tenThousand()
{
    static const QString id = fixture().write(10000);
    return id;
}

// A new store each time, so that its load cache cannot answer.
double openSeconds()
{
    const QString id = tenThousand();
    SessionStore store(kUser, nullptr, fixture().secure, fixture().device);
    QElapsedTimer t;
    t.start();
    const QList<MessagePtr> chain = wait(store.loadSession(id));
    const double s = double(t.nsecsElapsed()) / 1e9;
    if (chain.size() != 10000)
        std::fprintf(stderr, "unexpected chain length %lld\n", static_cast<long long>(chain.size()));
    return s;
}

double bareSeconds()
{
    const QString path = fixture().path(tenThousand());
    QElapsedTimer t;
    t.start();
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray bytes = f.readAll();
    size_t objects = 0;
    for (const QByteArray& line : bytes.split('\n'))
        if (!line.isEmpty())
            objects += Json::parse(line.begin(), line.end()).size();
    benchmark::DoNotOptimize(objects);
    return double(t.nsecsElapsed()) / 1e9;
}

void BM_OpenTranscript10k(benchmark::State& state)
{
    for (auto _ : state)
        state.SetIterationTime(openSeconds());
}

void BM_BareReadAndParse10k(benchmark::State& state)
{
    for (auto _ : state)
        state.SetIterationTime(bareSeconds());
}

// One message appended to a transcript of state.range(0) messages; the store has seen the file
// once already, as it has in a running conversation.
void BM_AppendOneMessage(benchmark::State& state)
{
    const QString id = fixture().write(int(state.range(0)));
    SessionStore store(kUser, nullptr, fixture().secure, fixture().device);
    wait(store.appendEntries(id, QList<MessagePtr>{std::make_shared<UserMessage>(QStringLiteral("warm up"))}));
    for (auto _ : state) {
        QList<MessagePtr> one{std::make_shared<UserMessage>(QStringLiteral("one more prompt for the agent"))};
        QElapsedTimer t;
        t.start();
        wait(store.appendEntries(id, std::move(one)));
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
    }
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

BENCHMARK(BM_OpenTranscript10k)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_BareReadAndParse10k)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_AppendOneMessage)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMicrosecond)->Iterations(200)->UseManualTime();

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::vector<double> open, bare;
    for (int i = 0; i < 7; ++i) {
        open.push_back(openSeconds());
        bare.push_back(bareSeconds());
    }
    const double o = median(open);
    const double b = median(bare);
    const bool ok = o < 0.3 && o <= 4 * b;
    std::printf("open 10,000 messages: %.1f ms; bare read + parse: %.1f ms; ratio %.2f (limits: < 300 ms, <= 4.00) %s\n",
                o * 1000, b * 1000, o / b, ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
