/*
 * Drives the real page against a local test backend and checks what it reports and what it draws.
 * The fixture signs up an account, points the page's providers at that client, and writes ledger
 * and balance rows with the service key. Tests then open the page, wait for its asynchronous reads
 * with waitUntil, and compare its accessors, child widgets and drawn text. Stopping the server and
 * starting it again on the same port produces failed reads and recoveries. The balance colour test
 * skips the backend and sets the stream's value directly.
 */
#include "app/credits_settings_page.h"

#include "app/components/app_action_button.h"
#include "app/components/app_elided_label.h"
#include "app/components/test_drawn_text.h"
#include "app/state/auth/auth_providers.h"
#include "localbackend/test_backend_client.h"
#include "localbackend/test_backend_fixture.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "test_paths.h"
#include "tests/support/async_test.h"
#include "utils/state/state_container.h"

#include <QtCore/QDir>
#include <QtCore/QPointer>
#include <QtCore/QTimeZone>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

class CreditsSettingsPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The client must be signed in before the user id can be read, so a failed sign-up ends
        // the setup here.
        ASSERT_TRUE(runTask(client.auth().signUp(QStringLiteral("credits-page@example.test"), QStringLiteral("password-1")), 15000));
        userId = client.auth().session()->userId();
        BackendClient* c = &client;
        // The container gets a bare pointer to the fixture's client, which is declared before the
        // container and so outlives it.
        container.overrideWith(supabaseClientProvider, [c](StateContainer&) { return c; });
        container.overrideWith(currentUserIdProvider, [](StateContainer&) { return CurrentUserIdCache(); });
        container.read(currentUserIdProvider).set(userId);
    }
    void TearDown() override
    {
        // The page goes first, because it holds a reference to the container and watches its
        // providers.
        window.reset();
        container.dispose();
    }

    // Sends a request with the service key instead of the signed-in user's session, so that tests
    // can put rows into the tables themselves.
    localbackend::BackendReply asService(const QByteArray& method, const QString& path, const Json& body)
    {
        const QByteArray key = server.backend->serviceKey().toUtf8();
        return http.call(method, path, toJsonBytes(body), {{"apikey", key}, {"Authorization", "Bearer " + key}}, false);
    }

    // count usage rows with ids 1..count, and what a test adds on top.
    void serveLedger(int count, Json extra = Json::array())
    {
        Json rows = std::move(extra);
        // Each row's balance depends on its id, which makes rows easy to tell apart: id 120 leaves
        // 5000 - 120 = 4880. The token counts add up to the 1234 that the row shows.
        for (int id = 1; id <= count; ++id)
            rows.push_back(Json{{"id", id}, {"user_id", userId.toStdString()}, {"type", "usage"}, {"amount", -2.5}, {"credits_after", 5000 - id},
                                {"model_id", "chat-large"}, {"tokens_in", 1000}, {"tokens_out", 234}, {"created_at", "2025-03-07T09:05:00Z"}});
        // A failed ASSERT leaves only this helper, not the calling test, and it needs a function
        // that returns void.
        ASSERT_EQ(asService("POST", QStringLiteral("/rest/v1/billing_ledger"), rows).status, 201);
    }

    // The window owns the page, so the returned pointer is good until the window is reset or
    // replaced by another call.
    CreditsSettingsPage* open()
    {
        window = std::make_unique<QWidget>();
        window->resize(760, 900);
        auto* page = new CreditsSettingsPage(container, window.get());
        page->setGeometry(window->rect());
        window->show();
        return page;
    }

    void screenshot(const QString& name)
    {
        const QString dir = tallisk::test::binaryDir() + QStringLiteral("/screenshots/credits_settings_page/") + QGuiApplication::platformName();
        QDir().mkpath(dir);
        // Pending layout work has to run before the grab, or the picture would show rows that are
        // not yet placed.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        window->grab().save(dir + QLatin1Char('/') + name);
    }

    // What the user sees once pending layouts have run.
    static QString drawn(QWidget* w)
    {
        // New rows are shown by a queued call of their layout.
        QCoreApplication::sendPostedEvents();
        // A second pass for layout requests that were posted while the first one ran.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        return test::drawnText(w);
    }

    // Rows are children of the same card and are created newest first, so index 0 is the newest
    // entry.
    static QList<QWidget*> rowsOf(CreditsSettingsPage* page) { return page->findChildren<QWidget*>(QStringLiteral("ledgerRow")); }

    // The order of these members matters: they are destroyed from the bottom up, so the caller and
    // the client, which are built from the server, go before it.
    localbackend::TestBackend server;
    localbackend::BackendCaller http{server};
    BackendClient client{BackendConfig{server.backend->url(), server.backend->anonKey()}};
    QString userId;
    StateContainer container;
    std::unique_ptr<QWidget> window;
};

// Walks 120 entries through pages of 50, 50 and 20, checking the button, the rows and the order on
// the way, then starts over with refresh.
TEST_F(CreditsSettingsPageTest, TheHistoryLoadsFiftyRowsAtATimeUntilTheEnd)
{
    serveLedger(120);
    asService("POST", QStringLiteral("/rest/v1/user_balances"), Json{{"user_id", userId.toStdString()}, {"credits", 4880}});
    CreditsSettingsPage* page = open();
    // The ledger and the balance are read separately and may arrive in either order, so the wait
    // is for both.
    ASSERT_TRUE(waitUntil([&] { return page->shownEntries().size() == 50 && page->balanceText() == QStringLiteral("4,880.00 credits"); }));
    EXPECT_TRUE(page->loadMoreShown());
    const QString pageText = drawn(page);
    for (const char* text : {"Credits & usage", "Current balance", "4,880.00 credits", "Usage history", "Refresh"})
        EXPECT_TRUE(pageText.contains(QString::fromUtf8(text))) << text << "\n" << pageText.toStdString();
    QWidget* first = rowsOf(page).value(0);
    ASSERT_TRUE(first);
    const QString row = drawn(first);
    EXPECT_TRUE(row.contains(QStringLiteral("chat-large"))) << row.toStdString();
    EXPECT_TRUE(row.contains(QStringLiteral("1234 tokens"))) << row.toStdString();
    EXPECT_TRUE(row.contains(QStringLiteral("Balance 4,880.00"))) << row.toStdString();
    EXPECT_TRUE(row.contains(QStringLiteral("-2.50"))) << row.toStdString();
    screenshot(QStringLiteral("first-page.png"));
    // Below the fifty rows, once scrolled to.
    QScrollBar* bar = page->findChild<QScrollArea*>(QStringLiteral("creditsScroll"))->verticalScrollBar();
    // The button is already shown as far as the page is concerned, but it lies below the viewport
    // and is not drawn until the scroll.
    EXPECT_FALSE(drawn(page).contains(QStringLiteral("Load more")));
    bar->setValue(bar->maximum());
    EXPECT_TRUE(drawn(page).contains(QStringLiteral("Load more"))) << drawn(page).toStdString();
    screenshot(QStringLiteral("first-page-end.png"));

    // A QPointer turns null when its widget is deleted, so a rebuilt row cannot pass for the old
    // one by landing at the same address.
    const QPointer<QWidget> firstRow = rowsOf(page).value(0);
    page->loadMore();
    // No wait is needed, because loadMore sets the busy state before it returns.
    EXPECT_TRUE(page->loadMoreBusy());
    page->loadMore(); // a second press while loading asks nothing more
    ASSERT_TRUE(waitUntil([&] { return !page->loadMoreBusy(); }));
    EXPECT_EQ(page->shownEntries().size(), 100);
    EXPECT_EQ(rowsOf(page).value(0), firstRow.data()) << "a further page adds its rows and keeps those shown";
    EXPECT_TRUE(page->loadMoreShown()) << "a further page of 50 keeps the button";
    page->loadMore();
    ASSERT_TRUE(waitUntil([&] { return !page->loadMoreBusy(); }));
    const QList<LedgerEntry> all = page->shownEntries();
    ASSERT_EQ(all.size(), 120);
    // Ids running from 120 down to 1 show that no entry is lost or repeated where pages meet:
    // index 49 holds 71 and index 50 holds 70.
    for (int i = 0; i < all.size(); ++i)
        ASSERT_EQ(all[i].id, 120 - i);
    EXPECT_FALSE(page->loadMoreShown());
    EXPECT_EQ(rowsOf(page).size(), 120);

    // Refresh starts again from the newest page.
    page->refresh();
    // Both 120 and 0 entries differ from 50, so the wait ends only once the new first page is in
    // and the further pages are gone.
    ASSERT_TRUE(waitUntil([&] { return page->shownEntries().size() == 50; }));
    EXPECT_TRUE(page->loadMoreShown());
}

TEST_F(CreditsSettingsPageTest, ABackendThatDiesMidPageKeepsTheRowsAndLetsTheUserTryAgain)
{
    // Sixty rows make one full page and a second one of 10.
    serveLedger(60);
    CreditsSettingsPage* page = open();
    ASSERT_TRUE(waitUntil([&] { return page->shownEntries().size() == 50; }));
    // No balance row was written for this account, so there is no amount to show.
    EXPECT_EQ(page->balanceText(), QStringLiteral("—"));

    // The port is kept because the client goes on using the address it was built with; the server
    // must come back at the same one.
    const quint16 port = QUrl(server.backend->url()).port();
    server.stop();
    page->loadMore();
    ASSERT_TRUE(waitUntil([&] { return !page->loadMoreBusy(); }, 20000));
    EXPECT_EQ(page->shownEntries().size(), 50);
    EXPECT_TRUE(page->loadMoreShown());
    EXPECT_EQ(page->ledgerMessage(), QString()) << "a further page fails silently";

    server.start(port);
    // The failed try left the cursor at id 11, the last of the first 50, so this one brings the
    // missing 10 to 1.
    page->loadMore();
    ASSERT_TRUE(waitUntil([&] { return !page->loadMoreBusy(); }, 20000));
    EXPECT_EQ(page->shownEntries().size(), 60);
    EXPECT_FALSE(page->loadMoreShown()) << "a page of 10 is the last";
}

// Takes the first page through its three message states in turn: empty on a new account, loading
// right after refresh, and failed with the server stopped.
TEST_F(CreditsSettingsPageTest, TheFirstPageTellsLoadingFailureAndEmptiness)
{
    CreditsSettingsPage* page = open();
    ASSERT_TRUE(waitUntil([&] { return page->ledgerMessage() == QStringLiteral("No records yet"); }));
    EXPECT_FALSE(page->loadMoreShown());

    server.stop();
    page->refresh();
    // Read without waiting: refresh updates the ledger itself, so the loading text is there when
    // it returns.
    EXPECT_EQ(page->ledgerMessage(), QStringLiteral("Loading…"));
    ASSERT_TRUE(waitUntil([&] { return page->ledgerMessage().startsWith(QStringLiteral("Could not load: ")); }, 20000));
    EXPECT_TRUE(drawn(page).contains(QStringLiteral("Could not load: "))) << drawn(page).toStdString();
}

// Covers a missing balance, a failed read and a recovery, each told apart by the note under the
// amount.
TEST_F(CreditsSettingsPageTest, TheBalanceSettlesAndAFailedReadSaysSoUntilRefreshReadsItAgain)
{
    CreditsSettingsPage* page = open();
    // A new account has no balance row: the page says so instead of loading for ever.
    ASSERT_TRUE(waitUntil([&] { return page->balanceNote() == QStringLiteral("No credit balance on this account yet"); }, 20000))
        << page->balanceNote().toStdString();
    EXPECT_TRUE(drawn(page).contains(QStringLiteral("No credit balance on this account yet")));

    const quint16 port = QUrl(server.backend->url()).port();
    server.stop();
    page->refresh();
    ASSERT_TRUE(waitUntil([&] { return page->balanceNote() == QStringLiteral("Could not load the balance. Refresh to try again."); }, 20000))
        << page->balanceNote().toStdString();
    // No balance was read before the failure, so there is no earlier value to keep and the dash
    // stays.
    EXPECT_EQ(page->balanceText(), QStringLiteral("—"));

    server.start(port);
    // Dividing by 100 accepts any 2xx status.
    ASSERT_EQ(asService("POST", QStringLiteral("/rest/v1/user_balances"), Json{{"user_id", userId.toStdString()}, {"credits", 12.5}}).status / 100, 2);
    auto* refresh = page->findChild<AppActionButton*>(QStringLiteral("creditsRefresh"));
    ASSERT_NE(refresh, nullptr);
    // A click on the button, rather than a call of refresh(), also checks that the constructor
    // connected the two.
    refresh->click();
    ASSERT_TRUE(waitUntil([&] { return page->balanceText() == QStringLiteral("12.50 credits"); }, 20000)) << page->balanceText().toStdString();
    EXPECT_EQ(page->balanceNote(), QString());
}

TEST_F(CreditsSettingsPageTest, TheBalanceColourAndNoteFollowTheAmount)
{
    CreditsSettingsPage* page = open();
    // This is the stream the page watches, so a value set here reaches refreshSummary without any
    // request.
    BalanceStream& stream = container.read(balanceStreamProvider);
    // The amounts sit on both sides of each limit: 499.99 and 500 around the low mark, 0 and -3 at
    // and below the point where credits are used up. The first case stands for an account without
    // a balance.
    const struct {
        std::optional<double> credits;
        const char* text;
        QColor color;
        const char* note;
    } cases[] = {
        {std::nullopt, "—", QColor(0x94, 0xA3, 0xB8), "No credit balance on this account yet"},
        {499.99, "499.99 credits", QColor(0xF5, 0x9E, 0x0B), ""},
        {500, "500.00 credits", QColor(0x22, 0xC5, 0x5E), ""},
        {1234567.891, "1,234,567.89 credits", QColor(0x22, 0xC5, 0x5E), ""},
        {0, "0.00 credits", QColor(0xEF, 0x44, 0x44), "Credits are used up; built-in models are temporarily unavailable"},
        {-3, "-3.00 credits", QColor(0xEF, 0x44, 0x44), "Credits are used up; built-in models are temporarily unavailable"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        // The checks follow at once, so they also require the page to update before set returns.
        stream.set(AsyncValue<std::optional<CreditBalance>>::data(k.credits ? std::optional(CreditBalance{*k.credits}) : std::nullopt));
        EXPECT_EQ(page->balanceText(), QString::fromUtf8(k.text));
        EXPECT_EQ(page->balanceColor(), k.color);
        EXPECT_EQ(page->balanceNote(), QString::fromUtf8(k.note));
        if (*k.note)
            EXPECT_TRUE(drawn(page).contains(QString::fromUtf8(k.note)));
    }
    // A failed read keeps the last balance on screen.
    stream.set(AsyncValue<std::optional<CreditBalance>>::failure(std::make_exception_ptr(std::runtime_error("down")), std::optional(CreditBalance{-3})));
    EXPECT_EQ(page->balanceText(), QStringLiteral("-3.00 credits"));
    screenshot(QStringLiteral("used-up.png"));
}

// Uses one row of each kind, plus a usage row with a model id of 20000 characters, to check both
// the wording and that the layout holds.
TEST_F(CreditsSettingsPageTest, RowsNameTheirKindAndAHugeRowIsCutToItsWidth)
{
    const std::string huge(20000, 'm');
    const std::string note(200000, 'n');
    // The ids rise from 1001 to 1005 and the page lists the highest first, so the rows come back
    // in the reverse of this order.
    Json extra = Json::array({
        Json{{"id", 1001}, {"user_id", userId.toStdString()}, {"type", "topup"}, {"amount", 30}, {"credits_after", 130},
             {"meta", {{"currency", "CNY"}, {"amount_paid", 30}}}, {"created_at", "2025-03-07T09:05:00Z"}},
        Json{{"id", 1002}, {"user_id", userId.toStdString()}, {"type", "refund"}, {"amount", 0.001}, {"credits_after", 130}},
        Json{{"id", 1003}, {"user_id", userId.toStdString()}, {"type", "adjustment"}, {"amount", -0.001}, {"credits_after", 130}},
        Json{{"id", 1004}, {"user_id", userId.toStdString()}, {"type", "usage"}, {"amount", -1}, {"credits_after", 129}},
        Json{{"id", 1005}, {"user_id", userId.toStdString()}, {"type", "usage"}, {"amount", -4}, {"credits_after", 125},
             {"model_id", huge}, {"meta", {{"note", note}}}, {"tokens_in", 1}},
    });
    // A count of 0 writes only the extra rows.
    serveLedger(0, extra);
    CreditsSettingsPage* page = open();
    ASSERT_TRUE(waitUntil([&] { return page->shownEntries().size() == 5; }));
    EXPECT_FALSE(page->loadMoreShown());
    const QList<QWidget*> rows = rowsOf(page);
    ASSERT_EQ(rows.size(), 5);
    const auto title = [](QWidget* r) { return r->findChild<AppElidedLabel*>(QStringLiteral("ledgerTitle"))->text(); };
    const auto detail = [](QWidget* r) { return r->findChild<AppElidedLabel*>(QStringLiteral("ledgerDetail"))->text(); };
    const auto amount = [](QWidget* r) { return r->findChild<QLabel*>(QStringLiteral("ledgerAmount"))->text(); };

    // Newest first: the huge usage row, then the plain usage, adjustment, refund, top-up.
    EXPECT_EQ(title(rows[1]), QStringLiteral("Model usage"));
    EXPECT_EQ(title(rows[2]), QStringLiteral("Adjustment"));
    // An amount of -0.001 rounds to zero and is shown without a sign, and so is the refund's 0.001
    // below.
    EXPECT_EQ(amount(rows[2]), QStringLiteral("0.00"));
    EXPECT_EQ(title(rows[3]), QStringLiteral("Refund"));
    EXPECT_EQ(amount(rows[3]), QStringLiteral("0.00"));
    EXPECT_EQ(title(rows[4]), QStringLiteral("Top-up"));
    EXPECT_EQ(amount(rows[4]), QStringLiteral("+30.00"));
    // The expected time goes through the same local conversion as the page, so the check holds in
    // any time zone.
    EXPECT_EQ(detail(rows[4]), ledgerTimeText(QDateTime(QDate(2025, 3, 7), QTime(9, 5), Qt::UTC)) + QStringLiteral(" · CNY 30 · Balance 130.00"));
    EXPECT_TRUE(detail(rows[1]).endsWith(QStringLiteral(" · Balance 129.00"))) << "no tokens, no model";

    // The huge row stays inside the page: its title is cut, its amount drawn whole at the right.
    QWidget* big = rows[0];
    auto* bigTitle = big->findChild<AppElidedLabel*>(QStringLiteral("ledgerTitle"));
    EXPECT_TRUE(bigTitle->shownText().endsWith(QStringLiteral("…")));
    EXPECT_TRUE(detail(big).contains(QStringLiteral("· 1 token"))) << detail(big).toStdString();
    QLabel* bigAmount = big->findChild<QLabel*>(QStringLiteral("ledgerAmount"));
    // The label's position is relative to its row, so it is mapped to the window before the two
    // rectangles are compared.
    const QRect amountBox(bigAmount->mapTo(window.get(), QPoint(0, 0)), bigAmount->size());
    EXPECT_TRUE(window->rect().contains(amountBox)) << amountBox.x() << "," << amountBox.width();
    // Lying inside the window is not enough: the label must also be at least as wide as its text,
    // or the amount would be cut.
    EXPECT_GE(bigAmount->width(), bigAmount->fontMetrics().horizontalAdvance(QStringLiteral("-4.00")));
    // The row's right edge, also in window coordinates, shows that the long title did not stretch
    // the row past the window.
    EXPECT_LE(big->mapTo(window.get(), QPoint(big->width(), 0)).x(), window->width());
    EXPECT_TRUE(drawn(big).contains(QStringLiteral("-4.00")));
    screenshot(QStringLiteral("kinds.png"));
}

} // namespace
