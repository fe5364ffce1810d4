/*
 * Checks which source the installation id comes from when the others are empty or throw, and what
 * is left behind for the next run. The fixture's resolve() builds a new resolver for each call, so
 * an id that comes back a second time was read from storage and not from memory. A separate test
 * fixes the device id derived from it.
 */
#include "services/sync/dodedov_chat/installation_id_resolver.h"

#include "platform/device_info.h"
#include "platform/in_memory_secure_store.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/uuid.h"

#include <QtCore/QFile>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

// A secure store that is locked: every call fails, as a platform store can.
class LockedSecureStore final : public SecureStore {
public:
    int writes = 0;
    Task<std::optional<QByteArray>> read(QString) override { throw SecureStoreError("locked"); }
    Task<void> write(QString, QByteArray) override
    {
        // Counted before the throw, so attempts are seen although none succeeds.
        ++writes;
        throw SecureStoreError("locked");
    }
    Task<void> remove(QString) override { throw SecureStoreError("locked"); }
    bool isPersistent() const override { return true; }
};

// Throws where it could have returned no value, to exercise the resolver's handling of a failing
// device.
class FailingDeviceInfo final : public DeviceInfo {
public:
    Task<std::optional<QString>> deviceIdentifier() override { throw std::runtime_error("no device info"); }
};

class InstallationIdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FileToolsSandbox::resetForTests();
        FileToolsSandbox::warmAppDataRoot();
    }
    void TearDown() override { FileToolsSandbox::resetForTests(); }

    QString resolve(SecureStore& secure, DeviceInfo& device)
    {
        InstallationIdResolver r([] { return QStringLiteral("u1"); }, secure, device);
        return runTask(r.resolve());
    }
    QString file() const { return SessionPaths::installationIdFile("u1"); }

    test::TempAppRoot root;
};

} // namespace

TEST_F(InstallationIdTest, TheSecureStoreWinsAndNothingElseIsAskedOrWritten)
{
    InMemorySecureStore secure;
    runTask(secure.write(InstallationIdResolver::secureStoreKey, "stored-id"));
    FailingDeviceInfo device;
    EXPECT_EQ(resolve(secure, device), "stored-id");
    // The search ends at the stored value, so the fallback file is never made.
    EXPECT_FALSE(QFile::exists(file()));
}

TEST_F(InstallationIdTest, TheMachineIdIsRememberedInTheSecureStore)
{
    InMemorySecureStore secure;
    FixedDeviceInfo device(QStringLiteral("machine-guid"));
    EXPECT_EQ(resolve(secure, device), "machine-guid");
    EXPECT_EQ(runTask(secure.read(InstallationIdResolver::secureStoreKey)), QByteArray("machine-guid"));
    EXPECT_FALSE(QFile::exists(file()));
}

TEST_F(InstallationIdTest, WithNothingElseAFileKeepsANewUuidAcrossRuns)
{
    LockedSecureStore secure;
    FailingDeviceInfo device;
    const QString first = resolve(secure, device);
    EXPECT_TRUE(isUuid(first));
    // The resolver tried to remember the id, and the failed write did not keep it from being
    // returned.
    EXPECT_GE(secure.writes, 1);
    // Written without a line break; a reader trims whatever a person may have added.
    QFile f(file());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), first.toUtf8());
    f.close();
    // Puts spaces and a line break around the id. Getting the same id back shows that the file was
    // read and trimmed, not replaced.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("  " + first.toUtf8() + "\n");
    f.close();
    EXPECT_EQ(resolve(secure, device), first);
    FixedDeviceInfo none;
    // A device that merely has no identifier must lead to the file just as a throwing one does.
    EXPECT_EQ(resolve(secure, none), first);
}

TEST(DeviceIdTest, IsTheStartOfTheDigestOfUserAndInstallation)
{
    // The first 32 digits of sha256sum of "u1|inst".
    EXPECT_EQ(deriveDeviceId("u1", "inst"), "91173bd101ce478ebf5fa421b3265e1c");
    EXPECT_NE(deriveDeviceId("u1", "inst"), deriveDeviceId("u2", "inst"));
    // The length stays 32 for a user id outside ASCII, since the digest's size does not depend on
    // its input.
    EXPECT_EQ(deriveDeviceId("用户", "inst").size(), 32);
}
