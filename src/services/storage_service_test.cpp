/*
 * Checks upload retries and deletion against a local test backend. An interceptor in the client's
 * HTTP layer notes the path of each upload and fails the first few before they reach the server,
 * while the service is given a sleep that records its waits and returns at once. The tests then
 * compare the recorded waits and paths with the outcome.
 */
#include "services/storage_service.h"

#include "localbackend/test_backend_fixture.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_error.h"
#include "platform/backend/backend_http.h"
#include "platform/backend/backend_storage.h"
#include "tests/support/async_test.h"
#include "utils/async/timeout.h"

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

struct StorageFixture {
    localbackend::TestBackend server;
    // Built from the server's url and key, so it must stay declared after server.
    BackendClient client{BackendConfig{server.backend->url(), server.backend->anonKey()}};
    QList<int> waits;
    int failuresLeft = 0;
    // The failures are time-outs instead of socket errors.
    bool timeouts = false;
    QStringList attemptedPaths;

    // Without signIn the client stays anonymous, which is how a test gets an upload refused by the
    // server itself. The interceptor keeps this, so a fixture must not be copied or moved once
    // built.
    StorageFixture(bool signIn = true)
    {
        if (signIn)
            runTask(client.auth().signUp(QStringLiteral("p@example.test"), QStringLiteral("password-1")));
        // Socket failures before the request leaves, for the first failuresLeft uploads.
        client.http().addInterceptor([this](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
            // Other requests, such as downloads, pass on untouched and leave no path behind.
            if (r.method == "POST" && r.url.path().contains(QLatin1String("/object/tree-photos/"))) {
                attemptedPaths << r.url.path();
                if (failuresLeft > 0) {
                    --failuresLeft;
                    if (timeouts)
                        throw TimeoutError();
                    throw BackendError(BackendError::Kind::Network, 0, QStringLiteral("network"), QStringLiteral("Connection reset by peer"));
                }
            }
            co_return co_await next(std::move(r));
        });
    }

    // The returned service uses this fixture's client and writes into its waits, so the fixture
    // has to outlive it.
    StorageService service()
    {
        return StorageService(&client, [this](int ms) -> Task<void> {
            waits << ms;
            co_return;
        });
    }
};

TEST(StorageService, RetriesOnlyTransportFailuresWithFreshNames)
{
    struct Case {
        int failures;
        QList<int> waits;
        bool succeeds;
        bool timeouts = false;
    };
    // Three failures use up all three attempts: two waits are recorded and the error reaches the
    // caller. The last case repeats two failures as time-outs, which must be retried in the same
    // way.
    const Case cases[] = {{0, {}, true}, {1, {500}, true}, {2, {500, 1500}, true}, {3, {500, 1500}, false}, {2, {500, 1500}, true, true}};
    for (const Case& c : cases) {
        // A new fixture per case, so waits and attemptedPaths start empty.
        StorageFixture f;
        f.failuresLeft = c.failures;
        f.timeouts = c.timeouts;
        StorageService s = f.service();
        if (c.succeeds) {
            UploadedPhoto photo = runTask(s.uploadBytes(QByteArray("jpeg"), QStringLiteral("trees/t1")));
            EXPECT_TRUE(photo.storagePath.startsWith(QStringLiteral("trees/t1/")) && photo.storagePath.endsWith(QStringLiteral(".jpg")));
            EXPECT_TRUE(photo.publicUrl.endsWith(QStringLiteral("/object/public/tree-photos/") + photo.storagePath));
            EXPECT_TRUE(f.attemptedPaths.last().endsWith(photo.storagePath)) << "the result is the last attempt's name";
        } else {
            EXPECT_THROW(runTask(s.uploadBytes(QByteArray("jpeg"), QStringLiteral("trees/t1"))), BackendError);
        }
        EXPECT_EQ(f.waits, c.waits) << c.failures << (c.timeouts ? " time-outs" : " failures");
        // A name used twice would make the list without duplicates shorter than the list of
        // attempts.
        QStringList unique = f.attemptedPaths;
        unique.removeDuplicates();
        EXPECT_EQ(unique.size(), f.attemptedPaths.size()) << "every attempt uses a new name";
    }
}

TEST(StorageService, RefusalFailsAtOnceAndDeleteRemovesOneObject)
{
    StorageFixture anon(false);
    StorageService refused = anon.service();
    try {
        runTask(refused.uploadBytes(QByteArray("jpeg"), QStringLiteral("x")));
        ADD_FAILURE() << "an anonymous upload must be refused";
    } catch (const BackendError& e) {
        EXPECT_EQ(e.kind, BackendError::Kind::Storage);
    }
    // No wait was recorded, so the refusal ended the upload at its first attempt.
    EXPECT_TRUE(anon.waits.isEmpty());

    StorageFixture f;
    StorageService s = f.service();
    // Both go into the same folder under random names, so removing a must leave b readable.
    UploadedPhoto a = runTask(s.uploadBytes(QByteArray("a"), QStringLiteral("f")));
    UploadedPhoto b = runTask(s.uploadBytes(QByteArray("b"), QStringLiteral("f")));
    runTask(s.remove(a.storagePath));
    BackendBucket bucket = f.client.storage(QStringLiteral("tree-photos"));
    EXPECT_THROW(runTask(bucket.download(a.storagePath)), BackendError);
    EXPECT_EQ(runTask(bucket.download(b.storagePath)), QByteArray("b"));
}

} // namespace
