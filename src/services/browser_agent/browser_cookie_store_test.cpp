/*
 * Exercises the cookie store against an in-memory secure store, running each coroutine to its end
 * with runTask. The cases cover the limits from both sides, the tie between snapshot and owner,
 * the move from the legacy key, and setting aside and deleting. Entries that write would refuse or
 * never produce are planted straight into the secure store under the keys the class computes.
 */
#include "services/browser_agent/browser_cookie_store.h"
#include "platform/account_stores.h"

#include "platform/in_memory_secure_store.h"
#include "services/browser_agent/browser_agent_exception.h"
#include "tests/support/async_test.h"

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

// The cookies differ only in name. Values are plain ASCII, so valueLength counts characters and
// bytes alike, which lets a test aim at the field limit or the total size.
Json cookies(int count, int valueLength = 1)
{
    Json list = Json::array();
    for (int i = 0; i < count; ++i)
        list.push_back(Json{{"name", "n" + std::to_string(i)}, {"value", std::string(size_t(valueLength), 'v')}, {"domain", "x.test"},
                            {"path", "/"}, {"secure", false}, {"httpOnly", true}, {"sameSite", 1}});
    return list;
}

TEST(BrowserCookieStoreTest, LimitsHoldWritingAndReading)
{
    InMemorySecureStore secure;
    BrowserCookieStore store(secure);
    EXPECT_EQ(runTask(store.read(QStringLiteral("u1"))), Json::array());

    // Exactly the count limit. At roughly 100 bytes a cookie the snapshot stays near 300 KB, so
    // the size limit plays no part.
    runTask(store.write(QStringLiteral("u1"), cookies(3000)));
    EXPECT_EQ(runTask(store.read(QStringLiteral("u1"))).size(), 3000u);
    // Each row trips one check: one cookie too many, one character too many, a name that is a
    // number, and a total of 70 × 16000 = 1,120,000 value bytes whose count and fields are all
    // within bounds.
    const struct {
        Json list;
        const char* text;
    } refused[] = {
        {cookies(3001), "CookieLimit: Too many browser cookies to persist."},
        {cookies(1, 16385), "InvalidCookies: Browser login snapshot has invalid fields."},
        {Json::parse(R"([{"name":1,"value":"","domain":"d","path":"/"}])"), "InvalidCookies: Browser login snapshot has invalid fields."},
        {cookies(70, 16000), "CookieLimit: Browser login snapshot is too large."},
    };
    for (const auto& r : refused) {
        // The failure's text joins code and message with a colon, so one comparison covers both.
        const auto e = tallisk::test::failureOf<BrowserAgentException>(store.write(QStringLiteral("u1"), r.list));
        ASSERT_TRUE(e);
        EXPECT_EQ(e->text(), QLatin1String(r.text));
    }
    // Nothing of a refused write reached the store.
    EXPECT_EQ(runTask(store.read(QStringLiteral("u1"))).size(), 3000u);
    // The field limit is inclusive. This also replaces the 3000 cookies with the single-cookie
    // snapshot copied below.
    runTask(store.write(QStringLiteral("u1"), cookies(1, 16384)));

    // A snapshot belongs to its owner.
    const QByteArray stolen = *runTask(secure.read(BrowserCookieStore::key(QStringLiteral("u1"))));
    // The planted bytes are well formed; only the owner recorded inside, u1, differs from the u2
    // being read.
    runTask(secure.write(BrowserCookieStore::key(QStringLiteral("u2")), stolen));
    const auto e = tallisk::test::failureOf<BrowserAgentException>(store.read(QStringLiteral("u2")));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text(), QStringLiteral("InvalidCookies: Browser login snapshot is invalid."));
}

TEST(BrowserCookieStoreTest, ASnapshotOfAnEarlierVersionMovesIntoItsOwnersKeys)
{
    InMemorySecureStore secure;
    BrowserCookieStore store(secure);
    const QByteArray old = R"({"version":1,"owner":"u1","cookies":[{"name":"sid","value":"v","domain":"d","path":"/"}]})";
    runTask(secure.write(BrowserCookieStore::legacyKey(QStringLiteral("u1")), old));
    // Another owner's read neither sees nor moves the legacy entry, since the owner is part of
    // that key too.
    EXPECT_EQ(runTask(store.read(QStringLiteral("u2"))), Json::array());
    EXPECT_EQ(runTask(store.read(QStringLiteral("u1"))).size(), 1u);
    // Byte equality shows that the move copies the entry without encoding it again.
    EXPECT_EQ(runTask(secure.read(BrowserCookieStore::key(QStringLiteral("u1")))), std::optional<QByteArray>(old));
    EXPECT_FALSE(runTask(secure.read(BrowserCookieStore::legacyKey(QStringLiteral("u1")))));
    EXPECT_EQ(accountOfStoreKey(BrowserCookieStore::key(QStringLiteral("u1"))), QStringLiteral("u1"));
}

TEST(BrowserCookieStoreTest, UnreadableSnapshotsAreSetAsideAndSnapshotsCanBeDeleted)
{
    InMemorySecureStore secure;
    BrowserCookieStore store(secure);
    // Each entry fails at a different step of decoding: parsing, the version, a cookie that is not
    // an object, and a size one byte over the limit.
    const QByteArray broken[] = {"{not json", R"({"version":2,"owner":"u1","cookies":[]})", R"({"version":1,"owner":"u1","cookies":[5]})",
                                 QByteArray(1048577, ' ')};
    // Every round reuses the same side key, so each check also shows that the newer entry replaced
    // the older.
    for (const QByteArray& bytes : broken) {
        runTask(secure.write(BrowserCookieStore::key(QStringLiteral("u1")), bytes));
        EXPECT_EQ(runTask(store.readSettingAsideUnreadable(QStringLiteral("u1"))), Json::array());
        // Kept aside, no longer in the way.
        EXPECT_EQ(runTask(secure.read(BrowserCookieStore::setAsideKey(QStringLiteral("u1")))), std::optional<QByteArray>(bytes));
        EXPECT_FALSE(runTask(secure.read(BrowserCookieStore::key(QStringLiteral("u1")))));
    }
    // A readable snapshot comes back as it is. The last broken entry still lies under the side
    // key, so the remove below has two entries to clear.
    runTask(store.write(QStringLiteral("u1"), cookies(2)));
    EXPECT_EQ(runTask(store.readSettingAsideUnreadable(QStringLiteral("u1"))).size(), 2u);
    runTask(store.remove(QStringLiteral("u1")));
    EXPECT_FALSE(runTask(secure.read(BrowserCookieStore::key(QStringLiteral("u1")))));
    EXPECT_FALSE(runTask(secure.read(BrowserCookieStore::setAsideKey(QStringLiteral("u1")))));
    EXPECT_EQ(runTask(store.read(QStringLiteral("u1"))), Json::array());
}

} // namespace
