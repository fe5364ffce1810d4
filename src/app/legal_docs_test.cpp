/*
 * Checks which sites yield legal document addresses and what those addresses look like, first with
 * a table of sites passed in directly and then with the site compiled into the build.
 */
#include "app/legal_docs.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace legal_docs_tests {

TEST(LegalDocUrl, OnlyAnHttpSiteWithAHostGivesAddressesAtItsRoot)
{
    struct Case {
        const char* site;
        const char* privacy;
        const char* terms;
    };
    const Case cases[] = {
        {"", "", ""},
        {"   ", "", ""},
        {"https://publisher.example/", "https://publisher.example/privacy.html", "https://publisher.example/terms.html"},
        // The documents sit at the site's root, whatever path the setting carries.
        {"https://publisher.example/docs/index.html?x=1#top", "https://publisher.example/privacy.html", "https://publisher.example/terms.html"},
        {"HTTP://publisher.example:8080", "http://publisher.example:8080/privacy.html", "http://publisher.example:8080/terms.html"},
        {"publisher.example", "", ""},
        {"javascript:alert(1)", "", ""},
        {"file:///etc/", "", ""},
        {"https:///privacy.html", "", ""},
        {"https://pub lisher.example/", "", ""},
    };
    for (const Case& c : cases) {
        const QString site = QString::fromUtf8(c.site);
        // A refused site gives a default QUrl, whose toString() is empty, so the rows with ""
        // check the refusal through the same comparison.
        EXPECT_EQ(legalDocUrlFor(LegalDoc::privacy, site).toString(), QString::fromUtf8(c.privacy)) << c.site;
        EXPECT_EQ(legalDocUrlFor(LegalDoc::terms, site).toString(), QString::fromUtf8(c.terms)) << c.site;
    }
}

// Depends on the build settings: with a valid TALLISK_PUBLISHER_SITE compiled in, legalDocUrl()
// returns real addresses and the first two checks fail.
TEST(LegalDocUrl, ABuildWithoutAPublisherSiteLinksNowhere)
{
    // The default build names no site; both links then open nothing.
    EXPECT_TRUE(legalDocUrl(LegalDoc::privacy).isEmpty());
    EXPECT_TRUE(legalDocUrl(LegalDoc::terms).isEmpty());
    EXPECT_FALSE(localizedTitle(LegalDoc::privacy).isEmpty());
}

} // namespace legal_docs_tests
