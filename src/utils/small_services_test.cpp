/*
 * Tests three small services: opening links outside the application, showing release notes once,
 * and naming the device. The link tests replace the system opener with a recorder and the notes
 * use an in-memory store, while the device name is resolved on the real machine.
 */
#include "utils/open_url.h"
#include "utils/platform/device_identity.h"
#include "utils/release_notes.h"

#include "platform/preference_store.h"
#include "tests/support/async_test.h"
#include "utils/files/atomic_file.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

TEST(OpenUrlTest, OnlyWebAndMailLinksLeaveTheApplication)
{
    QList<QUrl> opened;
    setSystemUrlOpener([&](const QUrl& u) {
        opened << u;
        // Returning false stands for a system that could not open the link.
        return u.host() != QLatin1String("refuses.example");
    });
    for (const char* ok : {"https://example.com/a?b=1", "HTTP://example.com", "mailto:someone@example.com"})
        EXPECT_NO_THROW(test::runTask(openUrlInSystemBrowser(QUrl(QString::fromLatin1(ok))))) << ok;
    for (const char* bad : {"file:///C:/Windows/System32/calc.exe", "javascript:alert(1)", "tallisk://open", "ms-settings:",
                            "\\\\server\\share\\x.exe", "https://", "mailto:", "data:text/html,hi"})
        EXPECT_THROW(test::runTask(openUrlInSystemBrowser(QUrl(QString::fromLatin1(bad)))), std::invalid_argument) << bad;
    // Just the three accepted links reached the opener; the rejected ones threw before it was
    // called.
    EXPECT_EQ(opened.size(), 3);
    try {
        test::runTask(openUrlInSystemBrowser(QUrl(QStringLiteral("https://refuses.example/"))));
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Failed to open browser for https://refuses.example/");
    }
    // The opener refers to the local list, so it must be removed before the test returns.
    setSystemUrlOpener({});
}

TEST(ReleaseNotesTest, ComparesVersionsAndShowsUnseenNotesOnce)
{
    EXPECT_EQ(compareAppVersions("1.2", "1.2.0"), 0);
    // Parts compare as numbers, so 10 is above 9. The next check shows that a fourth part is
    // ignored.
    EXPECT_GT(compareAppVersions("1.10.0", "1.9.9"), 0);
    EXPECT_EQ(compareAppVersions("1.2.3.9", "1.2.3"), 0);
    EXPECT_THROW(compareAppVersions("1.x", "1"), std::invalid_argument);

    QTemporaryDir dir;
    const QString asset = dir.filePath("release_notes.json");
    ASSERT_TRUE(writeFileAtomically(asset, R"({"1.0.5":["old"],"1.1.2":["b","c"],"1.1.11241544":["now"]})"));
    InMemoryPreferenceStore prefs;
    EXPECT_EQ(test::runTask(checkForReleaseNotes(&prefs, asset)), (QStringList{"old", "b", "c", "now"}));
    // The first call stored the newest version as seen, so nothing is left to show.
    EXPECT_TRUE(test::runTask(checkForReleaseNotes(&prefs, asset)).isEmpty());
    prefs.setString(QStringLiteral("release_notes_last_seen_version"), QStringLiteral("1.1.0"));
    // 1.1.0 lies between 1.0.5 and 1.1.2, so only "old" is skipped.
    EXPECT_EQ(test::runTask(checkForReleaseNotes(&prefs, asset)), (QStringList{"b", "c", "now"}));
    prefs.setString(QStringLiteral("release_notes_last_seen_version"), QStringLiteral("garbage"));
    // An unreadable stored version shows nothing, and the newest version replaces it.
    EXPECT_TRUE(test::runTask(checkForReleaseNotes(&prefs, asset)).isEmpty());
    EXPECT_EQ(prefs.getString(QStringLiteral("release_notes_last_seen_version")), QStringLiteral("1.1.11241544"));
}

TEST(DeviceIdentityTest, NamesAndIds)
{
    // Brackets are dropped and runs of whitespace shrink to one space, so the only brackets in
    // runtimeLine are those around the id.
    EXPECT_EQ(DeviceIdentity::sanitizeName(QStringLiteral(" Lab (main)\r\n PC ")), QStringLiteral("Lab main PC"));
    EXPECT_EQ(DeviceIdentity::shortIdOf(QStringLiteral("3F2504E0-4F89-11D3-9A0C-0305E82C3301")), QStringLiteral("3f2504e0"));
    const DeviceIdentity id{QStringLiteral("Lab"), QStringLiteral("3f2504e0"), QStringLiteral("windows")};
    EXPECT_EQ(id.runtimeLine(), QStringLiteral("Lab (id 3f2504e0), windows"));
    const QString name = test::runTask(resolveDeviceDisplayName());
    EXPECT_FALSE(name.isEmpty());
    EXPECT_FALSE(name.contains('('));
}

} // namespace
} // namespace tallisk
