#include "services/sync/generic_sync_service.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/backend_http.h"
#include "services/sync/local_db/local_database.h"
#include "tests/support/async_test.h"
#include "utils/time.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {
constexpr qint64 kHourMs = 3600 * 1000;
}

// A device whose clock runs an hour fast starts offline: before any reply of this run, the dates
// it hands out (settings, profile, transcript lines, file stamps) must still be in the backend's
// time as the last run learned it, or its older change beats a newer one made elsewhere.
TEST(BackendClockSeed, AnOfflineStartDatesByWhatTheLastRunLearned)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto db = std::make_shared<LocalDatabase>(dir.filePath(QStringLiteral("local.db")));
    const QString user = QStringLiteral("user-1");
    // Saved against the device's clock, as after a restart of the machine: the backend reads an
    // hour less than this device.
    test::runTask(db->keyValues().writeKv(user, QStringLiteral("sync.backend_clock_offset"),
                                          QStringLiteral("%1 %2").arg(-kHourMs - 500).arg(-kHourMs + 500)),
                  5000, 0);
    const struct {
        const char* name;
        bool repliedThisRun;
        qint64 expectedMs;
    } cases[] = {{"no reply yet", false, -kHourMs + 500}, {"a reply of this run told otherwise", true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing listens there: no reply can teach this client anything.
        BackendClient client(BackendConfig{QStringLiteral("http://127.0.0.1:9"), QStringLiteral("anon")});
        if (c.repliedThisRun) {
            const qint64 now = bootClockMs();
            client.http().learnStamp(now, now, QDateTime::currentDateTimeUtc());
        }
        test::runTask(seedBackendClock(db, user, &client), 5000, 0);
        EXPECT_NEAR(double(client.http().clockOffsetAgainst(Clock::system()).ms()), double(c.expectedMs), 1000.0);
    }
    // Another account's saved offset is not this one's.
    BackendClient other(BackendConfig{QStringLiteral("http://127.0.0.1:9"), QStringLiteral("anon")});
    test::runTask(seedBackendClock(db, QStringLiteral("user-2"), &other), 5000, 0);
    EXPECT_FALSE(other.http().clockOffsetAgainstBoot().isKnown());
}
