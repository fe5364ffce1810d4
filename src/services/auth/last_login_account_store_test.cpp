/*
 * Checks the remembered sign-in e-mail over two kinds of backing store. The first two tests pass
 * in an opener, one giving a counting in-memory store and one that throws, to follow trimming,
 * skipped duplicates and swallowed failures. The last installs a JSON preferences file as the
 * process's store and reads it back from disk, polling because a save lands some time after the
 * call that asked for it.
 */
#include "services/auth/last_login_account_store.h"

#include "platform/app_preferences.h"
#include "platform/preference_store.h"

#include "tests/support/temp_app_root.h"

#include "tests/support/async_test.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// Counts writes and can be told to refuse them.
class CountingStore final : public PreferenceStore {
public:
    // Both pointers aim at locals of the test, which can still count and steer after the store
    // object has been handed over. Those locals have to outlive it, so they are declared before
    // the LastLoginAccountStore.
    int* writes;
    bool* refuse;
    CountingStore(int* w, bool* r) : writes(w), refuse(r) {}
    bool contains(const QString& key) const override { return inner_.contains(key); }
    void remove(const QString& key) override
    {
        if (*refuse)
            throw PreferenceStoreError("disk full");
        inner_.remove(key);
    }

protected:
    std::optional<QVariant> value(const QString& key) const override
    {
        // Tells an absent key from a stored value: QHash::value alone would give an invalid
        // QVariant for both an absent key and a stored invalid one.
        if (!inner_.contains(key))
            return std::nullopt;
        return inner_.value(key);
    }
    void setValue(const QString& key, const QVariant& v) override
    {
        // Throws before the count and the insert, so a refused write leaves both the counter and
        // the old value as they were.
        if (*refuse)
            throw PreferenceStoreError("disk full");
        ++*writes;
        inner_.insert(key, v);
    }

private:
    QHash<QString, QVariant> inner_;
};

} // namespace

TEST(LastLoginAccountStore, ReadWriteClear)
{
    int writes = 0;
    bool refuse = false;
    int opens = 0;
    LastLoginAccountStore store([&] {
        ++opens;
        return std::make_unique<CountingStore>(&writes, &refuse);
    });
    EXPECT_EQ(store.read(), std::nullopt) << "nothing before the store is open";
    store.ensureInitialized();
    store.ensureInitialized();
    EXPECT_EQ(opens, 1);

    store.write(QStringLiteral("   "));
    EXPECT_EQ(writes, 0);
    store.write(QStringLiteral("  ada@example.com "));
    store.write(QStringLiteral("ada@example.com"));
    EXPECT_EQ(writes, 1) << "an unchanged account is not written again";
    EXPECT_EQ(store.read(), QStringLiteral("ada@example.com"));

    refuse = true;
    EXPECT_NO_THROW(store.write(QStringLiteral("bob@example.com")));
    EXPECT_NO_THROW(store.clear());
    EXPECT_EQ(store.read(), QStringLiteral("ada@example.com")) << "a failed change keeps the old value";

    refuse = false;
    store.clear();
    EXPECT_EQ(store.read(), std::nullopt);
}

TEST(LastLoginAccountStore, StoreThatCannotOpenIsHarmless)
{
    // The return type has to be spelled out: a lambda that only throws deduces void, which does
    // not convert to Opener.
    LastLoginAccountStore store([]() -> std::unique_ptr<PreferenceStore> { throw PreferenceStoreError("unreadable"); });
    EXPECT_NO_THROW(store.write(QStringLiteral("ada@example.com")));
    EXPECT_NO_THROW(store.clear());
    EXPECT_EQ(store.read(), std::nullopt);
}

// The account shares the process's preferences file with every other service: writes from
// both sides, in any order, all reach the file.
TEST(LastLoginAccountStore, SharesThePreferencesFileWithOtherServices)
{
    // The application's own preferences file, in a temporary application-support folder.
    tallisk::test::TempAppRoot root;
    const QString path = JsonFilePreferenceStore::defaultPath();
    JsonFilePreferenceStore shared(path);
    setAppPreferences(&shared);
    // Declared after shared and so destroyed before it: the process-wide pointer is reset while
    // the store it points to still exists.
    struct Restore {
        ~Restore() { setAppPreferences(nullptr); }
    } restore;

    LastLoginAccountStore store;
    store.ensureInitialized();
    appPreferences().setString(QStringLiteral("cr_last_session_id"), QStringLiteral("s-1"));
    store.write(QStringLiteral("ada@example.com"));
    appPreferences().setBool(QStringLiteral("cr_last_clean_exit"), true);
    store.write(QStringLiteral("bob@example.com"));

    // The account is saved off the loop, in the order asked.
    const auto account = [&] { return JsonFilePreferenceStore(path).getString(QStringLiteral("last_login_account_v1")); };
    // Each poll builds a new store over the path, so it sees what reached the disk and not what
    // shared holds in memory.
    ASSERT_TRUE(tallisk::test::waitUntil([&] { return account() == QStringLiteral("bob@example.com"); }));
    const JsonFilePreferenceStore reread(path);
    EXPECT_EQ(reread.getString(QStringLiteral("cr_last_session_id")), QStringLiteral("s-1"));
    EXPECT_EQ(reread.getBool(QStringLiteral("cr_last_clean_exit")), true);
    store.write(QStringLiteral("cy@example.com"));
    store.clear();
    // A missing key would read as "?" and keep the wait going, so this passes only when the key is
    // there with empty text. That is the form a clear takes in the file, and read() reports it as
    // none.
    ASSERT_TRUE(tallisk::test::waitUntil([&] { return account().value_or(QStringLiteral("?")).isEmpty(); }));
    EXPECT_EQ(store.read(), std::nullopt) << "a clear asked after a write lands after it";
    // A write of the account memory still shows, asked while the clear is queued, is not skipped.
    store.write(QStringLiteral("dee@example.com"));
    ASSERT_TRUE(tallisk::test::waitUntil([&] { return account() == QStringLiteral("dee@example.com"); }));
    store.clear();
    store.write(QStringLiteral("dee@example.com"));
    // The file's saves go in one queue: one asked now lands after both.
    tallisk::test::runTask(shared.saveString(QStringLiteral("queue_mark"), QStringLiteral("1")));
    // Had the write been skipped as unchanged, the queued clear would have been the last change
    // and the file would hold an empty account.
    EXPECT_EQ(account(), QStringLiteral("dee@example.com"));
    EXPECT_EQ(store.read(), QStringLiteral("dee@example.com"));
    EXPECT_EQ(JsonFilePreferenceStore(path).getString(QStringLiteral("cr_last_session_id")), QStringLiteral("s-1"));
}
