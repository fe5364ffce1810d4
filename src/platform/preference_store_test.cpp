/*
 * Checks both preference stores against one shared contract, then what the JSON file store alone
 * must do on disk. The contract suite builds its store through a factory parameter, so the same
 * body runs once per kind. The file tests mostly write with one instance and read with another on
 * the same path, which tells what was saved from what merely sits in memory. Others put a folder
 * in the file's place to make saves fail, or compare permissions and links after a write.
 */
#include "platform/preference_store.h"

#include "platform/standard_folders.h"
#include "tests/support/async_test.h"
#include "utils/files/atomic_file.h"
#include "utils/json.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace tallisk;

namespace {

// One store under test: make builds it for a folder the test owns, which a store without files may
// ignore. name ends up in the test's name, where GoogleTest accepts only letters, digits and
// underscores.
struct PreferenceStoreKind {
    const char* name;
    std::function<std::unique_ptr<PreferenceStore>(const QString& dir)> make;
};

class PreferenceStoreContract : public ::testing::TestWithParam<PreferenceStoreKind> {
protected:
    // Must stay declared before store_: the store's initializer reads dir_.path(), and members are
    // destroyed in reverse order, so the store is gone before its folder is deleted.
    QTemporaryDir dir_;
    std::unique_ptr<PreferenceStore> store_ = GetParam().make(dir_.path());
};

} // namespace

TEST_P(PreferenceStoreContract, RoundTripsEveryTypeAndKeepsTypesApart)
{
    PreferenceStore& s = *store_;
    s.setString("last_login_account_v1", "ada@example.com");
    s.setString("empty_v1", "");
    s.setBool("show_top_bar_credits", true);
    s.setInt("image_cache.max_entries", 1000);
    // This value, 2^63 - 1, is beyond the 2^53 up to which a double holds every integer, so a
    // store that passed integers through double would return another number.
    s.setInt("big", std::numeric_limits<qint64>::max());
    s.setDouble("ratio", 0.25);
    s.setStringList("recent", {"a", "", "日本"});
    s.setStringList("none", {});

    EXPECT_EQ(s.getString("last_login_account_v1"), QString("ada@example.com"));
    // An empty string or an empty list is a stored value: the comparison fails on nullopt, so
    // neither may read as missing.
    EXPECT_EQ(s.getString("empty_v1"), QString(""));
    EXPECT_EQ(s.getBool("show_top_bar_credits"), true);
    EXPECT_EQ(s.getInt("image_cache.max_entries"), 1000);
    EXPECT_EQ(s.getInt("big"), std::numeric_limits<qint64>::max());
    EXPECT_EQ(s.getDouble("ratio"), 0.25);
    EXPECT_EQ(s.getDouble("image_cache.max_entries"), 1000.0);
    EXPECT_EQ(s.getStringList("recent"), (QStringList{"a", "", "日本"}));
    EXPECT_EQ(s.getStringList("none"), QStringList());

    // Another type than stored reads as missing.
    EXPECT_EQ(s.getString("show_top_bar_credits"), std::nullopt);
    EXPECT_EQ(s.getBool("image_cache.max_entries"), std::nullopt);
    EXPECT_EQ(s.getInt("ratio"), std::nullopt);
    EXPECT_EQ(s.getStringList("last_login_account_v1"), std::nullopt);
    EXPECT_EQ(s.getString("never_set"), std::nullopt);

    s.setInt("show_top_bar_credits", 3); // a key may change type
    EXPECT_EQ(s.getBool("show_top_bar_credits"), std::nullopt);
    EXPECT_EQ(s.getInt("show_top_bar_credits"), 3);

    EXPECT_TRUE(s.contains("ratio"));
    s.remove("ratio");
    s.remove("never_set");
    EXPECT_FALSE(s.contains("ratio"));
    EXPECT_EQ(s.getDouble("ratio"), std::nullopt);

    // JSON has no form for NaN or infinity. The refusal is a std::invalid_argument, so a
    // PreferenceStoreError would not pass here.
    EXPECT_THROW(s.setDouble("nan", std::nan("")), std::invalid_argument);
    EXPECT_THROW(s.setDouble("inf", std::numeric_limits<double>::infinity()), std::invalid_argument);
    EXPECT_FALSE(s.contains("nan"));
}

INSTANTIATE_TEST_SUITE_P(Stores, PreferenceStoreContract,
                         ::testing::Values(
                             PreferenceStoreKind{"InMemory", [](const QString&) { return std::make_unique<InMemoryPreferenceStore>(); }},
                             PreferenceStoreKind{"JsonFile",
                                       [](const QString& dir) {
                                           return std::make_unique<JsonFilePreferenceStore>(dir + "/prefs.json");
                                       }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JsonFilePreferenceStore, EveryChangeIsOnDiskForTheNextInstance)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("nested/prefs.json");
    {
        JsonFilePreferenceStore first(path);
        first.setString("last_login_account_v1", "ada@example.com");
        // A whole-numbered real is the hard case: written as 2 it would come back as an integer,
        // and the getInt check below would find it.
        first.setDouble("ratio", 2.0);
        first.setStringList("recent", {"x", "y"});
        first.setBool("gone", true);
        first.remove("gone");

        JsonFilePreferenceStore concurrent(path); // read while the first is still open
        EXPECT_EQ(concurrent.getString("last_login_account_v1"), QString("ada@example.com"));
        EXPECT_FALSE(concurrent.contains("gone"));
    }
    JsonFilePreferenceStore second(path);
    EXPECT_EQ(second.getString("last_login_account_v1"), QString("ada@example.com"));
    EXPECT_EQ(second.getDouble("ratio"), 2.0);
    EXPECT_EQ(second.getInt("ratio"), std::nullopt); // 2.0 stays a real
    EXPECT_EQ(second.getStringList("recent"), (QStringList{"x", "y"}));
    EXPECT_FALSE(second.contains("gone"));
    EXPECT_EQ(QDir(dir.filePath("nested")).entryList(QDir::Files | QDir::Hidden), QStringList{"prefs.json"});
}

TEST(JsonFilePreferenceStore, KeepsHandEditedValuesItDoesNotKnow)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("prefs.json");
    ASSERT_TRUE(writeFileAtomically(path, R"({"zeta": {"nested": [1, 2]}, "mixed": ["a", 1], "n": null, "count": 7})"));
    JsonFilePreferenceStore store(path);
    EXPECT_EQ(store.getStringList("mixed"), std::nullopt);
    EXPECT_TRUE(store.contains("n"));
    EXPECT_EQ(store.getInt("count"), 7);
    // Saving one key rewrites the whole file, so this is the step that would lose the nested
    // object, the mixed list or the null if the store kept just the types it can return.
    store.setString("added", "v");

    const Json onDisk = parseJson(*readFileBytes(path));
    EXPECT_EQ(onDisk, Json::parse(R"({"zeta": {"nested": [1, 2]}, "mixed": ["a", 1], "n": null, "count": 7, "added": "v"})"));
    EXPECT_EQ(onDisk.begin().key(), "zeta"); // hand-written order is kept
}

TEST(JsonFilePreferenceStore, MovesAnUnreadableFileAsideAndStartsEmpty)
{
    // The byte count 4 in the last case is needed: its content starts with a zero byte, and
    // without a length QByteArray would stop there and repeat the empty case.
    const struct {
        const char* name;
        QByteArray content;
    } cases[] = {
        {"truncated", R"({"last_login_account_v1": "ada@exa)"},
        {"not an object", R"(["last_login_account_v1"])"},
        {"empty", ""},
        {"binary", QByteArray("\x00\xff\xfe{", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath("prefs.json");
        ASSERT_TRUE(writeFileAtomically(path, c.content));
        // A .corrupt file from before must be replaced and not block the move; a rename that
        // refuses an existing target would fail here.
        ASSERT_TRUE(writeFileAtomically(path + ".corrupt", "an older casualty"));
        {
            JsonFilePreferenceStore store(path);
            EXPECT_FALSE(store.contains("last_login_account_v1"));
            EXPECT_EQ(readFileBytes(path + ".corrupt"), c.content);
            store.setBool("fresh", true);
        }
        JsonFilePreferenceStore reopened(path);
        EXPECT_EQ(reopened.getBool("fresh"), true);
        EXPECT_EQ(readFileBytes(path + ".corrupt"), c.content);
    }
}

TEST(JsonFilePreferenceStore, AFailedSaveThrowsAndKeepsThePreviousValue)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("prefs.json");
    {
        JsonFilePreferenceStore store(path);
        store.setString("k_v1", "old");
    }
    // The value has to be in memory once the store is built, since the file is removed before the
    // first read and "old" is still expected.
    JsonFilePreferenceStore store(path);
    // Something else now occupies the file's place, so no save can succeed.
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QDir().mkpath(path + "/occupied"));

    EXPECT_THROW(store.setString("k_v1", "new"), PreferenceStoreError);
    EXPECT_EQ(store.getString("k_v1"), QString("old"));
    EXPECT_THROW(store.remove("k_v1"), PreferenceStoreError);
    EXPECT_TRUE(store.contains("k_v1"));
    EXPECT_FALSE(QFileInfo::exists(path + ".tmp"));
}

// The loop's saves: they read back at once, run in the order asked, a change made meanwhile by
// a setter is kept beside them, and one that cannot be written throws to its awaiter and leaves
// the old value.
TEST(JsonFilePreferenceStore, SavesOffTheLoopKeepTheirOrderAndTellTheirFailure)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("prefs.json");
    JsonFilePreferenceStore store(path);
    std::vector<Task<void>> saves;
    // The 30 saves share one key and are not awaited yet, so each read must give the newest queued
    // value: 0 after the first, 29 after the last.
    for (int i = 0; i < 30; ++i) {
        saves.push_back(store.saveString("seen_v1", QString::number(i)));
        EXPECT_EQ(store.getString("seen_v1"), QString::number(i)) << "read back before its save ran";
    }
    saves.push_back(store.saveBool("shown_v1", true));
    saves.push_back(store.saveInt("checked_v1", 7));
    EXPECT_EQ(store.getBool("shown_v1"), true);
    EXPECT_EQ(store.getString("shown_v1"), std::nullopt) << "a queued value keeps its type";
    EXPECT_EQ(store.getInt("checked_v1"), 7);
    EXPECT_EQ(store.getDouble("checked_v1"), 7.0);
    // This setter saves before it returns, while 32 tasks are still to be awaited. Neither side
    // may write back a stale copy of the whole file: other_v1 must outlive the queued saves, and
    // they must outlive it.
    store.setBool("other_v1", true);
    // The reads below need the queue drained first: until then a read returns the queued value and
    // would prove nothing about the saved one.
    for (Task<void>& save : saves)
        test::runTask(std::move(save));
    EXPECT_EQ(store.getString("seen_v1"), QString("29"));
    EXPECT_EQ(store.getBool("other_v1"), true);
    JsonFilePreferenceStore reopened(path);
    EXPECT_EQ(reopened.getString("seen_v1"), QString("29"));
    EXPECT_EQ(reopened.getBool("other_v1"), true);

    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QDir().mkpath(path + "/occupied"));
    Task<void> failing = store.saveString("seen_v1", "new");
    EXPECT_EQ(store.getString("seen_v1"), QString("new"));
    EXPECT_THROW(test::runTask(std::move(failing)), PreferenceStoreError);
    EXPECT_EQ(store.getString("seen_v1"), QString("29"));
}

TEST(JsonFilePreferenceStore, WritesKeepTheFileItsOwnersAndALinkALink)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("fresh/preferences.json");
    JsonFilePreferenceStore(path).setString("last_login_account_v1", "alice@example.test");
    // Qt reports the current user's rights beside the owner's, so mode 0600 gives both pairs of
    // flags; masking ReadUser and WriteUser leaves the owner pair to compare.
    EXPECT_EQ(QFileInfo(path).permissions() & ~(QFile::ReadUser | QFile::WriteUser), QFile::ReadOwner | QFile::WriteOwner)
        << "a new file is its owner's only";

    // A file the user linked from elsewhere, with the mode they gave it.
    const QString real = dir.filePath("dotfiles/preferences.json");
    QDir().mkpath(dir.filePath("dotfiles"));
    ASSERT_TRUE(writeFileAtomically(real, "{}"));
    // Group read makes this 0640, unlike the 0600 of a new file, so a save that replaced the file
    // without carrying its mode over would be noticed.
    QFile::setPermissions(real, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    const QString linked = dir.filePath("linked/preferences.json");
    QDir().mkpath(dir.filePath("linked"));
    ASSERT_TRUE(QFile::link(real, linked));
    JsonFilePreferenceStore(linked).setBool("b_v1", true);
    // An atomic write that renamed onto the link's own path would leave a plain file here and the
    // old content in real.
    EXPECT_TRUE(QFileInfo(linked).isSymLink());
    EXPECT_EQ(JsonFilePreferenceStore(real).getBool("b_v1"), true);
    EXPECT_EQ(QFileInfo(real).permissions() & ~(QFile::ReadUser | QFile::WriteUser),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
}

TEST(JsonFilePreferenceStore, DefaultsToTheApplicationSupportFolder)
{
    QTemporaryDir root;
    StandardFolders::redirectForTests(root.path());
    const QString expected = QDir(StandardFolders::applicationSupport()).filePath("preferences.json");
    {
        JsonFilePreferenceStore store;
        EXPECT_EQ(store.path(), expected);
        store.setBool("b", true);
    }
    // expected is a string taken during the redirect, so the checks after this line do not depend
    // on where StandardFolders points by then.
    StandardFolders::redirectForTests({});
    EXPECT_TRUE(expected.startsWith(root.path()));
    EXPECT_TRUE(QFileInfo::exists(expected));
}
