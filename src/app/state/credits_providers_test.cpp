/*
 * Checks credit amounts, ledger rows and the balance stream, first on plain values and then
 * against a local backend started for each test. The fixture signs up a user through the client
 * under test, while rows are seeded with the service key, because the user's own token cannot
 * write the ledger. The balance test follows one stream while its row is absent, created, changed,
 * deleted and restored and the server finally stops; each step builds on the one before.
 */
#include "app/state/credits_providers.h"

#include "localbackend/test_backend_client.h"
#include "localbackend/test_backend_fixture.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "tests/support/async_test.h"
#include "utils/failures.h"

#include <QtCore/QTimeZone>
#include <QtCore/QTimer>

#include <gtest/gtest.h>

#include <limits>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

TEST(CreditAmounts, WrittenWithTwoDecimalsGroupedAndSignedOnlyWhenNotZero)
{
    // Rounding comes before the sign and the grouping: -0.004 becomes zero and loses its minus,
    // -0.005 rounds away from zero to -0.01, and 999.999 gains a group. Amounts from 1e17 up would
    // overflow a 64-bit count of hundredths: 1e17 credits are 1e19 hundredths, and the limit is
    // about 9.2e18.
    const std::pair<double, const char*> cases[] = {
        {0, "0.00"},
        {-0.0, "0.00"},
        {1234.5, "1,234.50"},
        {-1234567.891, "-1,234,567.89"},
        {999.999, "1,000.00"},
        {-0.004, "0.00"},
        {-0.005, "-0.01"},
        {123, "123.00"},
        {1e17, "100,000,000,000,000,000.00"},
        {1e21, "1,000,000,000,000,000,000,000.00"},
        {1.5e22, "15,000,000,000,000,000,000,000.00"},
    };
    for (const auto& [amount, text] : cases)
        EXPECT_EQ(formatCredits(amount), QString::fromLatin1(text)) << amount;

    const std::pair<double, const char*> entries[] = {{0.001, "0.00"}, {-0.001, "0.00"}, {5, "+5.00"}, {-5, "-5.00"}};
    for (const auto& [amount, text] : entries) {
        LedgerEntry e;
        e.amount = amount;
        EXPECT_EQ(e.formattedAmount(), QString::fromLatin1(text)) << amount;
    }
}

TEST(CreditAmounts, ANumberOrDecimalTextIsABalanceAndAnythingElseIsInvalid)
{
    EXPECT_EQ(CreditBalance::fromRow(Json{{"credits", 12.5}}), CreditBalance{12.5});
    EXPECT_EQ(CreditBalance::fromRow(Json{{"credits", "12.5"}}), CreditBalance{12.5});
    EXPECT_EQ(CreditBalance::fromRow(Json{{"credits", 3}}), CreditBalance{3});
    // The texts inf and nan are listed because common number parsers accept them as doubles; the
    // last two rows are not objects at all.
    for (const Json& bad : {Json{{"credits", "twelve"}}, Json{{"credits", "inf"}}, Json{{"credits", "nan"}}, Json{{"credits", nullptr}},
                            Json{{"credits", true}}, Json{{"user_id", "u1"}}, Json(), Json::array()}) {
        try {
            CreditBalance::fromRow(bad);
            ADD_FAILURE() << bad.dump();
        } catch (const FormatError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Invalid credit amount")) << bad.dump();
        }
    }
    // Low means above 0 and below 500, both ends excluded: zero and negative balances are not low.
    const std::pair<double, bool> low[] = {{499.99, true}, {500, false}, {0.01, true}, {0, false}, {-3, false}};
    for (const auto& [credits, isLow] : low)
        EXPECT_EQ(CreditBalance{credits}.isLow(), isLow) << credits;
}

TEST(LedgerRows, AbsentFieldsTakeTheirDefaultsAndAnUnreadableRowFails)
{
    const LedgerEntry bare = LedgerEntry::fromRow(Json{{"amount", -1.5}, {"credits_after", "98.5"}});
    EXPECT_EQ(bare.id, 0);
    EXPECT_EQ(bare.type, QStringLiteral("usage"));
    EXPECT_EQ(bare.creditsAfter, 98.5);
    EXPECT_EQ(bare.createdAt, QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
    EXPECT_TRUE(bare.isDebit());
    EXPECT_FALSE(bare.modelId || bare.tokensIn || bare.meta);

    // Fractional numbers are cut, not rounded: 41.9 gives 41 and 12.7 gives 12. Text is accepted
    // for amounts but not for token counts, so tokens_out of "9" reads as absent, and the fraction
    // .123456 is cut to 123 ms.
    const LedgerEntry full = LedgerEntry::fromRow(Json{{"id", 41.9}, {"type", "topup"}, {"amount", 30}, {"credits_after", 130},
                                                       {"model_id", nullptr}, {"tokens_in", 12.7}, {"tokens_out", "9"},
                                                       {"meta", {{"currency", "CNY"}, {"amount_paid", 30}}},
                                                       {"created_at", "2025-03-07T09:05:00.123456+00:00"}});
    EXPECT_EQ(full.id, 41);
    EXPECT_FALSE(full.isDebit());
    EXPECT_EQ(full.tokensIn, 12);
    EXPECT_EQ(full.tokensOut, std::nullopt);
    EXPECT_EQ(full.createdAt, QDateTime(QDate(2025, 3, 7), QTime(9, 5, 0, 123), Qt::UTC));
    EXPECT_EQ((*full.meta)["currency"], "CNY");
    // A refund taken back is a debit though its type is not usage.
    EXPECT_TRUE(LedgerEntry::fromRow(Json{{"type", "refund"}, {"amount", -2}, {"credits_after", 0}}).isDebit());

    // 1e300 and the largest quint64 do not fit the signed 64-bit id, so they must fail instead of
    // wrapping or being clamped.
    for (const Json& bad : {Json{{"amount", "x"}, {"credits_after", 1}}, Json{{"amount", 1}}, Json{{"id", 1e300}, {"amount", 1}, {"credits_after", 1}},
                            Json{{"id", std::numeric_limits<quint64>::max()}, {"amount", 1}, {"credits_after", 1}}, Json("row")})
        EXPECT_THROW(LedgerEntry::fromRow(bad), FormatError) << bad.dump();
}

class CreditsBackendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(runTask(client.auth().signUp(QStringLiteral("ledger@example.test"), QStringLiteral("password-1")), 15000));
        userId = client.auth().session()->userId();
    }

    // Acts with the service key in place of the user's token. The Prefer header makes a POST whose
    // key already exists update that row instead of failing.
    localbackend::BackendReply asService(const QByteArray& method, const QString& path, const Json& body)
    {
        const QByteArray key = server.backend->serviceKey().toUtf8();
        return http.call(method, path, body.is_null() ? QByteArray() : toJsonBytes(body),
                         {{"apikey", key}, {"Authorization", "Bearer " + key}, {"Prefer", "resolution=merge-duplicates"}}, false);
    }

    // Declared first because http and client are built from it; members are destroyed in reverse
    // order, so the server also outlives both.
    localbackend::TestBackend server;
    localbackend::BackendCaller http{server};
    BackendClient client{BackendConfig{server.backend->url(), server.backend->anonKey()}};
    QString userId;
};

TEST_F(CreditsBackendTest, TheLedgerComesFiftyRowsAPageNewestFirstAndOnlyTheUsersOwn)
{
    Json rows = Json::array();
    for (int id = 1; id <= 120; ++id)
        rows.push_back(Json{{"id", id}, {"user_id", userId.toStdString()}, {"type", "usage"}, {"amount", -1}, {"credits_after", 1000 - id}});
    // Its id is above all of the user's, so without the user filter this row would head the first
    // page.
    rows.push_back(Json{{"id", 500}, {"user_id", "someone-else"}, {"type", "topup"}, {"amount", 9}, {"credits_after", 9}});
    ASSERT_EQ(asService("POST", QStringLiteral("/rest/v1/billing_ledger"), rows).status, 201);

    BillingLedgerRepository repository(&client);
    QList<qint64> ids;
    std::optional<qint64> before;
    QList<qsizetype> sizes;
    for (;;) {
        const QList<LedgerEntry> page = runTask(repository.fetch(userId, before));
        sizes << page.size();
        for (const LedgerEntry& e : page)
            ids << e.id;
        // A short page is the last one. With a total that divides by 50 the loop would read one
        // more, empty page and stop here, before last() is called on it.
        if (page.size() < BillingLedgerRepository::kPageSize)
            break;
        // The cursor is the oldest id seen and is itself excluded: the pages hold 120 to 71, 70 to
        // 21 and 20 to 1, with before at 71 and then 21.
        before = page.last().id;
    }
    EXPECT_EQ(sizes, (QList<qsizetype>{50, 50, 20}));
    ASSERT_EQ(ids.size(), 120);
    for (int i = 0; i < ids.size(); ++i)
        EXPECT_EQ(ids[i], 120 - i);

    // The user cannot write their own ledger.
    localbackend::BackendReply r = http.call("POST", QStringLiteral("/rest/v1/billing_ledger"),
                                             toJsonBytes(Json{{"id", 900}, {"user_id", userId.toStdString()}, {"type", "topup"}, {"amount", 1e9}, {"credits_after", 1e9}}),
                                             {{"Authorization", "Bearer " + client.auth().session()->accessToken.toUtf8()}});
    EXPECT_TRUE(r.status == 401 || r.status == 403) << r.status;
}

TEST_F(CreditsBackendTest, TheBalanceSettlesWithoutARowFollowsItAndKeepsTheLastValueThroughAFailure)
{
    using Value = AsyncValue<std::optional<CreditBalance>>;
    BalanceStream stream(&client, userId, 40);
    QList<Value> shown;
    QObject::connect(&stream, &NotifierBase::changed, [&] { shown << stream.value(); });
    int ticks = 0;
    ASSERT_TRUE(stream.findChild<QTimer*>());
    // Counting the stream's own timer lets the test wait for re-reads that emit nothing, which
    // shown cannot reveal.
    QObject::connect(stream.findChild<QTimer*>(), &QTimer::timeout, [&] { ++ticks; });
    // The outer optional says whether a balance has been read, the inner whether the user has a
    // row.
    const auto balanceIs = [&](double credits) { return stream.value().value == std::optional(std::optional(CreditBalance{credits})); };

    // Without a row the read settles on no balance, once, and the re-reads keep it; then the row.
    ASSERT_TRUE(waitUntil([&] { return ticks >= 3; }));
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].kind, Value::Kind::data);
    EXPECT_EQ(shown[0].value, std::optional<std::optional<CreditBalance>>(std::in_place));
    ASSERT_EQ(asService("POST", QStringLiteral("/rest/v1/user_balances"), Json{{"user_id", userId.toStdString()}, {"credits", 12.5}}).status / 100, 2);
    ASSERT_TRUE(waitUntil([&] { return balanceIs(12.5); }));
    ASSERT_EQ(shown.size(), 2);
    asService("PATCH", QStringLiteral("/rest/v1/user_balances?user_id=eq.") + userId, Json{{"credits", 0}});
    ASSERT_TRUE(waitUntil([&] { return balanceIs(0); }));

    // A deleted row takes nothing back, neither by its change nor by the re-reads after it.
    shown.clear();
    asService("DELETE", QStringLiteral("/rest/v1/user_balances?user_id=eq.") + userId, Json());
    // Restarted after the delete, so the three ticks counted are all later than it.
    ticks = 0;
    ASSERT_TRUE(waitUntil([&] { return ticks >= 3; }));
    asService("POST", QStringLiteral("/rest/v1/user_balances"), Json{{"user_id", userId.toStdString()}, {"credits", 7}});
    ASSERT_TRUE(waitUntil([&] { return balanceIs(7); }));
    // Only the 7 may have been emitted; a second entry would mean the delete had shown through.
    // The lambda runs only on failure, to list what was seen.
    EXPECT_EQ(shown.size(), 1) << [&] {
        std::string seen;
        for (const Value& v : shown)
            seen += (v.kind == Value::Kind::data ? "data " : v.kind == Value::Kind::error ? "error " : "loading ") +
                    (v.value && *v.value ? std::to_string((*v.value)->credits) : std::string("none")) + "; ";
        return seen;
    }();

    // The kind turns to error while the value beside it stays at 7.
    server.stop();
    ASSERT_TRUE(waitUntil([&] { return stream.value().kind == Value::Kind::error; }, 20000));
    EXPECT_TRUE(balanceIs(7)) << "the last balance stays";
}

TEST(BalanceStreams, WithoutAUserTheBalanceIsNone)
{
    // No event loop runs and the client is null: without a user the stream must settle in its
    // constructor, without a backend.
    BalanceStream stream(nullptr, std::nullopt);
    EXPECT_EQ(stream.value().kind, AsyncValue<std::optional<CreditBalance>>::Kind::data);
    EXPECT_EQ(stream.value().value, std::optional<std::optional<CreditBalance>>(std::in_place));
}

} // namespace
