/*
 * Drives WebFetchTool through its public calls against an HTTP server on the loopback interface
 * with a TLS front before it, so URL upgrade, redirects, decoding and size limits run over real
 * sockets. The fixture stands in for the model with a summariser that records the prompt it is
 * given; what the tool made of a page is mostly judged from that list, and whether the cache was
 * used from the server's request count or the "cached" key. Time is a manual clock that tests move
 * to age answers or use up a timeout. Flags on the fixture make the summariser fail or be stopped
 * midway. The last test needs no server and checks permissions and fixed texts.
 */
#include "tests/support/async_test.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/loopback_tls_front.h"
#include "tests/support/required_peer.h"
#include "tools/web_fetch_preapproved.h"
#include "tools/web_fetch_tool.h"
#include "utils/async/abort_signal.h"
#include "utils/async/on_worker.h"
#include "utils/time.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QScopeGuard>
#include <QtCore/QSemaphore>
#include <QtCore/QStringEncoder>
#include <QtCore/QThreadPool>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>

#include <gtest/gtest.h>

namespace tallisk::test {
namespace {

// Members are destroyed in reverse order of declaration, so the tool goes before the clock it
// points to and before the server and its TLS front. Keep that order when adding members.
class WebFetchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The front is built from the server's port, so the server member has to exist first; it
        // is declared above for that reason.
        tls = std::make_unique<LoopbackTlsFront>(server.port());
        TALLISK_REQUIRE_PEERS(tls->isListening() ? QString() : QStringLiteral("a loopback TLS front (openssl): ") + tls->error());
        tls->trustForProcess();
        // The lambda captures the fixture and reads its flags on each call, so a test can change
        // failSummary or stopInSummary without building a new tool. The prompt is recorded before
        // a failure is thrown, so failed summaries count in prompts too.
        options.summariser = [this](QString prompt, std::shared_ptr<AbortSignal> signal) -> Task<QString> {
            prompts << prompt;
            if (failSummary)
                throw std::runtime_error("model unavailable");
            if (stopInSummary != SummaryStop::no) {
                // Stop arrives while the model answers, as a user's does.
                QTimer::singleShot(0, [signal] { signal->abort(); });
                // Waiting for the abort makes the order certain: with answersAnyway the answer
                // below is returned after Stop, never before it.
                co_await signal->whenAborted();
                if (stopInSummary == SummaryStop::throwsCancelled)
                    throw CancelledError();
            }
            // The number is the count of prompts so far, so an answer tells which model call wrote
            // it. Seeing "answer 1" a second time means the model was not asked again.
            co_return QStringLiteral("answer %1").arg(prompts.size());
        };
        options.clock = &clock;
        // The constructor takes Options by value. A test that changes timeoutMs or http afterwards
        // has to build a new tool for it to count, which also starts with an empty cache.
        tool = std::make_unique<WebFetchTool>(options);
    }

    // The tool's URL for a path, written with plain HTTP so that the upgrade is exercised.
    QString httpUrl(const QString& path) const
    {
        // Only the scheme is replaced and the port stays that of the TLS front, so the fetch works
        // only if the tool switches to HTTPS before connecting.
        QUrl u = tls->url(path);
        u.setScheme("http");
        return u.toString();
    }
    // The loopback TLS front encrypts a reply of several MiB in one go on this thread.
    int blockLimitMs = EventLoopChecker::kDefaultLimitMs;
    // Runs one whole call and returns its data. An exception from the tool passes through to the
    // test; use failure() where one is expected.
    Json fetch(const QString& url, const QString& prompt = QStringLiteral("what is it?"), std::shared_ptr<AbortSignal> signal = nullptr)
    {
        // The scope lives until the lambda returns: execute is called inside it, while runTask
        // waits for the task after the scope is gone.
        Task<ToolOutcome> running = [&] {
            ToolCallValues values;
            values.turnSignal = std::move(signal);
            ToolCallScope scope(std::move(values));
            return tool->execute(Json{{"url", url}, {"prompt", prompt}});
        }();
        return runTask(std::move(running), 20000, blockLimitMs).data;
    }
    // Turns a refused or failed call into its message. Other exception types are not caught and
    // fail the test, and a call that succeeds gives a marker text that matches none of the
    // expected messages.
    QString failure(const QString& url, const QString& prompt = QStringLiteral("p"), std::shared_ptr<AbortSignal> signal = nullptr)
    {
        try {
            fetch(url, prompt, std::move(signal));
        } catch (const ToolArgumentError& e) {
            return e.message();
        }
        return QStringLiteral("<no failure>");
    }

    LoopbackHttpServer server;
    std::unique_ptr<LoopbackTlsFront> tls;
    ManualClock clock{QDateTime::currentDateTimeUtc()};
    WebFetchTool::Options options;
    std::unique_ptr<WebFetchTool> tool;
    QStringList prompts;
    bool failSummary = false;
    // How the summariser behaves around Stop: it takes no part in one, returns its answer although
    // the signal was aborted, or gives up with CancelledError.
    enum class SummaryStop { no, answersAnyway, throwsCancelled };
    SummaryStop stopInSummary = SummaryStop::no;
};

TEST_F(WebFetchTest, UpgradesConvertsAndCaches)
{
    server.route("GET", "/page", HttpReply::text(200, "<html><body><h1>Title</h1><p>Body text</p></body></html>",
                                                 "text/html; charset=utf-8"));
    const Json first = fetch(httpUrl("/page"));
    // The page was asked for with http, but the answer names the https address that was fetched.
    EXPECT_EQ(jsonString(first, "url"), tls->url("/page").toString());
    EXPECT_EQ(first["code"], 200);
    EXPECT_EQ(jsonString(first, "codeText"), "OK");
    EXPECT_EQ(jsonString(first, "result"), "answer 1");
    // A fresh answer has no "cached" key at all, so tests look for the key rather than for false.
    EXPECT_FALSE(first.contains("cached"));
    ASSERT_EQ(prompts.size(), 1);
    EXPECT_TRUE(prompts[0].startsWith("\nWeb page content:\n---\n# Title\n\nBody text\n---\n\nwhat is it?\n\n"));
    const RecordedRequest sent = server.requests().first();
    EXPECT_EQ(sent.header("User-Agent"), WebFetchTool::userAgent().toUtf8());
    EXPECT_EQ(sent.header("Accept"), "text/html,application/xhtml+xml,text/markdown,text/plain;q=0.9,*/*;q=0.8");

    const Json again = fetch(httpUrl("/page"));
    EXPECT_TRUE(again["cached"].get<bool>());
    EXPECT_EQ(jsonString(again, "output"), "answer 1");
    EXPECT_EQ(server.requests().size(), 1);
    // The prompt is part of what identifies an answer. The same page with another prompt goes back
    // to the server, because answers are kept and not pages.
    fetch(httpUrl("/page"), "another prompt");
    EXPECT_EQ(server.requests().size(), 2);

    // Answers live 15 minutes, which is 900 seconds; 901 is just past that. The third request
    // follows the first fetch and the one with another prompt.
    clock.advanceMs(901 * 1000);
    EXPECT_FALSE(fetch(httpUrl("/page")).contains("cached"));
    EXPECT_EQ(server.requests().size(), 3);
}

TEST_F(WebFetchTest, RefusesBadUrls)
{
    struct Case {
        QString url;
        QString prompt;
        QString message;
    };
    // Each row breaks one rule: no URL, no prompt beside a good URL, a foreign scheme, no scheme
    // at all, and a space in the host, which passes the scheme check but cannot be parsed.
    const std::vector<Case> cases{
        {"", "p", "url is required"},
        {"https://x.test/", "", "prompt is required"},
        {"ftp://example.com/file", "p", "Error: Invalid URL \"ftp://example.com/file\". Only http(s) URLs are supported."},
        {"example.com/page", "p", "Error: Invalid URL \"example.com/page\". Only http(s) URLs are supported."},
        {"https://exa mple.com/", "p", "Error: Invalid URL \"https://exa mple.com/\". The URL provided could not be parsed."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failure(c.url, c.prompt), c.message) << c.url.toStdString();
}

TEST_F(WebFetchTest, RedirectsToOtherHostsAreReported)
{
    server.route("GET", "/same", [](const RecordedRequest&) {
        HttpReply r = HttpReply::text(301, "<p>moved body</p>", "text/html");
        r.headers.append(std::pair<QByteArray, QByteArray>("Location", "/elsewhere"));
        return r;
    });
    server.route("GET", "/away", [](const RecordedRequest&) {
        HttpReply r = HttpReply::text(302, "", "text/html");
        r.headers.append(std::pair<QByteArray, QByteArray>("Location", "https://10.0.0.5/internal"));
        return r;
    });
    server.route("GET", "/elsewhere", HttpReply::text(200, "<p>the page itself</p>", "text/html"));
    const Json followed = fetch(tls->url("/same").toString());
    // The code is that of the page reached at the end, not the 301 that led there.
    EXPECT_EQ(followed["code"], 200);
    EXPECT_TRUE(prompts.last().contains("the page itself"));
    EXPECT_FALSE(prompts.last().contains("moved body"));
    // Counted here because /same has already cost two requests, its own and the one for
    // /elsewhere.
    const qsizetype before = server.requests().size();

    const Json redirect = fetch(tls->url("/away").toString(), "q");
    EXPECT_EQ(redirect["code"], 302);
    EXPECT_EQ(jsonString(redirect, "codeText"), "Found");
    const QString message = jsonString(redirect, "result");
    EXPECT_EQ(message, "REDIRECT DETECTED: The URL redirects to a different host.\n\nOriginal URL: " +
                           tls->url("/away").toString() +
                           "\nRedirect URL: https://10.0.0.5/internal\nStatus: 302 Found\n\nTo complete your request, "
                           "I need to fetch content from the redirected URL. Please use WebFetch again with these "
                           "parameters:\n- url: \"https://10.0.0.5/internal\"\n- prompt: \"q\"");
    // The size is that of the report in UTF-8, not of the server's reply, whose body is empty.
    EXPECT_EQ(redirect["bytes"], message.toUtf8().size());
    EXPECT_EQ(server.requests().size(), before + 1);  // the target is never fetched
    // Not cached: the same call asks the server again.
    fetch(tls->url("/away").toString(), "q");
    EXPECT_EQ(server.requests().size(), before + 2);
    // Following it is a new call, and a private address is never pre-approved.
    EXPECT_TRUE(std::holds_alternative<PermissionAskConfirm>(
        tool->checkPermissions(Json{{"url", "https://10.0.0.5/internal"}, {"prompt", "q"}})));
}

// The body of a move is never the page: a move on the host is followed (a hop to another host
// is reported as above), and one that cannot be followed fails.
TEST_F(WebFetchTest, MovesOnTheSameHostAreFollowedAndTheirBodiesNeverRead)
{
    // Builds a handler for a move. An empty location leaves the header out altogether, which is
    // what /nowhere needs.
    const auto moved = [](int code, QByteArray location) {
        return [code, location](const RecordedRequest&) {
            HttpReply r = HttpReply::text(code, "<p>body of the move</p>", "text/html");
            if (!location.isEmpty())
                r.headers.append(std::pair<QByteArray, QByteArray>("Location", location));
            return r;
        };
    };
    server.route("GET", "/end", HttpReply::text(200, "<p>landed</p>", "text/html"));
    server.route("GET", "/a", moved(302, "/b"));
    // The chain from /a mixes both forms of Location: a relative path to /b, then a full URL to
    // /end on the same host.
    server.route("GET", "/b", moved(307, tls->url("/end").toString().toUtf8()));
    server.route("GET", "/see-other", moved(303, "/end"));
    // This page points to itself, so ten moves are followed and the eleventh fails the call.
    server.route("GET", "/loop", moved(301, "/loop"));
    server.route("GET", "/nowhere", moved(302, ""));
    // A 300 is not followed even though it carries a Location; it fails with the same text as a
    // move that has none.
    server.route("GET", "/choices", moved(300, "/end"));
    server.route("GET", "/to-ftp", moved(301, "ftp://127.0.0.1/file"));

    for (const char* start : {"/a", "/see-other"}) {
        const Json r = fetch(tls->url(start).toString());
        EXPECT_EQ(r["code"], 200) << start;
        // The answer keeps the URL that was asked for, not the address the moves ended at.
        EXPECT_EQ(jsonString(r, "url"), tls->url(start).toString()) << start;
        EXPECT_TRUE(prompts.last().contains("landed")) << start;
    }
    const struct {
        const char* path;
        const char* says;
    } failing[] = {
        {"/loop", "more than 10 redirects"},
        {"/nowhere", "without a place to go"},
        {"/choices", "without a place to go"},
        {"/to-ftp", "not http(s)"},
    };
    for (const auto& c : failing) {
        // An unchanged prompt count shows that the call failed before the model was asked.
        const qsizetype asked = prompts.size();
        EXPECT_TRUE(failure(tls->url(c.path).toString()).contains(c.says)) << c.path;
        EXPECT_EQ(prompts.size(), asked) << c.path;
    }
    EXPECT_FALSE(std::any_of(prompts.cbegin(), prompts.cend(), [](const QString& p) { return p.contains("body of the move"); }));
}

// Answers age on the monotonic clock, whatever the wall clock is set to, and the cache holds a
// bounded number of them and of bytes, dropping the oldest.
TEST_F(WebFetchTest, CacheAgesOnTheMonotonicClockAndStaysBounded)
{
    server.route("GET", "/page", HttpReply::text(200, "<p>text</p>", "text/html"));
    const QString url = tls->url("/page").toString();
    fetch(url);
    // By the wall clock the answer would now seem to come from the future and look fresh. On the
    // monotonic clock it is 901 seconds old and has run out.
    clock.set(clock.nowUtc().addSecs(-3600)); // the wall clock is set back an hour
    clock.advanceMs(901 * 1000);
    EXPECT_FALSE(fetch(url).contains("cached"));
    clock.set(clock.nowUtc().addSecs(7200)); // and forward two
    EXPECT_TRUE(fetch(url).contains("cached"));

    // One answer is already stored under the default prompt, so these 64 make 65 and push it out.
    // The check after the loop stores it anew, which drops "prompt 0" but leaves "prompt 63", the
    // newest of the loop.
    for (int i = 0; i < WebFetchTool::cacheEntryLimit; ++i)
        fetch(url, QStringLiteral("prompt %1").arg(i));
    EXPECT_FALSE(fetch(url).contains("cached")) << "the oldest answer made room";
    EXPECT_TRUE(fetch(url, QStringLiteral("prompt %1").arg(WebFetchTool::cacheEntryLimit - 1)).contains("cached"));

    // A failed summary keeps the page's text as the answer: large answers fill the byte cap.
    failSummary = true;
    // The text is 49990 characters, just under textLimit, so it is kept whole and each answer is
    // about as large as one can get.
    const QByteArray big = "<p>" + QByteArray(WebFetchTool::textLimit - 10, 'w') + "</p>";
    server.route("GET", "/big", HttpReply::text(200, big, "text/html"));
    const QString bigUrl = tls->url("/big").toString();
    // At two bytes a character this is 4194304 / 100000 = 41 answers. The loop stores 42, one too
    // many, so "big 0" is dropped. As 42 is below the limit of 64 entries, it is the byte cap that
    // is tested here.
    const int fit = int(WebFetchTool::cacheByteLimit / (2 * WebFetchTool::textLimit));
    for (int i = 0; i <= fit; ++i)
        fetch(bigUrl, QStringLiteral("big %1").arg(i));
    EXPECT_FALSE(fetch(bigUrl, "big 0").contains("cached"));
    EXPECT_TRUE(fetch(bigUrl, QStringLiteral("big %1").arg(fit)).contains("cached"));
}

TEST_F(WebFetchTest, BodyLimitHoldsWhileReceiving)
{
    blockLimitMs = 3000;
    // Exactly 5242880 bytes still pass; the same body with one byte more is refused.
    const QByteArray exact(WebFetchTool::bodyLimit, 'a');
    server.route("GET", "/exact", HttpReply::text(200, exact, "text/plain"));
    EXPECT_EQ(fetch(tls->url("/exact").toString())["bytes"], WebFetchTool::bodyLimit);

    server.route("GET", "/big", HttpReply::text(200, exact + "b", "text/plain"));
    EXPECT_EQ(failure(tls->url("/big").toString()),
              "Response too large (5242881 bytes); WebFetch caps at 5242880 bytes.");

    // Without a length the count runs as the chunks arrive; the rest is never awaited.
    HttpReply endless;
    endless.headers = {{"Content-Type", "text/plain"}};
    endless.chunked = true;
    // The first two pieces make 6 MiB, so the limit of 5 MiB is crossed within the second. The
    // tail is held at a gate this test does not open, so a tool that read to the end would not get
    // there.
    endless.pieces = {BodyPiece(QByteArray(4 << 20, 'x')), BodyPiece(QByteArray(2 << 20, 'y')),
                      BodyPiece("tail", 0, "never")};
    server.route("GET", "/stream", endless);
    // Just the start is compared, since the count at the moment of stopping depends on how the
    // chunks arrive.
    EXPECT_TRUE(failure(tls->url("/stream").toString()).startsWith("Response too large ("));
}

TEST_F(WebFetchTest, DecodesByMarkHeaderMetaOrTheBytes)
{
    const QString text = QString::fromUtf8("caf\u00e9 \u4e2d\u6587");
    auto encoded = [](const char* charset, const QString& s) {
        QStringEncoder enc(charset);
        return QByteArray(enc.encode(s));
    };
    server.route("GET", "/header", HttpReply::text(200, encoded("GBK", text), "text/plain; charset=GBK"));
    server.route("GET", "/meta", HttpReply::text(200, "<html><head><meta charset=\"gbk\"></head><body>" +
                                                          encoded("GBK", text) + "</body></html>", "text/html"));
    server.route("GET", "/equiv",
                 HttpReply::text(200, "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=Shift_JIS\"><p>" +
                                          encoded("Shift_JIS", QString::fromUtf8("\u65e5\u672c")) + "</p>", "text/html"));
    // A lone 0xE9 is not valid UTF-8, so with no charset named the text has to be read as a
    // Western single-byte encoding.
    server.route("GET", "/latin", HttpReply::text(200, "caf\xe9", "text/plain"));
    server.route("GET", "/json", HttpReply::text(200, text.toUtf8(), "application/json"));
    // No charset anywhere: bytes that are valid UTF-8 are UTF-8, as a browser reads them.
    server.route("GET", "/utf8-html", HttpReply::text(200, "<p>" + text.toUtf8() + "</p>", "text/html"));
    server.route("GET", "/utf8-plain", HttpReply::text(200, text.toUtf8(), "text/plain"));
    server.route("GET", "/unknown-label", HttpReply::text(200, text.toUtf8(), "text/plain; charset=x-made-up"));
    // A byte-order mark outranks the header.
    server.route("GET", "/bom-utf8", HttpReply::text(200, "\xEF\xBB\xBF" + text.toUtf8(), "text/plain; charset=ISO-8859-1"));
    // The encoder writes no byte-order mark by default, so FF FE is put in front by hand.
    server.route("GET", "/bom-utf16", HttpReply::text(200, "\xFF\xFE" + encoded("UTF-16LE", text), "text/plain"));
    HttpReply untyped = HttpReply::text(200, "<b>bold</b>", "");
    // Without a Content-Type the body is still treated as HTML, as the bold Markdown expected
    // below shows.
    untyped.headers.clear();
    server.route("GET", "/untyped", untyped);

    const std::vector<std::pair<QString, QString>> cases{
        {"/header", text}, {"/meta", text}, {"/equiv", QString::fromUtf8("\u65e5\u672c")},
        {"/latin", QString::fromUtf8("caf\u00e9")}, {"/json", text}, {"/untyped", "**bold**"},
        {"/utf8-html", text}, {"/utf8-plain", text}, {"/unknown-label", text}, {"/bom-utf8", text}, {"/bom-utf16", text},
    };
    for (const auto& [path, expected] : cases) {
        fetch(tls->url(path).toString(), path);
        // The closing line is part of the match, so stray characters before or after the decoded
        // text fail the case too.
        EXPECT_TRUE(prompts.last().startsWith("\nWeb page content:\n---\n" + expected + "\n---"))
            << path.toStdString() << ": " << prompts.last().toStdString();
    }
}

TEST_F(WebFetchTest, FailuresOfThePeerAndTheModel)
{
    server.route("GET", "/slow", [](const RecordedRequest&) {
        HttpReply r = HttpReply::text(200, "late");
        r.headerGate = "never";
        return r;
    });
    // The short timeout stays in force for the rest of this test, as the tool is not built again.
    options.timeoutMs = 300;
    tool = std::make_unique<WebFetchTool>(options);
    EXPECT_EQ(failure(tls->url("/slow").toString()), "Timeout while fetching " + tls->url("/slow").toString());

    HttpReply cut = HttpReply::text(200, "");
    cut.pieces = {BodyPiece("first half "), BodyPiece("second half")};
    // The two pieces are 11 bytes each, so 22 are promised and the connection drops after 11. Half
    // a page must be an error, not a short page for the model.
    cut.headers = {{"Content-Type", "text/plain"}, {"Content-Length", "22"}};
    cut.drop = HttpReply::Drop::MidBody;
    cut.dropAfterPieces = 1;
    server.route("GET", "/cut", cut);
    EXPECT_TRUE(failure(tls->url("/cut").toString()).startsWith("Fetch failed: "));

    // An error status is still a page for the model.
    server.route("GET", "/gone", HttpReply::text(404, "<p>no such page</p>", "text/html"));
    const Json missing = fetch(tls->url("/gone").toString());
    EXPECT_EQ(missing["code"], 404);
    EXPECT_EQ(jsonString(missing, "codeText"), "Not Found");

    server.route("GET", "/ok", HttpReply::text(200, "plain words", "text/plain"));
    failSummary = true;
    const Json raw = fetch(tls->url("/ok").toString());
    EXPECT_EQ(jsonString(raw, "result"), "Secondary-model summary failed (model unavailable). Raw markdown:\n\nplain words");
    failSummary = false;
    // The model would answer now, but the fallback text was stored like an ordinary answer and is
    // returned instead.
    EXPECT_TRUE(fetch(tls->url("/ok").toString())["cached"].get<bool>());

    server.route("GET", "/long", HttpReply::text(200, QByteArray(60000, 'z'), "text/plain"));
    fetch(tls->url("/long").toString());
    EXPECT_TRUE(prompts.last().contains(QString(50000, u'z') + "\n\n[truncated to 50000 chars]\n---"));
}

// The time out is the call's: moves on the host share it, so a chain of slow moves cannot
// hold the call for a time out per hop. Each hop here takes 800 ms of the tool's clock.
TEST_F(WebFetchTest, OneTimeoutForTheWholeCallAcrossMoves)
{
    options.timeoutMs = 1000;
    tool = std::make_unique<WebFetchTool>(options);
    // Ten moves are just what maxRedirects allows, so the chain would reach /hop10 if each hop had
    // a timeout of its own.
    for (int hop = 0; hop < 10; ++hop)
        server.route("GET", QStringLiteral("/hop%1").arg(hop), [this, hop](const RecordedRequest&) {
            clock.advanceMs(800);
            HttpReply r = HttpReply::text(302, "", "text/html");
            r.headers.append(std::pair<QByteArray, QByteArray>("Location", "/hop" + QByteArray::number(hop + 1)));
            return r;
        });
    server.route("GET", "/hop10", HttpReply::text(200, "<p>landed</p>", "text/html"));
    // After /hop0 800 ms are used and the move is followed; after /hop1 it is 1600 ms, past the
    // limit of 1000. The message names /hop2, the next address, which is never requested.
    EXPECT_EQ(failure(tls->url("/hop0").toString()), "Timeout while fetching " + tls->url("/hop2").toString());
    EXPECT_EQ(server.requests().size(), 2);
    EXPECT_TRUE(prompts.isEmpty());
}

// Stop ends the call while the page is converted, without waiting for the worker: here every
// worker of the pool is held, so the conversion cannot even start until the call has ended.
TEST_F(WebFetchTest, StopDuringConversionEndsTheCallAtOnce)
{
    QThreadPool* pool = blockingWorkPool();
    const int workers = pool->maxThreadCount();
    QSemaphore started;
    QSemaphore hold;
    for (int i = 0; i < workers; ++i)
        QtConcurrent::run(pool, [&started, &hold] {
            started.release();
            hold.acquire();
        });
    // Waits until each job is really running. Without this a worker could still be free to take
    // the conversion.
    started.acquire(workers);
    // The jobs use both semaphores by reference. Declared after them, the guard runs before they
    // are destroyed, also on an early return, and waits until no job can touch them.
    const auto unblock = qScopeGuard([&] {
        hold.release(workers);
        pool->waitForDone();
    });

    server.route("GET", "/page", HttpReply::text(200, "<p>text</p>", "text/html"));
    QNetworkAccessManager http;
    options.http = &http;
    tool = std::make_unique<WebFetchTool>(options);
    auto signal = std::make_shared<AbortSignal>();
    // Once the page is in, Stop comes some turns of the loop later: by then the call has gone on
    // to its conversion, which waits for a worker however many turns pass.
    std::function<void(int)> later = [&later, signal](int turns) {
        if (turns == 0)
            signal->abort();
        else
            QTimer::singleShot(0, [&later, turns] { later(turns - 1); });
    };
    // The finished signal marks the page as received. Twenty zero timers then run one after
    // another before the abort.
    QObject::connect(&http, &QNetworkAccessManager::finished, &http, [&later] { later(20); });
    EXPECT_EQ(failure(tls->url("/page").toString(), "p", signal), "interrupted by user");
    EXPECT_TRUE(prompts.isEmpty());
}

// Stop while the model writes the summary ends the call as stopped, whether the model call
// gives up or answers anyway, and nothing is kept for the next call.
TEST_F(WebFetchTest, StopDuringTheSummaryEndsTheCallAndKeepsNothing)
{
    server.route("GET", "/page", HttpReply::text(200, "<p>text</p>", "text/html"));
    const QString url = tls->url("/page").toString();
    for (const SummaryStop how : {SummaryStop::throwsCancelled, SummaryStop::answersAnyway}) {
        stopInSummary = how;
        EXPECT_EQ(failure(url, "p", std::make_shared<AbortSignal>()), "interrupted by user");
        // Set back before the next fetch, which passes no signal, so that the summariser answers
        // normally.
        stopInSummary = SummaryStop::no;
        EXPECT_FALSE(fetch(url, "p").contains("cached"));
        // The fetch above stored an answer for this URL and prompt. A new tool has an empty cache,
        // so the second pass reaches the model again.
        tool = std::make_unique<WebFetchTool>(options);
    }
}

TEST(WebFetchTexts, PermissionsAndPreapprovedHosts)
{
    // No summariser is needed, because these checks never execute a fetch.
    WebFetchTool tool({});
    EXPECT_TRUE(std::holds_alternative<PermissionAllow>(
        tool.checkPermissions(Json{{"url", "https://docs.python.org/3/library/"}, {"prompt", "p"}})));
    const auto ask = tool.checkPermissions(Json{{"url", "https://127.0.0.1/x"}, {"prompt", "p"}});
    ASSERT_TRUE(std::holds_alternative<PermissionAskConfirm>(ask));
    EXPECT_EQ(std::get<PermissionAskConfirm>(ask).message, "Allow fetching https://127.0.0.1/x?");
    EXPECT_TRUE(std::get<PermissionAskConfirm>(ask).destructive);
    EXPECT_EQ(std::get<PermissionAskConfirm>(tool.checkPermissions(Json{{"prompt", "p"}})).message,
              "Allow fetching this URL?");

    // The listed path matches itself and what lies below it, but not a longer name that merely
    // starts the same: /en-us/dotnet passes, /en-usx does not.
    EXPECT_TRUE(isPreapprovedWebFetchHost("learn.microsoft.com", "/en-us"));
    EXPECT_TRUE(isPreapprovedWebFetchHost("learn.microsoft.com", "/en-us/dotnet"));
    EXPECT_FALSE(isPreapprovedWebFetchHost("learn.microsoft.com", "/en-usx"));
    // Host names are compared by case, so callers have to pass them in lower case.
    EXPECT_FALSE(isPreapprovedWebFetchHost("DOCS.python.org", "/"));
    EXPECT_EQ(WebFetchTool::statusTextFromCode(308), "Permanent Redirect");
    // A code without a known phrase falls back to its number.
    EXPECT_EQ(WebFetchTool::statusTextFromCode(418), "HTTP 418");
    EXPECT_EQ(tool.getToolUseSummary(Json{{"url", "https://a.example/x"}}), "a.example");
    EXPECT_EQ(tool.renderToolUseMessage(Json{{"url", "u"}, {"prompt", "p"}}, true), "url: \"u\", prompt: \"p\"");
    EXPECT_EQ(tool.renderToolUseMessage(Json{{"url", "u"}, {"prompt", "p"}}, false), "u");
    EXPECT_TRUE(WebFetchTool::makeSecondaryModelPrompt(true, "T", "P")
                    .endsWith("P\n\nProvide a concise response based on the content above. Include relevant details, "
                              "code examples, and documentation excerpts as needed."));
}

} // namespace
} // namespace tallisk::test
