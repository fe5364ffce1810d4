// What a held session may do to its account, and what the sign-in routes tell a stranger.
#include "localbackend/test_backend_client.h"

using namespace tallisk;
using namespace tallisk::localbackend;

namespace {

// gtest builds a new fixture for every test, so each runs against its own TestBackend, and
// accounts, codes and mails made in one test are not there in the next.
class AccountTakeover : public ::testing::Test {
protected:
    TestBackend server;
    // Declared after server because it is built from it. Members are destroyed in reverse order,
    // so the client goes before the backend it calls.
    BackendCaller c{server};

    // Hands back the whole reply whatever its status, so the tests use it to prove that a password
    // works and also that one is refused.
    BackendReply signIn(const char* email, const char* password)
    {
        return c.call("POST", QStringLiteral("/auth/v1/token?grant_type=password"), toJsonBytes(Json{{"email", email}, {"password", password}}));
    }
    // The session is the JSON a sign-up or sign-in answered with; its bearer token says whose
    // account is changed. The proof of ownership, "current_password" or "nonce", goes in the body
    // beside the new value.
    BackendReply updateUser(const Json& session, const Json& body)
    {
        return c.call("PUT", QStringLiteral("/auth/v1/user"), toJsonBytes(body), {{"Authorization", BackendCaller::bearer(session)}});
    }
    // Every mail of the outbox, oldest first.
    QList<Json> mails()
    {
        // The outbox is read from disk again on every call, so a list taken earlier does not grow.
        // Take it after the request whose mail is expected.
        QFile f(server.dir.path() + QStringLiteral("/mail.jsonl"));
        QList<Json> out;
        // An outbox that cannot be opened counts as one without mail.
        if (!f.open(QIODevice::ReadOnly))
            return out;
        // One JSON object per line. Splitting after the final newline leaves an empty last piece,
        // which the trim check keeps away from parseJson.
        for (const QByteArray& line : f.readAll().split('\n'))
            if (!line.trimmed().isEmpty())
                out << parseJson(line);
        return out;
    }
    // Both address and type must match exactly. The order of mails() is kept, so index 0 is the
    // oldest match.
    QList<Json> mailsTo(const char* email, const char* type)
    {
        QList<Json> out;
        for (const Json& m : mails())
            if (m["to"] == email && m["type"] == type)
                out << m;
        return out;
    }
};

} // namespace

TEST_F(AccountTakeover, AHeldSessionAloneChangesNeitherThePasswordNorTheAddress)
{
    const Json owner = c.signUp(QStringLiteral("owner@example.test"));
    // Every case carries a valid session. The first two offer no proof at all, the last two a
    // wrong one, and the error code must tell these situations apart.
    const struct {
        const char* name;
        Json body;
        const char* code;
    } cases[] = {
        {"new password", Json{{"password", "thief-pass-1"}}, "reauthentication_needed"},
        {"new address", Json{{"email", "thief@example.test"}}, "reauthentication_needed"},
        {"wrong current password", Json{{"email", "thief@example.test"}, {"current_password", "guess-123"}}, "invalid_credentials"},
        {"made-up code", Json{{"password", "thief-pass-1"}, {"nonce", "123456"}}, "reauthentication_not_valid"},
    };
    for (const auto& k : cases) {
        const BackendReply r = updateUser(owner, k.body);
        EXPECT_EQ(r.status, 400) << k.name << ": " << r.raw.constData();
        // The default makes a reply object without an error code compare as null, so the case
        // fails with its name printed.
        EXPECT_EQ(r.body.value("error_code", Json()), k.code) << k.name;
    }
    // The old address and password still sign in, so none of the four refusals changed the account
    // halfway.
    EXPECT_EQ(signIn("owner@example.test", "password-1").status, 200);
    EXPECT_TRUE(mailsTo("thief@example.test", "email_change").isEmpty());

    // The code mailed to the current address stands in for the password, once.
    ASSERT_EQ(c.call("GET", QStringLiteral("/auth/v1/reauthenticate"), {}, {{"Authorization", BackendCaller::bearer(owner)}}).status, 200);
    const QList<Json> codes = mailsTo("owner@example.test", "reauthentication");
    // An assertion and not an expectation, because codes[0] is read below and a failed ASSERT
    // leaves the test first.
    ASSERT_EQ(codes.size(), 1);
    const Json withCode{{"password", "password-2"}, {"nonce", codes[0]["otp"]}};
    ASSERT_EQ(updateUser(owner, withCode).status, 200);
    EXPECT_EQ(signIn("owner@example.test", "password-2").status, 200);
    // The password differs from the one just set, but the code is the same one, so the refusal
    // comes from the code being spent.
    EXPECT_EQ(updateUser(owner, Json{{"password", "password-3"}, {"nonce", codes[0]["otp"]}}).body.value("error_code", Json()), "reauthentication_not_valid");
    // It signs nobody in.
    const BackendReply asSignIn = c.call("POST", QStringLiteral("/auth/v1/verify"),
                                         toJsonBytes(Json{{"type", "email"}, {"email", "owner@example.test"}, {"token", codes[0]["otp"]}}));
    EXPECT_EQ(asSignIn.status, 403) << asSignIn.raw.constData();
}

TEST_F(AccountTakeover, AnAddressChangesOnlyOnceTheNewAddressConfirmsIt)
{
    // The attacker's own account moves onto an address nobody holds yet; its owner then signs up.
    const Json attacker = c.signUp(QStringLiteral("attacker@example.test"));
    const BackendReply asked = updateUser(attacker, Json{{"email", "victim@example.test"}, {"current_password", "password-1"}});
    ASSERT_EQ(asked.status, 200) << asked.raw.constData();
    // The right password only starts the change: the account keeps its old address, and the wanted
    // one is shown apart as "new_email" until its link is opened.
    EXPECT_EQ(asked.body["email"], "attacker@example.test");
    EXPECT_EQ(asked.body["new_email"], "victim@example.test");
    EXPECT_EQ(mailsTo("attacker@example.test", "email_change_notice").size(), 1);
    const QList<Json> links = mailsTo("victim@example.test", "email_change");
    ASSERT_EQ(links.size(), 1);

    // A pending change reserves nothing, so the address can still be signed up by someone else and
    // gets an account of its own.
    const Json victim = c.signUp(QStringLiteral("victim@example.test"));
    ASSERT_FALSE(BackendCaller::userId(victim).isEmpty());
    EXPECT_NE(BackendCaller::userId(victim), BackendCaller::userId(attacker));
    EXPECT_EQ(signIn("attacker@example.test", "password-1").status, 200);

    // The link reached the address's owner, who took it: it moves nothing onto their account.
    const BackendReply late = c.call("POST", QStringLiteral("/auth/v1/verify"), toJsonBytes(Json{{"type", "email_change"}, {"token_hash", links[0]["token_hash"]}}));
    EXPECT_EQ(late.body.value("error_code", Json()), "email_exists") << late.raw.constData();
    EXPECT_EQ(signIn("victim@example.test", "password-1").body["user"]["id"], victim["user"]["id"]);

    // A free address, confirmed by the link mailed to it.
    ASSERT_EQ(updateUser(attacker, Json{{"email", "new@example.test"}, {"current_password", "password-1"}}).status, 200);
    const QList<Json> fresh = mailsTo("new@example.test", "email_change");
    ASSERT_EQ(fresh.size(), 1);
    // The password is the right one for the attacker's account, so the 400 shows that the
    // unconfirmed address does not lead to it yet.
    EXPECT_EQ(signIn("new@example.test", "password-1").status, 400);
    const BackendReply confirmed = c.call("GET", QStringLiteral("/auth/v1/verify?type=email_change&token=") + QString::fromStdString(fresh[0]["token_hash"]),
                                          {}, {}, false);
    EXPECT_EQ(confirmed.status, 303);
    // The 303 alone does not prove success, since a redirect can carry an error in its target.
    EXPECT_FALSE(confirmed.header("Location").contains("error"));
    // The same user id under the new address shows that the account moved and no second one was
    // made.
    EXPECT_EQ(signIn("new@example.test", "password-1").body["user"]["id"], attacker["user"]["id"]);
    EXPECT_EQ(signIn("attacker@example.test", "password-1").status, 400);
}

// A password change is how an owner takes an account back: every other session (a copied token,
// a device left signed in) ends with it, the one that changed it stays.
TEST_F(AccountTakeover, APasswordChangeEndsEveryOtherSession)
{
    const Json changer = c.signUp(QStringLiteral("owner@example.test"));
    // A second session of the same account, beside the one from the sign-up.
    const BackendReply other = signIn("owner@example.test", "password-1");
    ASSERT_EQ(other.status, 200);
    const Json elsewhere = c.signUp(QStringLiteral("else@example.test"));
    // A refused change ends nothing.
    ASSERT_EQ(updateUser(changer, Json{{"password", "password-2"}, {"current_password", "wrong-123"}}).status, 400);
    // Refreshing spends the token it sends, so each session is refreshed only once in this test.
    auto refresh = [&](const Json& session) {
        return c.call("POST", QStringLiteral("/auth/v1/token?grant_type=refresh_token"),
                      toJsonBytes(Json{{"refresh_token", session["refresh_token"]}}));
    };
    auto user = [&](const Json& session) { return c.call("GET", QStringLiteral("/auth/v1/user"), {}, {{"Authorization", BackendCaller::bearer(session)}}); };
    ASSERT_EQ(user(other.body).status, 200);

    ASSERT_EQ(updateUser(changer, Json{{"password", "password-2"}, {"current_password", "password-1"}}).status, 200);
    // Both tokens are tried because an access token has a lifetime of its own: it must stop with
    // its session, not when it expires.
    EXPECT_NE(user(other.body).status, 200) << "the other session's access token";
    EXPECT_NE(refresh(other.body).status, 200) << "the other session's refresh token";
    EXPECT_EQ(user(changer).status, 200);
    const BackendReply renewed = refresh(changer);
    EXPECT_EQ(renewed.status, 200) << renewed.raw.constData();
    // Another account's sessions are not touched.
    EXPECT_EQ(user(elsewhere).status, 200);
    EXPECT_EQ(refresh(elsewhere).status, 200);
}

TEST_F(AccountTakeover, TheSignInRoutesAnswerATakenAddressAsAFreeOne)
{
    const Json owner = c.signUp(QStringLiteral("owner@example.test"));
    const Json asker = c.signUp(QStringLiteral("asker@example.test"));
    // Only the field names are compared, as values such as the address differ between the two
    // replies anyway.
    auto keys = [](const Json& o) {
        QStringList out;
        for (auto it = o.begin(); it != o.end(); ++it)
            out << QString::fromStdString(it.key());
        return out;
    };
    const struct {
        const char* name;
        std::function<BackendReply(const char* email)> probe;
    } probes[] = {
        {"password sign-in", [&](const char* email) { return signIn(email, "wrong-pass-1"); }},
        {"mailed code without sign-up",
         [&](const char* email) { return c.call("POST", QStringLiteral("/auth/v1/otp"), toJsonBytes(Json{{"email", email}, {"create_user", false}})); }},
        {"code guess",
         [&](const char* email) {
             return c.call("POST", QStringLiteral("/auth/v1/verify"), toJsonBytes(Json{{"type", "email"}, {"email", email}, {"token", "000000"}}));
         }},
        {"address change",
         [&](const char* email) { return updateUser(asker, Json{{"email", email}, {"current_password", "password-1"}}); }},
    };
    for (const auto& p : probes) {
        const BackendReply taken = p.probe("owner@example.test");
        const BackendReply free = p.probe("nobody@example.test");
        EXPECT_EQ(taken.status, free.status) << p.name << ": " << taken.raw.constData() << " / " << free.raw.constData();
        // Where both replies succeed without an error code, both sides are null and match.
        EXPECT_EQ(taken.body.value("error_code", Json()), free.body.value("error_code", Json())) << p.name;
        EXPECT_EQ(keys(taken.body), keys(free.body)) << p.name;
    }
    // Neither probe touched the owner's account.
    EXPECT_EQ(signIn("owner@example.test", "password-1").body["user"]["id"], owner["user"]["id"]);
}

// An account takes one invite code: redeeming more would use up codes meant for others.
TEST_F(AccountTakeover, AnAccountRedeemsOneInviteCode)
{
    const QByteArray key = server.backend->serviceKey().toUtf8();
    ASSERT_EQ(c.call("POST", QStringLiteral("/rest/v1/invite_codes"), R"([{"code":"AAAA1111"},{"code":"BBBB2222"}])",
                     {{"apikey", key}, {"Authorization", "Bearer " + key}})
                  .status,
              201);
    const Json hoarder = c.signUp(QStringLiteral("hoarder@example.test"));
    // Gives back only the body, which for these procedures is a bare true or false.
    auto rpc = [&](const char* name, const char* code) {
        return c.call("POST", QStringLiteral("/rest/v1/rpc/") + QLatin1String(name), toJsonBytes(Json{{"p_code", code}}),
                      {{"Authorization", BackendCaller::bearer(hoarder)}})
            .body;
    };
    // The order matters, as each step builds on the one before. AAAA1111 is taken, so BBBB2222 is
    // refused; the check then proves that the refusal did not use it up. Repeating AAAA1111
    // answers true again, so a client that lost the first reply can retry.
    const struct {
        const char* name;
        const char* procedure;
        const char* code;
        bool answer;
    } steps[] = {
        {"the first code", "redeem_invite_code", "AAAA1111", true},
        {"a second code", "redeem_invite_code", "BBBB2222", false},
        {"the second code stays free", "check_invite_code", "BBBB2222", true},
        {"the own code again, as a retry", "redeem_invite_code", "AAAA1111", true},
    };
    for (const auto& s : steps)
        EXPECT_EQ(rpc(s.procedure, s.code), Json(s.answer)) << s.name;
}
