/*
 * Checks the sign-in controller on two levels: humanize() alone on made-up exceptions, and the
 * whole controller against a local test backend. The fixture records which RPCs and sign-ups leave
 * the client, so a test can see the steps not taken as well as the final state. Invite codes are
 * planted through a separate client with the service key. The sentences compared are the Chinese
 * translations, so the tests hold that language while they run.
 */
#include "services/auth/auth_controller.h"
#include "tests/support/interface_language.h"

#include "localbackend/test_backend_fixture.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_error.h"
#include "platform/backend/backend_http.h"
#include "platform/backend/backend_query.h"
#include "services/auth/last_login_account_store.h"
#include "platform/preference_store.h"
#include "tests/support/async_test.h"
#include "utils/async/timeout.h"

#include <QtCore/QFile>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

TEST(AuthController, HumanizesFailures)
{
    const auto chinese = test::chineseUntilDone();
    using K = BackendError::Kind;
    struct Case {
        std::exception_ptr error;
        const char* text;
    };
    auto api = [](const char* code, const char* msg) { return std::make_exception_ptr(BackendError(K::AuthApi, 400, QString::fromLatin1(code), QString::fromLatin1(msg))); };
    // Some rows pin the order of the tests in humanize(). "Socket operation timed out" holds the
    // word socket, yet its timeout failure answers first; "username_invalid" arrives under a
    // general code and still gets its own sentence. "HTTP 503" is found by its text alone, and
    // "odd" matches nothing and gets the last sentence.
    const Case cases[] = {
        {std::make_exception_ptr(TimeoutError()), "登录超时，请检查网络后重试。"},
        {api("over_request_rate_limit", "For security purposes, you can only request this after 42 seconds."), "请求过于频繁，请在 42 秒后再试。"},
        {api("", "For security purposes, you can only request this after a while"), "请求过于频繁，请稍后再试。"},
        {api("over_email_send_rate_limit", "x"), "当前邮件发送配额已用完，请稍后重试（默认配额下可能需要约 1 小时）。"},
        {api("user_already_exists", "User already registered"), "该邮箱已注册，请直接登录。"},
        {api("unexpected_failure", "username_invalid"), "用户名格式不合法：3-30 个字符，仅允许小写字母、数字、下划线。"},
        {api("unexpected_failure", "Database error saving new user"), "注册失败：用户名已被占用，请换一个。"},
        {api("invalid_credentials", "Invalid login credentials"), "邮箱或密码错误。"},
        {api("email_not_confirmed", "Email not confirmed"), "邮箱尚未确认，请先完成邮件确认。"},
        {std::make_exception_ptr(BackendError(K::Network, 0, QStringLiteral("network"), QStringLiteral("Connection refused"))), "网络连接失败，请检查网络后重试。"},
        {std::make_exception_ptr(BackendError(NetworkFailure::hostLookup, QStringLiteral("Host api.example.invalid not found"))), "网络连接失败，请检查网络后重试。"},
        {std::make_exception_ptr(BackendError(NetworkFailure::timeout, QStringLiteral("Socket operation timed out"))), "登录超时，请检查网络后重试。"},
        {std::make_exception_ptr(NetworkError(NetworkFailure::reset, QStringLiteral("reset by peer"))), "网络连接失败，请检查网络后重试。"},
        {std::make_exception_ptr(std::runtime_error("HTTP 503")), "服务暂时不可用，请稍后重试。"},
        {std::make_exception_ptr(std::runtime_error("odd")), "登录失败，请稍后重试。"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AuthController::humanize(c.error), QString::fromUtf8(c.text)) << c.text;
}

// Members are built from top to bottom and destroyed in reverse, so the controller goes before the
// client and the client before the server it talks to. Keep that order when adding one.
class AuthControllerTest : public ::testing::Test {
protected:
    // The messages are checked in the interface's default language, Chinese.
    const std::shared_ptr<void> chinese_ = test::chineseUntilDone();
    localbackend::TestBackend server;
    BackendClient client{BackendConfig{server.backend->url(), server.backend->anonKey()}};
    LastLoginAccountStore lastLogin{[] { return std::make_unique<InMemoryPreferenceStore>(); }};
    AuthController controller{&client, &lastLogin};
    QStringList rpcCalls;
    bool sawSignUp = false;

    void SetUp() override
    {
        // Notes the request and passes it on unchanged, so the server still does the work. A path
        // ending in /rpc/check_invite_code is noted as "check_invite_code".
        client.http().addInterceptor([this](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
            if (r.url.path().contains(QLatin1String("/rpc/")))
                rpcCalls << r.url.path().section(QLatin1Char('/'), -1);
            if (r.url.path().endsWith(QLatin1String("/signup")))
                sawSignUp = true;
            co_return co_await next(std::move(r));
        });
    }

    // Uses the service key, where the client under test has only the anonymous one. Its requests
    // do not pass the interceptor, so rpcCalls holds the controller's calls alone.
    void addInvite(const char* code)
    {
        BackendClient admin{BackendConfig{server.backend->url(), server.backend->serviceKey()}};
        runTask(admin.from(QStringLiteral("invite_codes")).insert(Json{{"code", code}}).execute());
    }
};

TEST_F(AuthControllerTest, SignUpWithInviteThenSignIn)
{
    // A refused code returns normally, so runTask() does not throw and the reason is read from the
    // state.
    runTask(controller.signUp(QStringLiteral("n@example.test"), QStringLiteral("nope"), QStringLiteral("password-1"), QStringLiteral("newbie")));
    EXPECT_EQ(controller.state(), (AuthUiState{false, QStringLiteral("邀请码无效或已被使用。")}));
    EXPECT_FALSE(sawSignUp) << "no sign-up with an invalid code";

    addInvite("INV-1");
    // The same address works now, since the refused try never reached sign-up. The blanks and
    // capitals in the name are there to be normalized.
    runTask(controller.signUp(QStringLiteral("n@example.test"), QStringLiteral("INV-1"), QStringLiteral("password-1"), QStringLiteral("  NewBie ")));
    EXPECT_EQ(controller.state(), AuthUiState{});
    // The first try adds one check and stops; the second adds a check and a redeem.
    EXPECT_EQ(rpcCalls, QStringList({"check_invite_code", "check_invite_code", "redeem_invite_code"}));
    EXPECT_EQ(runTask(client.from(QStringLiteral("profiles")).select().single().execute())["username"], "newbie");
    EXPECT_EQ(lastLogin.read(), QStringLiteral("n@example.test"));

    runTask(controller.signOut());
    EXPECT_FALSE(client.auth().session());
    // A failed sign-in does both: it throws the backend's error and leaves the sentence in the
    // state.
    EXPECT_THROW(runTask(controller.signIn(QStringLiteral("n@example.test"), QStringLiteral("wrong"))), BackendError);
    EXPECT_EQ(controller.state(), (AuthUiState{false, QStringLiteral("邮箱或密码错误。")}));
    runTask(controller.signIn(QStringLiteral("n@example.test"), QStringLiteral("password-1")));
    EXPECT_EQ(controller.state(), AuthUiState{});
    EXPECT_TRUE(client.auth().session());

    // A used code does not admit a second account.
    BackendClient second{BackendConfig{server.backend->url(), server.backend->anonKey()}};
    // Has no LastLoginAccountStore, which the controller allows. The code already fails at the
    // check, hence the sentence for an invalid or used code and not the one for a failed redeem.
    AuthController other(&second);
    runTask(other.signUp(QStringLiteral("m@example.test"), QStringLiteral("INV-1"), QStringLiteral("password-1"), QStringLiteral("second")));
    EXPECT_EQ(other.state().error, QStringLiteral("邀请码无效或已被使用。"));
}

// On a server that makes an account only once its mail is answered, sign-up tells the new user
// to confirm first; the mail's link makes the account with the chosen name, and the password
// then signs in.
TEST(AuthControllerConfirmed, SignUpAsksForTheMailThenTheAccountSignsIn)
{
    const std::shared_ptr<void> chinese = test::chineseUntilDone();
    // Has its own server instead of the fixture's, because the option must be set when the backend
    // is made.
    localbackend::TestBackend server{[](localbackend::LocalBackendOptions& o) { o.confirmSignUps = true; }};
    BackendClient client{BackendConfig{server.backend->url(), server.backend->anonKey()}};
    AuthController controller{&client};
    BackendClient admin{BackendConfig{server.backend->url(), server.backend->serviceKey()}};
    runTask(admin.from(QStringLiteral("invite_codes")).insert(Json{{"code", "INV-1"}}).execute());

    runTask(controller.signUp(QStringLiteral("n@example.test"), QStringLiteral("INV-1"), QStringLiteral("password-1"), QStringLiteral("NewBie")));
    EXPECT_EQ(controller.state(), (AuthUiState{false, QStringLiteral("请先到邮箱完成账号确认，再回来登录。")}));
    EXPECT_FALSE(client.auth().session());

    QFile mailbox(server.dir.filePath(QStringLiteral("mail.jsonl")));
    ASSERT_TRUE(mailbox.open(QIODevice::ReadOnly));
    // The file holds one JSON object per line, the newest last. Without trimmed() the closing
    // newline would make split() end with an empty piece, and back() would pick that.
    const Json mail = parseJson(mailbox.readAll().trimmed().split('\n').back());
    ASSERT_EQ(mail.value("type", std::string()), "signup");
    // Plays the browser that opens the link, with its own client, so that the confirmation does
    // not sign in the one under test.
    BackendClient browser{BackendConfig{server.backend->url(), server.backend->anonKey()}};
    runTask(browser.auth().verifyTokenHash(QString::fromStdString(mail["token_hash"].get<std::string>()), QStringLiteral("signup")));

    runTask(controller.signIn(QStringLiteral("n@example.test"), QStringLiteral("password-1")));
    EXPECT_EQ(controller.state(), AuthUiState{});
    // The name given at sign-up has lasted until the confirmation, in lower case.
    EXPECT_EQ(runTask(client.from(QStringLiteral("profiles")).select().single().execute())["username"], "newbie");
}

} // namespace
