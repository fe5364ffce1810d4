#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// Each bound of the local backend is kept in one place; a call that goes around it brings back
// the unbounded queue or pool it replaced.
TEST(BackendBoundsRules, QueuesAndProviderCallsGoThroughTheirBoundedPlace)
{
    struct Rule {
        const char* call;
        const char* onlyIn; // the one file that may make it
        const char* why;
    };
    const Rule rules[] = {
        {"sendTextMessage(", "localbackend/realtime_hub.cpp", "a realtime frame is queued by RealtimeHub::send, which caps the socket's queue"},
        {"LlmHttpClient", "localbackend/llm_proxy.cpp", "provider calls are made by the proxy, a bounded client per call"},
        {"http::HttpServer(", "localbackend/backend_http.cpp", "every request is served by makeBackendHttpServer, which charges its time to its client"},
        {"QPasswordDigestor", "localbackend/password_hashes.cpp", "a password is hashed or checked only through PasswordHashes, which the hashing pool alone hands out"},
        {"deriveKeyPbkdf2", "localbackend/password_hashes.cpp", "a password is hashed or checked only through PasswordHashes, which the hashing pool alone hands out"},
        {"streamFile(", "localbackend/backend_http.cpp", "a file is served by the backend's reply, which counts its descriptor with the sockets"},
        {"channels.append(", "localbackend/realtime_hub.cpp", "a membership is added by RealtimeHub::join, which bounds it and charges what it keeps"},
    };
    QStringList offenders;
    tallisk::test::forEachBackendSourceFile([&](const QString& relative, const QString& text) {
        for (const Rule& r : rules)
            if (relative != QLatin1String(r.onlyIn) && text.contains(QLatin1String(r.call)))
                offenders << relative + QStringLiteral(": ") + QLatin1String(r.call) + QStringLiteral(" (") + QLatin1String(r.why) + u')';
    });
    EXPECT_TRUE(offenders.isEmpty()) << offenders.join(u'\n').toStdString();
}

// What a client sends is parsed by parseClientJson, which refuses a tree that would cost far
// more than its bytes before building it; the backend's own files are read where they are.
TEST(BackendBoundsRules, ClientJsonIsParsedThroughItsBoundedReader)
{
    const QStringList allowed = {QStringLiteral("localbackend/client_json.cpp"), QStringLiteral("localbackend/local_backend.cpp")};
    QStringList offenders;
    tallisk::test::forEachBackendSourceFile([&](const QString& relative, const QString& text) {
        if (!allowed.contains(relative) && (text.contains(QLatin1String("tryParseJson(")) || text.contains(QLatin1String("parseJson(")) || text.contains(QLatin1String("ParseReplyJson(")) || text.contains(QLatin1String("Json::parse("))))
            offenders << relative;
    });
    EXPECT_TRUE(offenders.isEmpty()) << offenders.join(u'\n').toStdString();
}

// A costly step's clock (patterns, containment) is ClientLedger::costlyDue, so it ends with its
// client's share of the server as well as at the query's own limit.
TEST(BackendBoundsRules, CostlyStepsRunOnTheirClientsClock)
{
    QStringList offenders;
    tallisk::test::forEachBackendSourceFile([&](const QString& relative, const QString& text) {
        const qsizetype uses = text.count(QLatin1String("kPatternQueryMs"));
        const qsizetype charged = text.count(QLatin1String("ClientLedger::costlyDue(kPatternQueryMs)"));
        const qsizetype defined = text.count(QLatin1String("constexpr int kPatternQueryMs"));
        if (uses != charged + defined)
            offenders << relative;
    });
    EXPECT_TRUE(offenders.isEmpty()) << offenders.join(u'\n').toStdString();
}

// A client's pattern is matched by like_cs, like_ci or regexp, which run on its clock; SQLite's own
// LIKE and GLOB cost the text times the pattern with nothing to cut them.
TEST(BackendBoundsRules, ClientPatternsAreMatchedOnlyByClockedFunctions)
{
    QStringList offenders;
    tallisk::test::forEachBackendSourceFile([&](const QString& relative, const QString& text) {
        for (const char* call : {" LIKE ?", " GLOB ?", " like ?", " glob ?"})
            if (text.contains(QLatin1String(call)))
                offenders << relative + QStringLiteral(": ") + QLatin1String(call);
    });
    EXPECT_TRUE(offenders.isEmpty()) << offenders.join(u'\n').toStdString();
}

// What a realtime socket's memberships keep is charged whenever they change, and a provider call
// starts only with its place among the calls at once and its descriptor held.
TEST(BackendBoundsRules, MembershipsAndProviderCallsAreChargedWhereTheyChange)
{
    QStringList offenders;
    tallisk::test::forEachBackendSourceFile([&](const QString& relative, const QString& text) {
        if (text.count(QLatin1String("channels.append(")) != text.count(QLatin1String("channels.append(m);\n    chargeKept(peer);")))
            offenders << relative + QStringLiteral(": a membership added without chargeKept");
        if (text.count(QLatin1String("channels.removeIf(")) != text.count(QLatin1String("channels.removeIf([&](const Membership& x) { return x.topic == topic; });\n    chargeKept(peer);")))
            offenders << relative + QStringLiteral(": a membership removed without chargeKept");
        if (text.count(QLatin1String("spawnDetached(passOn(")) != text.count(QLatin1String("ex, std::move(held)), \"llm proxy\")")))
            offenders << relative + QStringLiteral(": a provider call started without its held place");
    });
    EXPECT_TRUE(offenders.isEmpty()) << offenders.join(u'\n').toStdString();
}
