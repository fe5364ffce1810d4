/*
 * Checks the normalised URL form and the registry's load-once behaviour against a loopback server.
 * The registry state is shared by the process, so the load test points it at its own server and
 * resets it before counting requests.
 */
#include "services/mcp/official_registry.h"

#include "tests/support/async_test.h"
#include "tests/support/loopback_http_server.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::HttpReply;
using test::LoopbackHttpServer;
using test::runTask;

// The cases cover lowered scheme and host, a dropped default port, query and fragment, a kept port
// 8443, and the loss of just one trailing slash. Text without a host gives no form.
TEST(OfficialRegistryTest, NormalisedForms)
{
    const struct {
        QString url;
        std::optional<QString> normal;
    } cases[] = {
        {"HTTPS://Mcp.Example.COM/Api/", "https://mcp.example.com/Api"},
        {"https://mcp.example.com:443/Api?x=1#frag", "https://mcp.example.com/Api"},
        {"https://mcp.example.com:8443/a//", "https://mcp.example.com:8443/a/"},
        {"http://User@H:80", "http://user@h"},
        {"not a url", std::nullopt},
        {"mailto:x@y", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalizeRegistryUrl(c.url), c.normal) << c.url.toStdString();
}

TEST(OfficialRegistryTest, LoadsOnceAndRetriesAfterAFailure)
{
    LoopbackHttpServer registry;
    setOfficialRegistryBaseUrl(registry.url("/"));
    resetOfficialRegistryForTests();
    // The 503 leaves the set unset, which is why the next load sends a request again.
    registry.route("GET", "/mcp-registry/v0/servers", HttpReply::text(503, "busy"));
    runTask(ensureOfficialRegistryLoaded());
    EXPECT_FALSE(isOfficialMcpUrl("https://mcp.example.com/api"));

    // One usable URL sits among a number, a string, a server without remotes, null remotes and a
    // bare 5, which are to be skipped.
    registry.route("GET", "/mcp-registry/v0/servers", HttpReply::json(200, R"({"servers":[
        {"server":{"remotes":[{"url":"https://MCP.example.com/api/"},{"url":7},"x"]}},
        {"server":{"name":"no remotes"}}, {"server":{"remotes":null}}, 5]})"));
    auto first = ensureOfficialRegistryLoaded();
    auto second = ensureOfficialRegistryLoaded(); // while the first is in flight
    runTask(std::move(first));
    runTask(std::move(second));
    EXPECT_TRUE(isOfficialMcpUrl("https://mcp.example.com/api"));
    EXPECT_FALSE(isOfficialMcpUrl("https://mcp.example.com/API"));
    runTask(ensureOfficialRegistryLoaded());
    // One request met the 503 and one loaded the set; the overlapping call and the call after
    // loading sent none.
    ASSERT_EQ(registry.requests().size(), 2);
    EXPECT_EQ(registry.requests().at(1).query, "version=latest&visibility=commercial");

    // An empty answer is a final, empty set; a malformed list is a failure.
    resetOfficialRegistryForTests();
    registry.route("GET", "/mcp-registry/v0/servers", HttpReply::json(200, R"({"servers":{"not":"a list"}})"));
    runTask(ensureOfficialRegistryLoaded());
    registry.route("GET", "/mcp-registry/v0/servers", HttpReply::json(200, "{}"));
    runTask(ensureOfficialRegistryLoaded());
    runTask(ensureOfficialRegistryLoaded());
    // Two more requests: the malformed list and the empty object. The last call finds the empty
    // set loaded and sends nothing.
    EXPECT_EQ(registry.requests().size(), 4);
    EXPECT_FALSE(isOfficialMcpUrl("https://mcp.example.com/api"));
}

} // namespace
} // namespace tallisk
