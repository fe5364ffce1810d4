/*
 * Runs account operations against a local backend and checks the outcome from outside: the stored
 * profile row, the picture as served over HTTP, a fresh sign-in. The fixture signs up one account
 * for each test and counts profile writes; the last test instead joins two devices of one account
 * to a shared server. Interceptors on the HTTP layer imitate gateway errors and lost connections.
 * Steps inside a test build on each other, so a password or a waiting change left by one step is
 * what the next one starts from.
 */
#include "services/auth/account_repository.h"
#include "tests/support/interface_language.h"

#include "localbackend/test_backend_fixture.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_error.h"
#include "platform/backend/backend_http.h"
#include "platform/backend/backend_query.h"
#include "services/auth/account_exceptions.h"
#include "services/auth/last_login_account_store.h"
#include "platform/preference_store.h"
#include "tests/support/async_test.h"
#include "tests/support/sync_devices.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

class AccountRepositoryTest : public ::testing::Test {
protected:
    // The messages are checked in the interface's default language, Chinese.
    const std::shared_ptr<void> chinese_ = test::chineseUntilDone();
    // Declaration order matters here: client reads the server's address and key while it is
    // constructed, and repo keeps pointers to client and lastLogin. Members are destroyed in
    // reverse, so repo goes first and the server outlives its client.
    localbackend::TestBackend server;
    BackendClient client{BackendConfig{server.backend->url(), server.backend->anonKey()}};
    LastLoginAccountStore lastLogin{[] { return std::make_unique<InMemoryPreferenceStore>(); }};
    AccountRepository repo{&client, &lastLogin};
    int profileWrites = 0;

    void SetUp() override
    {
        // Signing up leaves the client with a session, which the tests need because avatar paths
        // and profile rows belong to a user id.
        runTask(client.auth().signUp(QStringLiteral("acc@example.test"), QStringLiteral("password-1")));
        client.http().addInterceptor([this](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
            // Counts PATCH requests to the profiles table and passes them on unchanged, so a test
            // can prove that a refused value caused no write.
            if (r.method == "PATCH" && r.url.path().endsWith(QLatin1String("/profiles")))
                ++profileWrites;
            co_return co_await next(std::move(r));
        });
    }

    // Reads the row from the backend instead of asking the repository, so a change that merely
    // waits locally would not pass as stored.
    Json profile() { return runTask(client.from(QStringLiteral("profiles")).select().single().execute()); }

    // Runs a task that should throw E and returns its message. Another exception type is not
    // caught here and fails the test, and a task that completes gives "no failure", which matches
    // none of the expected messages.
    template <typename E>
    QString failure(Task<void> t)
    {
        try {
            runTask(std::move(t));
        } catch (const E& e) {
            return e.message;
        }
        return QStringLiteral("no failure");
    }
};

TEST_F(AccountRepositoryTest, DisplayNameAndUsername)
{
    // 31 characters is one more than the limit of 30.
    EXPECT_EQ(failure<DisplayNameInvalidException>(repo.updateDisplayName(QString(31, QLatin1Char('x')))), QStringLiteral("昵称长度必须在 1-30 字符之间。"));
    runTask(repo.updateDisplayName(QStringLiteral("  Bob  ")));
    EXPECT_EQ(profile()["display_name"], "Bob");
    // A name of blanks is trimmed to nothing, and the column then becomes null instead of an empty
    // string.
    runTask(repo.updateDisplayName(QStringLiteral("   ")));
    EXPECT_TRUE(profile()["display_name"].is_null());

    // Both blanks and capitals are normalized before the write: "  Mixed_Case1 " is stored as
    // "mixed_case1".
    runTask(repo.updateUsername(QStringLiteral("  Mixed_Case1 ")));
    EXPECT_EQ(profile()["username"], "mixed_case1");
    // Taken after the valid update, so that the comparison below covers just the refused names:
    // one too short, one with a hyphen, an empty one and one that is empty once trimmed.
    const int writes = profileWrites;
    for (const char* bad : {"ab", "a-b", "", "   "})
        EXPECT_EQ(failure<UsernameInvalidException>(repo.updateUsername(QString::fromLatin1(bad))), UsernameInvalidException().message) << bad;
    EXPECT_EQ(profileWrites, writes) << "invalid names never reach the backend";

    // A name can only be taken by somebody else, so this needs a second account with its own
    // client and session on the same server.
    BackendClient other{BackendConfig{server.backend->url(), server.backend->anonKey()}};
    runTask(other.auth().signUp(QStringLiteral("other@example.test"), QStringLiteral("password-1")));
    AccountRepository otherRepo(&other);
    EXPECT_EQ(failure<UsernameTakenException>(otherRepo.updateUsername(QStringLiteral("mixed_case1"))), UsernameTakenException().message);
}

TEST_F(AccountRepositoryTest, AvatarUploadAndRemoval)
{
    QTemporaryDir dir;
    QNetworkAccessManager net;
    // Fetches without the account's session, as a stranger's client would, and returns the status
    // with the content type. The reply is finished before its attributes are read.
    auto fetch = [&](const QString& url) {
        QNetworkReply* r = net.get(QNetworkRequest(QUrl(url)));
        EXPECT_TRUE(test::waitUntil([&] { return r->isFinished(); }));
        r->deleteLater();
        return qMakePair(r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), r->header(QNetworkRequest::ContentTypeHeader).toString());
    };
    struct Case {
        const char* file;
        const char* ext;
        const char* type;
    };
    // The extension is lowercased (Photo.PNG gives .png), a file without one counts as .jpg, and
    // .heif keeps its extension although it is served as image/heic.
    for (const Case& c : {Case{"Photo.PNG", ".png", "image/png"}, Case{"noext", ".jpg", "image/jpeg"}, Case{"a.heif", ".heif", "image/heic"}}) {
        const QString path = dir.path() + QLatin1Char('/') + QString::fromLatin1(c.file);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("img");
        f.close();
        const QString url = runTask(repo.uploadAvatarFromFile(path));
        const QString objectPath = *AccountRepository::objectPathFromPublicUrl(url);
        // The object lies in a folder named after the user id, and the extension is kept at the
        // end of the path.
        EXPECT_TRUE(objectPath.startsWith(client.auth().session()->userId() + QLatin1Char('/')));
        EXPECT_TRUE(objectPath.endsWith(QString::fromLatin1(c.ext))) << c.file;
        EXPECT_EQ(fetch(url), qMakePair(200, QString::fromLatin1(c.type))) << c.file;
        runTask(repo.deleteAvatarByUrl(url));
        // The local storage answers 400 for an object that is gone, so this shows that the removal
        // really took place.
        EXPECT_EQ(fetch(url).first, 400);
    }
    // No picture is uploaded at this address: updateAvatarUrl accepts it for where it points,
    // without needing the object to exist.
    const QString stored = server.backend->url() + QStringLiteral("/storage/v1/object/public/avatars/") + client.auth().session()->userId() + QStringLiteral("/a.png");
    runTask(repo.updateAvatarUrl(stored));
    EXPECT_EQ(profile()["avatar_url"], stored.toStdString());
    // Other users' clients load the picture: an address outside the storage is refused.
    EXPECT_ANY_THROW(runTask(repo.updateAvatarUrl(QStringLiteral("https://cdn.test/a.png"))));
    // The refused address must leave the earlier one in the row.
    EXPECT_EQ(profile()["avatar_url"], stored.toStdString());
    // URLs outside the bucket and removal failures are ignored.
    runTask(repo.deleteAvatarByUrl(QStringLiteral("https://elsewhere.test/x.png")));
    runTask(repo.deleteAvatarByUrl(server.backend->url() + QStringLiteral("/storage/v1/object/public/avatars/none/x.png")));
}

TEST_F(AccountRepositoryTest, PasswordChange)
{
    struct Case {
        const char* current;
        QString next;
        const char* message;
    };
    // Each entry fails a different check. The third password is six letters plus one character of
    // four UTF-8 bytes: 7 characters, but 8 UTF-16 units and 10 bytes. It is refused as shorter
    // than 8, so the length has to be counted in whole characters, not in QString::size().
    const Case checks[] = {
        {"", QStringLiteral("password-2"), "请输入当前密码。"},
        {"password-1", QString(), "请输入新密码。"},
        {"password-1", QStringLiteral("abcdef") + QString::fromUtf8("\xF0\x9F\x98\x80"), "新密码至少需要 8 个字符。"},
        {"password-1", QStringLiteral("password-1"), "新密码不能与当前密码相同。"},
        {"wrong-pass", QStringLiteral("password-2"), "当前密码验证失败，请检查后重试。"},
    };
    for (const Case& c : checks) {
        try {
            runTask(repo.changePassword(QString::fromUtf8(c.current), c.next));
            ADD_FAILURE() << c.message;
        } catch (const ChangePasswordException& e) {
            EXPECT_EQ(e.message, QString::fromUtf8(c.message));
            // These refusals are definite: the password is known to be unchanged, so the user may
            // simply try again.
            EXPECT_FALSE(e.outcomeUnknown);
        }
    }
    runTask(repo.changePassword(QStringLiteral("password-1"), QStringLiteral("password-2")));
    // Throws, and so fails the test, unless the backend now accepts the new password.
    runTask(client.auth().signInWithPassword(QStringLiteral("acc@example.test"), QStringLiteral("password-2")));

    struct Mapping {
        const char* code;
        const char* text;
        const char* message;
    };
    // A code can decide alone, and so can the text when the code is empty, as in the second entry.
    // A pair that matches nothing gets the general message, so the backend's own wording ("boom")
    // is not shown.
    const Mapping mappings[] = {
        {"WEAK_PASSWORD", "", "新密码不符合账号安全要求，请换一个更强的密码。"},
        {"", "New password should not be the same password", "新密码不能与当前密码相同。"},
        {"reauthentication_needed", "", "当前密码验证失败，请检查后重试。"},
        {"over_email_send_rate_limit", "", "操作过于频繁，请稍后重试。"},
        {"other", "boom", "密码更新失败，请稍后重试。"},
    };
    for (const Mapping& m : mappings)
        EXPECT_EQ(AccountRepository::passwordChangeErrorMessage(QString::fromLatin1(m.code), QString::fromLatin1(m.text)), QString::fromUtf8(m.message)) << m.code;

    // A gateway page instead of the service's answer leaves the outcome unknown.
    client.http().addInterceptor([](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
        // Answers just the password update and forwards the rest. The update never reaches the
        // server, so password-2 remains valid for the next step.
        if (r.method == "PUT" && r.url.path().endsWith(QLatin1String("/auth/v1/user")))
            co_return BackendHttpResponse{502, {{"Content-Type", "text/html"}}, "<html>Bad Gateway</html>"};
        co_return co_await next(std::move(r));
    });
    try {
        runTask(repo.changePassword(QStringLiteral("password-2"), QStringLiteral("password-3")));
        ADD_FAILURE();
    } catch (const ChangePasswordException& e) {
        EXPECT_EQ(e.message, QStringLiteral("服务暂时无法确认修改结果。请稍后重新登录验证后再操作。"));
        EXPECT_TRUE(e.outcomeUnknown);
    }

    // A dropped connection leaves the outcome unknown.
    client.http().addInterceptor([](BackendHttpRequest, BackendHttp::Send) -> Task<BackendHttpResponse> {
        throw BackendError(BackendError::Kind::Network, 0, QStringLiteral("network"), QStringLiteral("Connection reset"));
        // Never reached, but a co_return in the body is what makes this lambda a coroutine. The
        // exception then travels through the task instead of leaving the plain call.
        co_return BackendHttpResponse{};
    });
    try {
        runTask(repo.changePassword(QStringLiteral("password-2"), QStringLiteral("password-3")));
        ADD_FAILURE();
    } catch (const ChangePasswordException& e) {
        EXPECT_TRUE(e.outcomeUnknown);
    }
}

TEST_F(AccountRepositoryTest, DeleteAccountSignsOutAndForgetsTheLogin)
{
    lastLogin.write(QStringLiteral("acc@example.test"));
    runTask(repo.deleteAccount());
    EXPECT_FALSE(client.auth().session());
    EXPECT_EQ(lastLogin.read(), std::nullopt);
    // The old credentials must fail, which shows that the account itself is gone and not merely
    // the local session.
    EXPECT_THROW(runTask(client.auth().signInWithPassword(QStringLiteral("acc@example.test"), QStringLiteral("password-1"))), BackendError);
    // Without a session the function refuses, and the repository says so.
    EXPECT_EQ(failure<DeleteAccountException>(repo.deleteAccount()), DeleteAccountException().message);
}

} // namespace

namespace {

// The profile row changed on two devices of one account while one is offline: the offline change
// succeeds, shows, waits on disk through a kill and goes once the device is back; the other
// device's change of another column stays, and of the same column the later change holds and
// the device whose change gave way is told.
TEST(AccountProfileTwoDevices, AnOfflineChangeWaitsOnDiskAndMeetsTheOtherDevicesByTime)
{
    tallisk::test::SyncDevices devices;
    tallisk::test::SyncDevice& a = devices.device(QStringLiteral("profile-offline@example.test"));
    // The same address as for the first device makes this a second device of the same account.
    tallisk::test::SyncDevice& b = devices.device(QStringLiteral("profile-offline@example.test"));
    QTemporaryDir dir;
    const QString pendingPath = dir.filePath(QStringLiteral("profile-pending.json"));
    QStringList setAside;
    auto repoOnA = [&] {
        // Every repository built here uses the same pendingPath and reports to the same setAside
        // list, so a new one continues where the destroyed one stopped. The clock is left empty.
        return std::make_unique<AccountRepository>(a.client.get(), nullptr,
                                                   AccountRepository::Options{pendingPath, {}, [&](QStringList columns) { setAside << columns; }});
    };
    auto onA = repoOnA();
    AccountRepository onB(b.client.get());
    const QString user = tallisk::test::userOf(a);
    // Reads through B's client, which stays online while A is switched off.
    auto stored = [&] {
        BackendQuery q = b.client->from(QStringLiteral("profiles"));
        q.select(QStringLiteral("display_name,avatar_url")).eq(QStringLiteral("id"), user.toStdString()).maybeSingle();
        return runTask(q.execute());
    };
    const QString avatar = devices.server.backend->url() + QStringLiteral("/storage/v1/object/public/avatars/") + user + QStringLiteral("/b.jpg");
    runTask(onA->updateDisplayName(QStringLiteral("Base")));
    // With the backend in reach the change is sent at once and nothing stays waiting. This is the
    // common starting point for both devices.
    EXPECT_TRUE(onA->pendingProfileColumns().empty());

    const auto offline = tallisk::test::offlineSwitch(*a.client);
    *offline = true;
    EXPECT_NO_THROW(runTask(onA->updateDisplayName(QStringLiteral("Offline"))));
    EXPECT_EQ(onA->pendingProfileColumns(), Json({{"display_name", "Offline"}}));
    // Drops what the repository holds in memory; what remains of the change is the file at
    // pendingPath.
    onA.reset(); // killed while offline
    // B writes another column while A's name is still waiting, so the later send from A must not
    // overwrite the whole row.
    runTask(onB.updateAvatarUrl(avatar));
    onA = repoOnA();
    EXPECT_EQ(onA->pendingProfileColumns(), Json({{"display_name", "Offline"}})) << "read back from disk";
    *offline = false;
    runTask(onA->sendPendingProfile());
    EXPECT_TRUE(onA->pendingProfileColumns().empty());
    // Both changes survive because the merge goes column by column: the name from A, the picture
    // from B.
    EXPECT_EQ(stored(), Json({{"display_name", "Offline"}, {"avatar_url", avatar.toStdString()}}));
    EXPECT_TRUE(setAside.isEmpty());

    // The same column changed later on the other device: that change holds, and A is told.
    *offline = true;
    // A's change is made first but sent last. The time of the change decides, not the time of
    // arrival, so "Newer" has to stay.
    runTask(onA->updateDisplayName(QStringLiteral("Older")));
    runTask(onB.updateDisplayName(QStringLiteral("Newer")));
    *offline = false;
    runTask(onA->sendPendingProfile());
    EXPECT_EQ(stored()["display_name"], "Newer");
    EXPECT_EQ(setAside, QStringList{QStringLiteral("display_name")});
    // A change that gave way is also removed from the waiting ones; otherwise it would be sent
    // again each time.
    EXPECT_TRUE(onA->pendingProfileColumns().empty());
}

} // namespace
