/*
 * Pins how long an origin stays blocked after a 403 or 429, with a clock the tests move by hand so
 * that no test waits for real time. Cooldowns go in through block and are read back through
 * active, which also drops what has run out; both use the same origin key. The tests cover
 * Retry-After parsing, expiry, replacement and eviction at capacity, then the building of keys and
 * the rounding of seconds.
 */
#include "services/browser_agent/browser_download_cooldown.h"

#include <QtCore/QDateTime>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// The function returned by fn points back at this object, so the table sees a change to ms at
// once. The object must stay in place and outlive that table, so the tests declare it first.
struct CooldownClock {
    qint64 ms = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC).toMSecsSinceEpoch();
    BrowserDownloadCooldown::Clock fn()
    {
        return [this] { return ms; };
    }
};

// Has the shape originKey gives for an empty owner, hence the leading bar.
const QString kCoolingKey = QStringLiteral("|https://img.example:443");

TEST(BrowserDownloadCooldownTest, RetryAfterValuesGiveTheirCooldown)
{
    struct Case {
        const char* retryAfter; // nullptr: none
        int status;
        qint64 seconds;
        bool capped;
    };
    // Dates are relative to noon on 1 March: 11:00 is already past and falls back to 30 s, while 1
    // June is 92 days off and is cut to 30 days, 30 * 86400 = 2592000 s. One second above that
    // sets capped, and the long run of nines, too large for 64 bits, must end the same way.
    const Case cases[] = {
        {nullptr, 429, 30, false},
        {"", 429, 30, false},
        {"0", 429, 30, false},
        {"000", 429, 30, false},
        {"soon", 429, 30, false},
        {" 120 ", 429, 120, false},
        {"2592000", 429, 2592000, false},
        {"2592001", 429, 2592000, true},
        {"99999999999999999999999", 429, 2592000, true},
        // IMF-fixdate, RFC 850 and asctime, each 90 s after the clock.
        {"Sun, 01 Mar 2026 12:01:30 GMT", 429, 90, false},
        {"Sunday, 01-Mar-26 12:01:30 GMT", 429, 90, false},
        {"Sun Mar  1 12:01:30 2026", 429, 90, false},
        {"Sun, 01 Mar 2026 11:00:00 GMT", 429, 30, false},
        {"Mon, 01 Jun 2026 12:00:00 GMT", 429, 2592000, true},
        {"Sun, 32 Mar 2026 12:00:00 GMT", 429, 30, false},
        // A denial ignores what the site asks.
        {"600", 403, 30, false},
    };
    for (const Case& c : cases) {
        // A fresh table for each case, since a longer cooldown from an earlier one would win under
        // the same key.
        CooldownClock clock;
        BrowserDownloadCooldown cooldown(clock.fn());
        // Keeps a missing header (nullopt) apart from an empty one, which arrives as a set but
        // empty string.
        const std::optional<QString> retry = c.retryAfter ? std::optional(QString::fromUtf8(c.retryAfter)) : std::nullopt;
        const BrowserDownloadCooling cooling = cooldown.block(kCoolingKey, retry, c.status);
        EXPECT_EQ(cooling.remainingSeconds(), c.seconds) << c.retryAfter;
        EXPECT_EQ(cooling.capped, c.capped) << c.retryAfter;
        EXPECT_EQ(cooling.reason, c.status == 403 ? QStringLiteral("denied") : QStringLiteral("rateLimited"));
    }
}

TEST(BrowserDownloadCooldownTest, ExpiryCappingAndReplacement)
{
    CooldownClock clock;
    BrowserDownloadCooldown cooldown(clock.fn());
    const QString other = QStringLiteral("|http://b.example:80");
    cooldown.block(kCoolingKey, QStringLiteral("120"), 429);
    // A shorter denial keeps the longer rate limit, with its own status.
    const BrowserDownloadCooling kept = cooldown.block(kCoolingKey, std::nullopt, 403);
    EXPECT_EQ(kept.status, 429);
    EXPECT_EQ(kept.remainingSeconds(), 120);
    // 120000 - 1001 leaves 118999 ms, which rounds up to 119 s.
    clock.ms += 1001;
    EXPECT_EQ(cooldown.active(kCoolingKey)->remainingSeconds(), 119);
    // A longer one replaces it in place.
    cooldown.block(other, std::nullopt, 403);
    EXPECT_EQ(cooldown.block(kCoolingKey, QStringLiteral("600"), 429).remainingSeconds(), 600);
    EXPECT_EQ(cooldown.length(), 2);

    // Exactly 600 s after the last block of the first key: zero remaining already counts as
    // expired.
    clock.ms += 600'000;
    EXPECT_FALSE(cooldown.active(kCoolingKey));
    EXPECT_FALSE(cooldown.active(other));
    EXPECT_EQ(cooldown.length(), 0);

    cooldown.block(kCoolingKey, QStringLiteral("2592001"), 429);
    // Ten days past the 30-day limit, so an ordinary entry would have expired.
    clock.ms += 40LL * 24 * 3600 * 1000;
    cooldown.block(other, std::nullopt, 403); // prunes, but never a capped one
    const std::optional<BrowserDownloadCooling> capped = cooldown.active(kCoolingKey);
    ASSERT_TRUE(capped);
    EXPECT_TRUE(capped->capped);
    // No time is left although the entry is active, so callers must look at capped and not judge
    // by the seconds alone.
    EXPECT_EQ(capped->remainingSeconds(), 0);
    // Nothing replaces a capped cooldown.
    EXPECT_TRUE(cooldown.block(kCoolingKey, QStringLiteral("10"), 429).capped);
}

TEST(BrowserDownloadCooldownTest, SixtyFifthOriginEvictsTheOldest)
{
    CooldownClock clock;
    BrowserDownloadCooldown cooldown(clock.fn());
    // Fills the table to kCapacity. The clock stands still, so an entry that goes missing was
    // evicted, not expired.
    for (int i = 0; i < 64; ++i)
        cooldown.block(QStringLiteral("|https://h%1:443").arg(i), std::nullopt, 429);
    cooldown.block(QStringLiteral("|https://h5:443"), QStringLiteral("90"), 429);
    EXPECT_EQ(cooldown.length(), 64);
    // Reading h0 does not save it from being evicted next: age goes by insertion, not by last use.
    EXPECT_TRUE(cooldown.active(QStringLiteral("|https://h0:443")));
    cooldown.block(QStringLiteral("|https://new:443"), std::nullopt, 429);
    EXPECT_EQ(cooldown.length(), 64);
    EXPECT_FALSE(cooldown.active(QStringLiteral("|https://h0:443")));
    EXPECT_TRUE(cooldown.active(QStringLiteral("|https://h5:443")));
}

TEST(BrowserDownloadCooldownTest, OriginKeys)
{
    struct Case {
        const char* owner;
        const char* url;
        const char* key; // nullptr: none
    };
    // Host case, path and query do not matter and the default port is written out, so the first
    // two URLs share one cooldown while port 8080 gets its own.
    const Case cases[] = {
        {"u1", "https://Img.Example/a.png?x=1", "u1|https://img.example:443"},
        {"u1", "https://img.example:443/b/c.jpg", "u1|https://img.example:443"},
        {"u1", "http://img.example/a.png", "u1|http://img.example:80"},
        {"u1", "http://img.example:8080/a.png", "u1|http://img.example:8080"},
        {"", "https://img.example/a.png", "|https://img.example:443"},
        {"u1", "data:image/png;base64,AAAA", nullptr},
        {"u1", "file:///tmp/a.png", nullptr},
        {"u1", "not a url", nullptr},
        {"u1", "https:///nohost", nullptr},
    };
    for (const Case& c : cases) {
        const std::optional<QString> key = BrowserDownloadCooldown::originKey(QString::fromUtf8(c.owner), QString::fromUtf8(c.url));
        if (c.key)
            EXPECT_EQ(key, QString::fromUtf8(c.key)) << c.url;
        else
            EXPECT_FALSE(key) << c.url;
    }
    // Rounding up means a caller that waits the stated seconds does not come back early.
    BrowserDownloadCooling cooling;
    for (auto [ms, seconds] : {std::pair{1001LL, 2LL}, {1000LL, 1LL}, {0LL, 0LL}, {-5LL, 0LL}})
        EXPECT_EQ(cooling.withRemaining(ms).remainingSeconds(), seconds) << ms;
}

} // namespace
