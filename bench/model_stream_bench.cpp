// Model reply streams: the parser's throughput over a 5 MB recorded stream of each protocol, and
// the client's whole path over the same stream from a loopback server (reading, parsing, the
// response capture of every event, the events handed out; the median reply) against a bare read
// of the same bytes from the same server through the same splitter and parser, in the same run;
// and what the backend's model proxy adds per event over a direct stream (target under 1 ms). A
// last line per figure says whether it is met.
#include "bench_wait.h"
#include "services/api/edge_function_llm_client.h"
#include "services/api/llm_stream_parsers.h"
#include "services/api/openai_client.h"
#include "services/api/rarudarud_chat_client.h"
#include "services/api/sse_stream_guard.h"

#include "localbackend/test_backend_fixture.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/standard_folders.h"
#include "services/state/session_cost_accumulator.h"
#include "tests/support/scripted_model_server.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include "bench_targets.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <map>
#include <numeric>
#include <vector>
#include <string>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// The client reads, captures and hands out every event; it keeps at least this share of what a
// bare read through the same parser manages.
constexpr double clientShareOfBareRead = 0.8;

// MB/s of the median reply, by benchmark.
std::map<std::string, double>& throughput()
{
    static std::map<std::string, double> f;
    return f;
}
double proxyOverheadMs = bench::Figures::missing;

template <typename T>
T spin(Task<T> task)
{
    return bench::wait(std::move(task));
}

// A reply of mixed text (Unicode included), reasoning and a tool call, repeated to 5 MB.
QByteArray recordedStream(ModelProtocol protocol)
{
    QStringList pieces;
    for (int i = 0; i < 20; ++i)
        pieces << QString::fromUtf8("word %1 — Grüße 树 🌱 and some more plain text ").arg(i);
    const ModelTurn prose = ModelTurn::reply({ModelStep::thinking(pieces.mid(0, 5)), ModelStep::text(pieces)});
    const ModelTurn last = ModelTurn::reply({ModelStep::text(pieces.mid(0, 5)),
                                             ModelStep::toolCall(QStringLiteral("call_1"), QStringLiteral("Read"), {QStringLiteral("{\"path\":"), QStringLiteral("\"/tmp/x\"}")})});
    // The body of one reply without its end, repeated, then one with a tool call (a reply holds
    // a bounded number of them) and the end once.
    const QByteArray end = protocol == ModelProtocol::rarudarud ? QByteArray("event: message_stop") : QByteArray("data: [DONE]");
    const auto bodyOf = [&](const ModelTurn& turn) {
        const QByteArray one = ScriptedModelServer::renderStream(protocol, turn);
        return one.left(one.lastIndexOf(end));
    };
    const QByteArray body = bodyOf(prose);
    QByteArray out;
    while (out.size() < 5 * 1024 * 1024)
        out += body;
    return out + bodyOf(last) + end + "\n\n";
}

template <typename Parser>
void parseAll(const QByteArray& stream, size_t& events)
{
    SseLineSplitter splitter;
    Parser parser;
    QList<QByteArray> lines;
    std::vector<LlmStreamEvent> out;
    constexpr qsizetype chunk = 16 * 1024;
    for (qsizetype at = 0; at < stream.size(); at += chunk) {
        lines.clear();
        splitter.feed(QByteArrayView(stream).sliced(at, std::min(chunk, stream.size() - at)), lines);
        for (const QByteArray& l : std::as_const(lines))
            parser.feedLine(l, out);
        events += out.size();
        out.clear();
    }
}

template <typename Parser>
void parserThroughput(benchmark::State& state, ModelProtocol protocol, const char* name)
{
    const QByteArray stream = recordedStream(protocol);
    size_t events = 0;
    QElapsedTimer t;
    qint64 ns = 0;
    for (auto _ : state) {
        t.start();
        parseAll<Parser>(stream, events);
        ns += t.nsecsElapsed();
    }
    const double mbPerS = double(stream.size()) * double(state.iterations()) / (double(ns) / 1e9) / 1e6;
    state.counters["MB_per_s"] = mbPerS;
    state.counters["events"] = double(events) / double(state.iterations());
    throughput()[name] = mbPerS;
}

void BM_ParseRarudarud(benchmark::State& state)
{
    parserThroughput<RarudarudStreamParser>(state, ModelProtocol::rarudarud, "parser, messages API");
}
BENCHMARK(BM_ParseRarudarud)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_ParseOpenAi(benchmark::State& state)
{
    parserThroughput<OpenAiStreamParser>(state, ModelProtocol::openai, "parser, chat completions");
}
BENCHMARK(BM_ParseOpenAi)->Unit(benchmark::kMillisecond)->MinTime(1.0);

Task<int> drain(QCoro::AsyncGenerator<LlmStreamEvent> stream)
{
    int n = 0;
    auto it = co_await stream.begin();
    while (it != stream.end()) {
        ++n;
        co_await ++it;
    }
    co_return n;
}

AiSubModel benchModel(AiModelProtocol protocol, const QString& baseUrl)
{
    AiSubModel m;
    m.protocol = protocol;
    m.baseUrl = baseUrl;
    m.model = QStringLiteral("scripted-model");
    m.apiKey = QStringLiteral("sk-bench-provider");
    return m;
}

// A scripted model server on a thread of its own, so what it costs to send is not counted as
// the client's.
class ServerThread {
public:
    ServerThread()
    {
        context_->moveToThread(&thread_);
        thread_.start();
        onThread([this] { server_ = std::make_unique<ScriptedModelServer>(); });
    }
    ~ServerThread()
    {
        onThread([this] {
            server_.reset();
            delete context_;
        });
        thread_.quit();
        thread_.wait();
    }
    ScriptedModelServer& server() { return *server_; }
    void enqueue(ModelTurn turn)
    {
        onThread([this, &turn] { server_->enqueue(std::move(turn)); });
    }

private:
    void onThread(const std::function<void()>& f) { QMetaObject::invokeMethod(context_, f, Qt::BlockingQueuedConnection); }
    QThread thread_;
    QObject* context_ = new QObject;
    std::unique_ptr<ScriptedModelServer> server_;
};

// The recorded stream through the real client: the loopback server sends it, and the client
// reads, parses, captures and hands out every event as a chat does.
void clientThroughput(benchmark::State& state, ModelProtocol protocol, const char* name)
{
    static QTemporaryDir root;
    StandardFolders::redirectForTests(root.path());
    const QByteArray stream = recordedStream(protocol);
    ServerThread serving;
    ScriptedModelServer& models = serving.server();
    auto cost = std::make_shared<SessionCostAccumulator>();
    const Json messages = Json::array({Json{{"role", "user"}, {"content", "hi"}}});
    RarudarudChatClient vendor(benchModel(AiModelProtocol::rarudarud, models.rarudarudBaseUrl()));
    OpenAiClient openAi(LlmProviderConfig{models.openAiBaseUrl(), QStringLiteral("sk-bench-provider"), QStringLiteral("scripted-model"), 0.7, 4096, {}},
                        benchModel(AiModelProtocol::openaiCompat, models.openAiBaseUrl()));
    auto once = [&] {
        serving.enqueue(ModelTurn::recorded(stream, 64 * 1024));
        if (protocol == ModelProtocol::rarudarud) {
            RarudarudChatClient::StreamArgs a;
            a.cost = cost;
            a.pack.messages = messages;
            return spin(drain(vendor.chatCompletionStream(a)));
        }
        OpenAiClient::StreamArgs a;
        a.cost = cost;
        a.messages = messages;
        return spin(drain(openAi.chatCompletionStream(a)));
    };
    // The first reply opens the connection and warms the allocator; it is not a stream's cost.
    once();
    size_t events = 0;
    QElapsedTimer t;
    std::vector<qint64> ns;
    for (auto _ : state) {
        t.start();
        events += size_t(once());
        ns.push_back(t.nsecsElapsed());
    }
    // The figure is the median reply: a disk write or another process that takes the core for
    // one reply says nothing about the path. The mean is shown beside it.
    const auto mbPerS = [&](double replyNs) { return double(stream.size()) / (replyNs / 1e9) / 1e6; };
    const double mean = mbPerS(double(std::accumulate(ns.begin(), ns.end(), qint64(0))) / double(ns.size()));
    std::nth_element(ns.begin(), ns.begin() + qsizetype(ns.size() / 2), ns.end());
    const double median = mbPerS(double(ns[ns.size() / 2]));
    state.counters["MB_per_s"] = median;
    state.counters["mean_MB_per_s"] = mean;
    state.counters["events"] = double(events) / double(state.iterations());
    throughput()[name] = median;
}

void BM_ClientRarudarud(benchmark::State& state)
{
    clientThroughput(state, ModelProtocol::rarudarud, "client, messages API");
}
BENCHMARK(BM_ClientRarudarud)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_ClientOpenAi(benchmark::State& state)
{
    clientThroughput(state, ModelProtocol::openai, "client, chat completions");
}
BENCHMARK(BM_ClientOpenAi)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// One reply read straight off a socket: the request written by hand, the chunked framing undone
// in place, the payload through the same splitter and parser as the client's. What the client
// adds over this is its own.
template <typename Parser>
int bareRead(quint16 port, const QByteArray& path)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    const QByteArray body = R"({"model":"scripted-model","stream":true,"messages":[{"role":"user","content":"hi"}]})";
    const QByteArray request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (::send(fd, request.constData(), size_t(request.size()), 0) != request.size()) {
        ::close(fd);
        return -1;
    }
    SseLineSplitter splitter;
    Parser parser;
    QList<QByteArrayView> lines;
    std::vector<LlmStreamEvent> out;
    int events = 0;
    auto feed = [&](QByteArrayView bytes) {
        lines.clear();
        splitter.feedViews(bytes, lines);
        for (QByteArrayView l : std::as_const(lines))
            parser.feedLine(l, out);
        events += int(out.size());
        out.clear();
    };
    QByteArray buf;
    buf.reserve(256 * 1024);
    qsizetype at = 0;
    bool inHead = true;
    bool done = false;
    qint64 chunkLeft = -1; // -1: a size line is next; -2: the CRLF after a chunk's data
    char piece[64 * 1024];
    while (!done) {
        const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        if (n <= 0)
            break;
        buf.append(piece, n);
        for (;;) {
            if (inHead || chunkLeft < 0) {
                const qsizetype end = buf.indexOf(inHead ? "\r\n\r\n" : "\r\n", at);
                if (end < 0)
                    break;
                if (inHead) {
                    inHead = false;
                    at = end + 4;
                } else if (chunkLeft == -2) {
                    chunkLeft = -1;
                    at = end + 2;
                } else {
                    chunkLeft = QByteArrayView(buf).sliced(at, end - at).toLongLong(nullptr, 16);
                    at = end + 2;
                    if (chunkLeft == 0) {
                        done = true;
                        break;
                    }
                }
                continue;
            }
            const qsizetype take = std::min<qsizetype>(chunkLeft, buf.size() - at);
            if (take == 0)
                break;
            feed(QByteArrayView(buf).sliced(at, take));
            at += take;
            chunkLeft -= take;
            if (chunkLeft == 0)
                chunkLeft = -2;
        }
        buf.remove(0, at);
        at = 0;
    }
    ::close(fd);
    return done ? events : -1;
}

template <typename Parser>
void bareThroughput(benchmark::State& state, ModelProtocol protocol, const char* name)
{
    const QByteArray stream = recordedStream(protocol);
    ServerThread serving;
    const quint16 port = quint16(QUrl(serving.server().rarudarudBaseUrl()).port());
    const QByteArray path = protocol == ModelProtocol::rarudarud ? "/v1/messages" : "/v1/chat/completions";
    auto once = [&] {
        serving.enqueue(ModelTurn::recorded(stream, 64 * 1024));
        return bareRead<Parser>(port, path);
    };
    once();
    QElapsedTimer t;
    std::vector<qint64> ns;
    for (auto _ : state) {
        t.start();
        if (once() <= 0)
            state.SkipWithError("the bare read did not get the whole reply");
        ns.push_back(t.nsecsElapsed());
    }
    std::nth_element(ns.begin(), ns.begin() + qsizetype(ns.size() / 2), ns.end());
    const double median = double(stream.size()) / (double(ns[ns.size() / 2]) / 1e9) / 1e6;
    state.counters["MB_per_s"] = median;
    throughput()[name] = median;
}

void BM_BareReadRarudarud(benchmark::State& state)
{
    bareThroughput<RarudarudStreamParser>(state, ModelProtocol::rarudarud, "bare read, messages API");
}
BENCHMARK(BM_BareReadRarudarud)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_BareReadOpenAi(benchmark::State& state)
{
    bareThroughput<OpenAiStreamParser>(state, ModelProtocol::openai, "bare read, chat completions");
}
BENCHMARK(BM_BareReadOpenAi)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// One reply of many small deltas, direct and through the local backend's proxy, alternately.
void BM_ProxyOverheadPerEvent(benchmark::State& state)
{
    static QTemporaryDir root;
    StandardFolders::redirectForTests(root.path());
    ScriptedModelServer models;
    const Json child{{"protocol", "openai_compat"}, {"base_url", models.openAiBaseUrl()}, {"model", "scripted-model"}, {"api_key", "sk-bench-provider"},
                     {"input_price_per_mtok", 0}, {"output_price_per_mtok", 0}, {"cache_read_price_per_mtok", 0}, {"cache_write_price_per_mtok", 0}};
    localbackend::TestBackend backend(300, Json{{"llm_models", Json::array({Json{{"id", "bench"}, {"children", {{"chat", child}}}}})}});
    BackendClient client(BackendConfig{backend.backend->url(), backend.backend->anonKey()});
    spin(client.auth().signUp(QStringLiteral("bench@example.test"), QStringLiteral("password-1")));

    QStringList pieces;
    for (int i = 0; i < 2000; ++i)
        pieces << QStringLiteral("tok%1 ").arg(i);
    const ModelTurn turn = ModelTurn::reply({ModelStep::text(pieces)});
    AiSubModel sub;
    sub.baseUrl = models.openAiBaseUrl();
    sub.model = QStringLiteral("scripted-model");
    OpenAiClient direct(LlmProviderConfig{sub.baseUrl, QStringLiteral("sk-bench-provider"), sub.model, 0.7, 4096, {}}, sub);
    auto proxy = std::make_shared<EdgeFunctionLlmClient>(QStringLiteral("bearer"), QStringLiteral("bench"), std::nullopt, &client);
    OpenAiClient proxied(LlmProviderConfig{sub.baseUrl, {}, sub.model, 0.7, 4096, {}}, sub, nullptr, proxy);
    auto cost = std::make_shared<SessionCostAccumulator>();
    auto once = [&](OpenAiClient& c) {
        models.enqueue(turn);
        OpenAiClient::StreamArgs a;
        a.cost = cost;
        a.messages = Json::array({Json{{"role", "user"}, {"content", "hi"}}});
        QElapsedTimer t;
        t.start();
        const int events = spin(drain(c.chatCompletionStream(a)));
        return std::pair{double(t.nsecsElapsed()) / 1e6, events};
    };
    double directMs = 0;
    double proxyMs = 0;
    double events = 0;
    for (auto _ : state) {
        auto [d, n] = once(direct);
        auto [p, m] = once(proxied);
        directMs += d;
        proxyMs += p;
        events += n;
        if (n != m)
            state.SkipWithError("the proxy delivered another number of events");
    }
    const double perEvent = (proxyMs - directMs) / events;
    state.counters["direct_ms_per_reply"] = directMs / double(state.iterations());
    state.counters["proxy_ms_per_reply"] = proxyMs / double(state.iterations());
    state.counters["overhead_ms_per_event"] = perEvent;
    proxyOverheadMs = perEvent;
}
BENCHMARK(BM_ProxyOverheadPerEvent)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto mbPerS = [](const char* name) {
        const auto it = throughput().find(name);
        return it == throughput().end() ? bench::Figures::missing : it->second;
    };
    for (const char* name : {"parser, messages API", "parser, chat completions", "bare read, messages API", "bare read, chat completions",
                             "client, messages API", "client, chat completions"})
        std::printf("%-48s %10.2f MB/s\n", name, mbPerS(name));
    bool met = true;
    met &= bench::printTarget("client / bare read, messages API", mbPerS("client, messages API") / mbPerS("bare read, messages API"), "x", ">=",
                              clientShareOfBareRead);
    met &= bench::printTarget("client / bare read, chat completions", mbPerS("client, chat completions") / mbPerS("bare read, chat completions"),
                              "x", ">=", clientShareOfBareRead);
    met &= bench::printTarget("proxy overhead per event", proxyOverheadMs, "ms", "<=", 1);
    return met ? 0 : 1;
}
