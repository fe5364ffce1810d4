/*
 * Feeds hand-made page events into a network log and checks both its JSON snapshot and its
 * rendered text. The fixture starts an observation "obs" on a manual clock, and its helpers build
 * events that match this id, so a test has to change the id or the time on purpose to have an
 * event refused. The first test follows requests through response, redirect, failure and cache
 * hit, the second pushes the log past its age, count and text limits, and the last checks URL
 * shortening on its own.
 */
#include "services/browser_agent/browser_network_log.h"

#include "utils/time.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

class BrowserNetworkLogTest : public ::testing::Test {
protected:
    // The log keeps the address of the clock, so moving the clock later changes what the log takes
    // as now.
    BrowserNetworkLogTest() : clock(QDateTime::fromString(QStringLiteral("2026-01-01T12:00:00Z"), Qt::ISODate)), log(&clock)
    {
        log.start(QStringLiteral("obs"), QStringLiteral("cdp"));
    }

    Json event(const char* kind, const char* requestId, Json extra = Json::object())
    {
        Json e = Json::object();
        e["type"] = "network";
        e["observationId"] = "obs";
        e["kind"] = kind;
        e["requestId"] = requestId;
        // Extras are copied last, so they can override the defaults as well as add keys.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            e[it.key()] = it.value();
        return e;
    }

    // The timestamp is in seconds and only matters relative to the one that ends the request.
    Json request(const char* id, const char* url, double timestamp = 1.0)
    {
        return event("request", id, Json{{"url", url}, {"method", "GET"}, {"resourceType", "Document"}, {"timestamp", timestamp}});
    }

    ManualClock clock;
    BrowserNetworkLog log;
};

TEST_F(BrowserNetworkLogTest, RequestsFollowTheirLifecycleWithoutQueries)
{
    log.record(request("1", "https://user:pw@example.test:8443/a/b?token=secret#frag", 1.0));
    log.record(event("response", "1", Json{{"status", 200}, {"fromCache", false}, {"fromServiceWorker", false}}));
    // 1.25 - 1.0 s gives the 250 ms expected below.
    log.record(event("finished", "1", Json{{"timestamp", 1.25}}));
    // A redirect: the same id again with a redirect status.
    log.record(request("2", "http://example.test/old?x=1", 2.0));
    // Closes the first hop after 2.5 - 2.0 = 0.5 s and starts the second at 2.5, so the failure at
    // 3.0 gives that one 500 ms as well.
    log.record(event("request", "2", Json{{"url", "http://example.test/new?y=2"}, {"method", "GET"}, {"timestamp", 2.5}, {"redirectStatus", 302}}));
    log.record(event("failed", "2", Json{{"timestamp", 3.0}, {"failure", "net::ERR_ABORTED\nline"}, {"cancelled", true}}));
    // Data and file URLs make no entry, and their follow-ups are dropped.
    log.record(request("3", "data:text/plain,hello"));
    log.record(request("4", "file:///etc/passwd"));
    // The refused request left no link for id 3, so this response has nothing to update.
    log.record(event("response", "3", Json{{"status", 200}}));
    // Another observation's events are ignored.
    Json foreign = request("5", "https://other.test/");
    foreign["observationId"] = "old";
    log.record(foreign);
    // Status outside 100..599 sets the state only; a cache hit stays one.
    log.record(request("6", "https://example.test/c"));
    log.record(event("cache", "6"));
    log.record(event("response", "6", Json{{"status", 600}, {"fromCache", false}}));

    const Json snap = log.snapshot();
    // Four entries: request 1, both hops of request 2, and request 6.
    ASSERT_EQ(snap["count"], Json(4)) << snap.dump();
    const Json& e = snap["entries"];
    // Comparing the dumped text pins the order of the keys too: those set on creation come first,
    // then status and cache flags from the response, then the duration.
    EXPECT_EQ(e[0].dump(), R"({"index":1,"url":"https://example.test:8443/a/b","method":"GET","resourceType":"Document","source":"cdp","state":"finished","status":200,"fromCache":false,"fromServiceWorker":false,"durationMs":250})");
    EXPECT_EQ(e[1]["state"], "redirected");
    EXPECT_EQ(e[1]["status"], Json(302));
    EXPECT_EQ(e[1]["durationMs"], Json(500));
    // The value is the index of the earlier entry, not a request id.
    EXPECT_EQ(e[2]["redirectedFrom"], Json(2));
    EXPECT_EQ(e[2]["failure"], "net::ERR_ABORTED line");
    EXPECT_EQ(e[2]["cancelled"], Json(true));
    EXPECT_FALSE(e[3].contains("status"));
    EXPECT_EQ(e[3]["fromCache"], Json(true));

    const QString text = log.render(QStringLiteral("https://example.test/a/b"));
    EXPECT_FALSE(text.contains(QLatin1String("token"))) << text.toStdString();
    // The addresses are the page's: inside its fence, the observation's own notes outside.
    const qsizetype fence = text.indexOf(QLatin1String("<<page content ")), fenceEnd = text.indexOf(QLatin1String("<<end of page content"));
    const qsizetype first = text.indexOf(QLatin1String("[1] GET")), last = text.indexOf(QLatin1String("[4] GET"));
    EXPECT_TRUE(fence > text.indexOf(QLatin1String("headers and bodies are not collected")) && fence < first && first >= 0 && last >= 0 && last < fenceEnd)
        << text.toStdString();
    EXPECT_FALSE(text.contains(QLatin1String("secret")));
    EXPECT_FALSE(text.contains(QLatin1String("x=1")));
    EXPECT_FALSE(text.contains(QLatin1String("pw@")));
    // The 302 belongs to the first hop. The second failed before a response came, so its status is
    // unknown, and the line break in the failure text has become a space.
    EXPECT_TRUE(text.contains(QLatin1String("[3] GET http://example.test/new => status unknown; failed; 500ms; net::ERR_ABORTED line; redirected from 2")))
        << text.toStdString();
    EXPECT_TRUE(text.startsWith(QStringLiteral("Network observations — cdp; 4 retained request/response records.")));
    // All four records fit and none was evicted, so the closing note is left out.
    EXPECT_FALSE(text.contains(QLatin1String("not shown")));

    // Clearing keeps the source and its coverage text.
    log.clear();
    const Json cleared = log.snapshot();
    EXPECT_EQ(cleared["source"], "cdp");
    EXPECT_EQ(cleared["count"], Json(0));
    EXPECT_TRUE(cleared["since"].is_null());
    // After clear there is no observation to match, so even an event with the old id is ignored
    // until start is called again.
    log.record(request("7", "https://example.test/after"));
    EXPECT_EQ(log.snapshot()["count"], Json(0));
}

TEST_F(BrowserNetworkLogTest, OldEntriesAndOverflowArePrunedAndRenderStaysInBudget)
{
    // Observed before the observation began, or over 600 s ago: not recorded.
    Json early = request("a", "https://example.test/early");
    // One second ago is well within the 600 s window, but it lies before the start of the
    // observation.
    early["observedAt"] = double(clock.nowUtc().toMSecsSinceEpoch() - 1000);
    log.record(early);
    EXPECT_EQ(log.snapshot()["count"], Json(0));

    // One more than the limit of 400. The refused event above used no index, so the numbers run
    // from 1 to 401 and the eviction of the first leaves 2 at the front.
    for (int i = 1; i <= 401; ++i)
        log.record(request(QByteArray::number(i).constData(), "https://example.test/p"));
    Json snap = log.snapshot();
    EXPECT_EQ(snap["count"], Json(400));
    EXPECT_EQ(snap["omitted"], Json(1));
    EXPECT_EQ(snap["entries"][0]["index"], Json(2));
    QString text = log.render(QStringLiteral("https://example.test/"));
    EXPECT_TRUE(text.contains(QLatin1String("[401] GET https://example.test/p => status unknown; pending; ?ms")));
    // The 80 newest, 401 down to 322, are listed, which leaves 400 - 80 = 320.
    EXPECT_TRUE(text.endsWith(QLatin1String("320 retained records not shown; 1 older records evicted. This is not a complete network history.")))
        << text.right(200).toStdString();
    // Three head lines, 80 requests, two fence lines and the closing note make 86 lines, so 85
    // line breaks.
    EXPECT_EQ(text.count(u'\n'), 3 + 80 + 2); // and the fence's two lines

    // Ten minutes later everything is gone.
    clock.set(clock.nowUtc().addSecs(601));
    snap = log.snapshot();
    EXPECT_EQ(snap["count"], Json(0));
    // The 400 that just aged out are added to the one evicted for space.
    EXPECT_EQ(snap["omitted"], Json(401));

    // One entry whose line exceeds the budget ends the listing.
    log.start(QStringLiteral("obs"), QStringLiteral("cdp"));
    log.record(event("navigationFailure", "x", Json{{"url", "https://example.test/" + std::string(690, 'p')}, {"recordId", "r"},
                                                    {"failure", std::string(300, 'f')}}));
    // Each of these lines has about 710 characters, so 20 of them come to some 14,000 and the
    // character budget ends the listing long before the 80-line limit does.
    for (int i = 0; i < 20; ++i)
        log.record(request(QByteArray::number(100 + i).constData(), ("https://example.test/" + std::string(650, char('a' + i))).c_str()));
    text = log.render(QStringLiteral("https://example.test/"));
    EXPECT_LE(text.size(), 10000 + 200);
    EXPECT_TRUE(text.contains(QLatin1String("retained records not shown")));
}

TEST(BrowserNetworkLogUrls, DisplayUrlsDropCredentialsQueryAndFragment)
{
    EXPECT_EQ(BrowserNetworkLog::displayUrl(QStringLiteral("https://a:b@h.test:81/p/q?s=1#f")), QStringLiteral("https://h.test:81/p/q"));
    EXPECT_EQ(BrowserNetworkLog::displayUrl(QStringLiteral("ftp://h.test/")), QString());
    EXPECT_EQ(BrowserNetworkLog::displayUrl(QStringLiteral("http:///nohost")), QString());
    EXPECT_EQ(BrowserNetworkLog::displayUrl(QStringLiteral("not a url")), QString());
    // 700 characters are kept and the ellipsis adds one.
    EXPECT_EQ(BrowserNetworkLog::displayUrl(QStringLiteral("https://h.test/") + QString(800, u'x')).size(), 701);
}

} // namespace
