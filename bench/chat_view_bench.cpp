// The chat view under load: frame times while a long answer streams in, each against an empty
// paint of the same view measured in the same run (so a slower machine moves both), and the cost
// of one new row in a long conversation.
#include "app/dodedov_chat/dodedov_chat_area.h"
#include "bench_targets.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtGui/QImage>
#include <QtWidgets/QApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>

using namespace tallisk;

namespace {

// A frame's budget in empty paints of the view: 16 ms at the p95 and 50 ms at most where an
// empty paint takes 0.117 ms (a 2 GHz server core, offscreen).
constexpr double p95FramesPerEmptyPaint = 135;
constexpr double maxFramesPerEmptyPaint = 425;

MessagePtr user(int n, const QString& text)
{
    auto m = std::make_shared<UserMessage>(text);
    m->uuid = QStringLiteral("msg-%1").arg(n);
    return m;
}

std::shared_ptr<ChatState> withMessages(QList<MessagePtr> messages)
{
    auto s = std::make_shared<ChatState>();
    s->messages = std::move(messages);
    return s;
}

// Tokens of Markdown prose (20,000 for the long answer), arriving in deltas of ten every 4 ms;
// a frame is the time the UI thread is busy with one delta and what it triggers. With the
// second argument set, every part ends in a fenced C++ block of 150 tokens, highlighted as it grows.
void BM_StreamLongAnswer(benchmark::State& state)
{
    QStringList tokens;
    const bool code = state.range(1) != 0;
    for (int i = 0; i < state.range(0); ++i) {
        const int inPart = i % 400;
        if (code && inPart == 250)
            tokens << QStringLiteral("\n\n```cpp\n");
        else if (code && inPart > 250 && inPart < 399)
            tokens << (inPart % 5 == 0 ? QStringLiteral("// note %1\n").arg(i) : QStringLiteral("int v%1 = \"s\"; ").arg(i));
        else if (code && inPart == 399)
            tokens << QStringLiteral("\n```\n\n## Part %1\n").arg(i / 400);
        else
            tokens << (inPart == 399 ? QStringLiteral("\n\n## Part %1\n").arg(i / 400) : i % 37 == 0 ? QStringLiteral("`code` ") : QStringLiteral("word "));
    }
    for (auto _ : state) {
        DodedovChatArea area({});
        area.resize(900, 700);
        area.show();
        auto base = withMessages({user(1, "write a long answer")});
        base->isBusy = true;
        area.setState(base);
        QList<double> frames;
        QString text;
        QElapsedTimer t;
        for (int i = 0; i < tokens.size(); i += 10) {
            for (int k = i; k < std::min<int>(i + 10, tokens.size()); ++k)
                text += tokens[k];
            auto next = std::make_shared<ChatState>(*base);
            next->streamingText = text;
            t.start();
            area.setState(next);
            QCoreApplication::processEvents();
            frames << t.nsecsElapsed() / 1e6;
            QThread::msleep(4);
        }
        std::sort(frames.begin(), frames.end());
        state.counters["p95_frame_ms"] = frames[int(frames.size() * 0.95)];
        state.counters["max_frame_ms"] = frames.last();
    }
}
BENCHMARK(BM_StreamLongAnswer)->Args({2000, 0})->Args({20000, 0})->Args({20000, 1})->Unit(benchmark::kMillisecond)->Iterations(1);

// The floor a frame is measured against: the same view, same size, with an empty conversation,
// painted whole.
void BM_EmptyPaint(benchmark::State& state)
{
    DodedovChatArea area({});
    area.resize(900, 700);
    area.show();
    area.setState(withMessages({}));
    QCoreApplication::processEvents();
    // Rendered into an image: a paint that does not depend on whether the platform exposed
    // the window.
    QImage image(area.size(), QImage::Format_ARGB32_Premultiplied);
    QList<double> paints;
    QElapsedTimer t;
    for (auto _ : state) {
        t.start();
        area.render(&image);
        paints << t.nsecsElapsed() / 1e6;
    }
    std::sort(paints.begin(), paints.end());
    state.counters["median_paint_ms"] = paints[paints.size() / 2];
}
BENCHMARK(BM_EmptyPaint)->Unit(benchmark::kMillisecond)->Iterations(200);

// One more message in a 2,000-row conversation rebuilds only what changed.
void BM_AppendToLongConversation(benchmark::State& state)
{
    QList<MessagePtr> history;
    for (int n = 1; n <= 2000; ++n)
        history << user(n, QStringLiteral("message %1 with some words in it").arg(n));
    DodedovChatArea area({});
    area.resize(900, 700);
    area.show();
    area.setState(withMessages(history));
    QCoreApplication::processEvents();
    int n = 2001;
    for (auto _ : state) {
        history << user(n++, QStringLiteral("one more"));
        area.setState(withMessages(history));
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_AppendToLongConversation)->Unit(benchmark::kMillisecond)->Iterations(20);

// Opening a 2,000-row conversation builds the rows near its end, not all of them.
void BM_OpenLongConversation(benchmark::State& state)
{
    QList<MessagePtr> history;
    for (int n = 1; n <= 2000; ++n)
        history << user(n, QStringLiteral("message %1 with some words in it").arg(n));
    for (auto _ : state) {
        DodedovChatArea area({});
        area.resize(900, 700);
        area.show();
        area.setState(withMessages(history));
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_OpenLongConversation)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
    QApplication app(argc, argv);
    const bench::Figures f = bench::runRecorded(&argc, argv);
    const double empty = f.counter("BM_EmptyPaint", "median_paint_ms");
    std::printf("%-48s %10.3f ms\n", "empty paint (median)", empty);
    bool met = true;
    for (const char* row : {"BM_StreamLongAnswer/20000/0", "BM_StreamLongAnswer/20000/1"}) {
        const std::string what = std::string(row).substr(std::string("BM_StreamLongAnswer/").size());
        met &= bench::printTarget(("p95 frame / empty paint, " + what).c_str(), f.counter(row, "p95_frame_ms") / empty, "x", "<=",
                                  p95FramesPerEmptyPaint);
        met &= bench::printTarget(("max frame / empty paint, " + what).c_str(), f.counter(row, "max_frame_ms") / empty, "x", "<=",
                                  maxFramesPerEmptyPaint);
    }
    return met ? 0 : 1;
}
