/*
 * Checks address bar classification, search targets, default schemes and the encoding of
 * international hosts. Three tests run tables of typed text and expected results, each row
 * independent of the others. The last sends hosts to a node process and compares its answers with
 * addressBarAsciiHost, so it needs node on the machine. The tables double as a record of the
 * borderline cases, and a changed rule in the classifier should show up as a failing row.
 */
#include "app/coding/browser/cc_browser_search.h"

#include "tests/support/node_json.h"
#include "tests/support/required_peer.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// Lets a failed comparison print the kind as a word instead of a number.
const char* kindName(AddressBarInputKind kind)
{
    switch (kind) {
    case AddressBarInputKind::empty: return "empty";
    case AddressBarInputKind::url: return "url";
    case AddressBarInputKind::query: return "query";
    case AddressBarInputKind::unknown: return "unknown";
    }
    return "?";
}

TEST(AddressBarResolution, ClassifiesTypedText)
{
    struct Case {
        const char* text;
        AddressBarInputKind kind;
    };
    using K = AddressBarInputKind;
    const Case cases[] = {
        {" \t ", K::empty},
        {"hello", K::unknown},
        {"hello/", K::url},
        {"localhost", K::url},
        {"localhost:3000", K::url},
        {"localhost/x", K::url},
        {"example.com", K::url},
        {"example.com.", K::url},
        {"a.b", K::unknown},
        {"a.b1", K::unknown},
        {"site.invalid", K::unknown},
        {"foo.xn--p1ai", K::url},
        {"foo.xn--", K::unknown},
        {"192.168.1.1", K::url},
        {"0.0.0.0", K::url},
        {"0.1.2.3", K::query},
        {"256.1.1.1", K::unknown},
        {"[::1]", K::url},
        {"[::1]:8080/x", K::url},
        {"[not-ipv6]", K::query},
        {"[fe80::1%25eth0]", K::query},
        {"exa mple.com", K::query},
        {"https://exa mple.com", K::query},
        {"https://", K::query},
        {"http:example.com", K::url},
        {"about:blank", K::url},
        {"mailto:someone@example.com", K::url},
        {"data:text/plain,hi", K::url},
        {"view-source:https://example.com", K::url},
        {"file:///tmp/a.html", K::url},
        {"foo://bar", K::unknown},
        {"C:\\Users\\me\\a.html", K::unknown},
        {"javascript:plain words", K::unknown},
        {"javascript:alert(1)", K::url},
        {"JavaScript:void 0;", K::url},
        {"user:secret@host", K::url},
        {"user:sec ret@host", K::unknown},
        {"http://user:sec ret@host", K::url},
        {"/just/a/path", K::url},
        {"host/path?q=1", K::url},
        {"host/path", K::unknown},
        {"host?q#f", K::url},
        {"bücher.de", K::url},
        {"例え.テスト", K::url},
        {"how do i center a div", K::query},
        {"what is c++?", K::query},
    };
    // The texts hold non-ASCII characters, so they are decoded as UTF-8. The streamed text names
    // the failing row.
    for (const Case& c : cases)
        EXPECT_STREQ(kindName(resolveAddressBarInputType(QString::fromUtf8(c.text))), kindName(c.kind)) << c.text;
}

TEST(AddressBarResolution, TargetsAndSearchUrls)
{
    struct Case {
        const char* text;
        // No value stands for a setting without a search engine.
        std::optional<BrowserSearchEngineId> engine;
        std::optional<QString> target;
    };
    using E = BrowserSearchEngineId;
    // The rows cover trimming, collapsed white space and the escapes. In the Yahoo row "ü" becomes
    // its two UTF-8 bytes "%C3%BC", while the characters of "(x)*!'~" stay as typed.
    const Case cases[] = {
        {"   ", E::bing, std::nullopt},
        {"  example.com  ", E::bing, QStringLiteral("example.com")},
        {"  two   words\there ", E::bing, QStringLiteral("https://www.bing.com/search?q=two+words+here")},
        {"c++ & more", E::google, QStringLiteral("https://www.google.com/search?q=c%2B%2B+%26+more")},
        {"ünï (x)*!'~", E::yahoo, QStringLiteral("https://search.yahoo.com/search?p=%C3%BCn%C3%AF+(x)*!'~")},
        {"hello", E::duckduckgo, QStringLiteral("https://duckduckgo.com/?q=hello")},
        // Without an engine everything loads as typed.
        {"  how are you ", std::nullopt, QStringLiteral("how are you")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolveAddressBarTarget(QString::fromUtf8(c.text), c.engine), c.target) << c.text;

    EXPECT_EQ(parseBrowserSearchEngine(QStringLiteral("duckduckgo")), E::duckduckgo);
    // "Google" is the label; only the lower-case name is accepted.
    EXPECT_EQ(parseBrowserSearchEngine(QStringLiteral("Google")), std::nullopt);
    EXPECT_EQ(parseBrowserSearchEngine(QStringLiteral("none")), std::nullopt);
    EXPECT_EQ(getBrowserSearchEngineLabel(E::yahoo), QStringLiteral("Yahoo!"));
}

TEST(AddressBarResolution, DefaultSchemeIsIdempotent)
{
    const std::pair<const char*, const char*> cases[] = {
        {"example.com", "http://example.com"},
        {"localhost:3000", "http://localhost:3000"},
        {"LOCALHOST", "http://LOCALHOST"},
        {"/just/a/path", "http:///just/a/path"},
        {"https://a.b/c", "https://a.b/c"},
        {"mailto:x@y.z", "mailto:x@y.z"},
    };
    for (const auto& [input, expected] : cases) {
        const QString once = normalizeNavigableUrl(QString::fromUtf8(input));
        EXPECT_EQ(once, QString::fromUtf8(expected)) << input;
        EXPECT_EQ(normalizeNavigableUrl(once), once) << input;
    }
}

// The expected column comes from node's own punycode and URL host conversion.
TEST(AddressBarResolution, InternationalHostsMatchNode)
{
    TALLISK_REQUIRE_PEERS(tallisk::test::missingPrograms({QStringLiteral("node")}));
    // The hosts mix capitals, labels with and without ASCII letters, and plain labels beside
    // encoded ones. "🙂" takes two UTF-16 units, so it fails if the encoder works on units instead
    // of code points.
    const QStringList hosts{QStringLiteral("bücher.de"),      QStringLiteral("MÜNCHEN.de"),      QStringLiteral("例え.テスト"),
                            QStringLiteral("пример.рф"),      QStringLiteral("δοκιμή.gr"),       QStringLiteral("☃.net"),
                            QStringLiteral("a-ü-b.example"),  QStringLiteral("ab🙂cd.org"),      QStringLiteral("ñandú.com.ar"),
                            QStringLiteral("中文域名.中国"),  QStringLiteral("straße-ü.info")};
    Json input = Json::array();
    for (const QString& host : hosts)
        input.push_back(host);
    // The script collects its whole input before parsing, as data may arrive in pieces. For each
    // host, in the order sent, it returns the label-by-label punycode form and the URL module's
    // own conversion.
    const Json expected = tallisk::test::runNodeJson(QStringLiteral(R"js(
const punycode = require('punycode');
const url = require('url');
let input = '';
process.stdin.on('data', (d) => (input += d));
process.stdin.on('end', () => {
  const out = JSON.parse(input).map((host) => {
    const lower = host.toLowerCase();
    const ascii = lower.split('.').map((l) => (/^[\x00-\x7f]*$/.test(l) ? l : 'xn--' + punycode.encode(l))).join('.');
    return { ascii, url: url.domainToASCII(lower) };
  });
  process.stdout.write(JSON.stringify(out));
});
)js"),
                                                         input);
    ASSERT_TRUE(expected.is_array());
    // Stops the test on a short answer, before the loop indexes into it.
    ASSERT_EQ(expected.size(), size_t(hosts.size()));
    for (int i = 0; i < hosts.size(); ++i) {
        const QString ascii = QString::fromStdString(expected[size_t(i)]["ascii"].get<std::string>());
        EXPECT_EQ(addressBarAsciiHost(hosts[i]), ascii) << hosts[i].toStdString();
        // Where the URL parser applies no further mapping, it agrees too.
        const QString viaUrl = QString::fromStdString(expected[size_t(i)]["url"].get<std::string>());
        // "straße-ü.info" is therefore checked against the punycode column only.
        if (!hosts[i].contains(QStringLiteral("ß")))
            EXPECT_EQ(ascii, viaUrl) << hosts[i].toStdString();
        // Each of these hosts ends in a label of plain letters or one that encodes to "xn--" and
        // more, which hasKnownTld accepts.
        EXPECT_EQ(resolveAddressBarInputType(hosts[i]), AddressBarInputKind::url) << hosts[i].toStdString();
    }
}

} // namespace
