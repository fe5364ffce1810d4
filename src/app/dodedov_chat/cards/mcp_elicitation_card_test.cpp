/*
 * Drives the elicitation card from both ends: a request goes in through a real controller, and the
 * test then acts as the user by pressing buttons by their label. Each test starts a task with
 * handle() or waitUrlCompletion(), waits for the card to appear, checks its texts, presses, and
 * reads how the task ended. The fixture shares one controller, one window and a recorder in place
 * of the browser. The card follows the controller through the event loop, so the checks after a
 * change poll with waitUntil instead of reading at once.
 */
#include "app/dodedov_chat/cards/mcp_elicitation_card.h"

#include "app/components/mcp_elicitation_dialog.h"
#include "app/components/test_window.h"
#include "tests/support/async_test.h"
#include "utils/open_url.h"

#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::makeWindow;
using test::waitUntil;

// A window showing the card over a real controller, with the system browser replaced by a
// recorder that accepts or refuses.
class McpElicitationCardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The lambda captures the fixture, so TearDown has to replace it before the fixture goes
        // away. Its return value plays the browser's answer: true for accepted, false for refused.
        setSystemUrlOpener([this](const QUrl& url) {
            opened << url.toString();
            return browserAccepts;
        });
        window = makeWindow(520, 400);
        new QVBoxLayout(window.get());
        card = new McpElicitationCard(controller);
        window->layout()->addWidget(card);
        window->show();
    }
    void TearDown() override
    {
        // The layout made the card a child of the window, so this deletes the card while its
        // controller is still usable; dispose() comes after.
        window.reset();
        controller->dispose();
        setSystemUrlOpener({});
    }
    QString shownUrl() const
    {
        // A missing label and an empty one both give an empty string, so form mode can be checked
        // without knowing which it is.
        auto* l = card->findChild<QLabel*>(QStringLiteral("mcp-elicitation-url"));
        return l ? l->text() : QString();
    }

    std::shared_ptr<McpElicitationController> controller = std::make_shared<McpElicitationController>();
    std::unique_ptr<QWidget> window;
    McpElicitationCard* card = nullptr;
    QStringList opened;
    bool browserAccepts = true;
};

TEST_F(McpElicitationCardTest, FormModeRejectsOrOpensTheForm)
{
    EXPECT_FALSE(card->isVisible());
    // The params carry no "mode", and the card treats them as a form. The task stays open until
    // the card is answered.
    Task<std::optional<Json>> answer = controller->handle(
        McpElicitationRequest::fromParams(Json{{"message", "Your name, please"},
                                               {"requestedSchema", {{"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}}}}),
        "srv");
    ASSERT_TRUE(waitUntil([&] { return card->isVisible(); }));
    EXPECT_EQ(card->titleText(), "Fill out a form");
    EXPECT_TRUE(shownUrl().isEmpty());
    EXPECT_EQ(card->actionLabels(), (QStringList{"Reject", "Open form"}));

    ASSERT_TRUE(card->press("Open form"));
    // The dialog is looked for among all widgets of the application, so the test does not depend
    // on which parent it was given.
    ASSERT_TRUE(waitUntil([&] {
        for (QWidget* w : QApplication::allWidgets())
            if (qobject_cast<McpElicitationDialog*>(w))
                return true;
        return false;
    }));

    // Reject is pressed with the form still open: the card keeps its own buttons meanwhile. The
    // button's label and the protocol's word differ, as the answer is "cancel".
    ASSERT_TRUE(card->press("Reject"));
    ASSERT_TRUE(waitUntil([&] { return answer.isDone(); }));
    EXPECT_EQ(answer.result(), (Json{{"action", "cancel"}}));
    EXPECT_TRUE(waitUntil([&] { return !card->isVisible(); }));
}

TEST_F(McpElicitationCardTest, OpenLinkWaitsUntilTheUserIsDone)
{
    // The escapes spell "été" in UTF-8, and the 300 letters make the link long enough to be cut.
    const QString url = QStringLiteral("https://example.test/consent?step=%C3%A9t%C3%A9&x=") + QString(300, QChar('a'));
    Task<QString> done = controller->waitUrlCompletion("srv", QString::fromUtf8("Sign in to continue \xE2\x9C\x93"), url);
    ASSERT_TRUE(waitUntil([&] { return card->isVisible(); }));
    EXPECT_EQ(card->titleText(), "Complete an action on a web page");
    // urlText() gives the whole link, while the label below holds the shortened one with an
    // ellipsis (U+2026).
    EXPECT_EQ(card->urlText(), url);
    // Long links are cut, not laid out over many lines.
    EXPECT_TRUE(shownUrl().contains(QChar(0x2026)));
    EXPECT_EQ(card->actionLabels(), (QStringList{"Reject", "Open link"}));

    ASSERT_TRUE(card->press("Open link"));
    ASSERT_TRUE(waitUntil([&] { return card->isWaiting(); }));
    // QUrl::toString() decodes the escapes, so "%C3%A9" is recorded as "é". The expected value
    // takes the same route; the raw string would not match.
    EXPECT_TRUE(waitUntil([&] { return opened == QStringList{QUrl(url).toString()}; }));
    // Opening the link does not finish the request. The card stays with new buttons until the user
    // says how it went.
    EXPECT_EQ(card->actionLabels(), (QStringList{"Skip", "I'm done"}));
    EXPECT_NE(card->findChild<QLabel*>(QStringLiteral("mcp-elicitation-waiting")), nullptr);

    ASSERT_TRUE(card->press("I'm done"));
    ASSERT_TRUE(waitUntil([&] { return done.isDone(); }));
    EXPECT_EQ(done.result(), "accept");
    EXPECT_TRUE(waitUntil([&] { return !card->isVisible(); }));
}

// A sign-in request is only as trustworthy as whoever asks: the card names the server, its name
// drawn as the characters it is, in both modes.
TEST_F(McpElicitationCardTest, TheCardNamesTheAskingServer)
{
    // Read as rich text, this name would show as a bold "Bank" followed by "& co". Both the tag
    // and the entity must survive as typed.
    const QString server = QStringLiteral("<b>Bank</b> &amp; co");
    for (const bool url : {true, false}) {
        SCOPED_TRACE(url ? "url" : "form");
        // One of the two tasks is started in each pass, and the wait at the end asks only that
        // one.
        Task<QString> link;
        Task<std::optional<Json>> form;
        if (url)
            link = controller->waitUrlCompletion(server, QStringLiteral("Sign in again"), QStringLiteral("https://login.example.test/"));
        else
            form = controller->handle(McpElicitationRequest::fromParams(Json{{"message", "Your name"}, {"requestedSchema", {{"type", "object"}, {"properties", Json::object()}}}}),
                                      server);
        ASSERT_TRUE(waitUntil([&] { return card->isVisible(); }));
        auto* asker = card->findChild<QLabel*>(QStringLiteral("mcp-elicitation-asker"));
        ASSERT_NE(asker, nullptr);
        EXPECT_EQ(asker->text(), QStringLiteral("Asked by the MCP server “") + server + QStringLiteral("”"));
        EXPECT_EQ(asker->textFormat(), Qt::PlainText);
        ASSERT_TRUE(card->press("Reject"));
        // Waiting for the card to hide matters here: otherwise the next pass could find the old
        // card still visible and check the wrong request.
        ASSERT_TRUE(waitUntil([&] { return (url ? link.isDone() : form.isDone()) && !card->isVisible(); }));
    }
}

// The server's message and address are shown as the characters they are, and the card says which
// host the page is really on: an address can spell another host before its own.
TEST_F(McpElicitationCardTest, TheMessageAndAddressShowWhatTheyAre)
{
    // U+202E reverses the direction of the text after it and U+200B has no width, so neither can
    // be seen as such in a label.
    const QString message = QStringLiteral("Sign in to \u202Ekcab\u200B now");
    // U+2044 looks like a slash but does not end the host part. All before the "@" is therefore
    // user info, and the real host is evil.example, not bank.example.
    const QString address = QStringLiteral("https://bank.example\u2044login@evil.example/\u202Egpj.x");
    Task<QString> link = controller->waitUrlCompletion(QStringLiteral("srv"), message, address);
    ASSERT_TRUE(waitUntil([&] { return card->isVisible(); }));
    auto* shown = card->findChild<QLabel*>(QStringLiteral("mcp-elicitation-message"));
    auto* url = card->findChild<QLabel*>(QStringLiteral("mcp-elicitation-url"));
    auto* host = card->findChild<QLabel*>(QStringLiteral("mcp-elicitation-host"));
    ASSERT_TRUE(shown && url && host);
    for (const QLabel* l : {shown, url, host}) {
        EXPECT_FALSE(l->text().contains(QChar(0x202E))) << l->objectName().toStdString();
        EXPECT_FALSE(l->text().contains(QChar(0x200B))) << l->objectName().toStdString();
    }
    // The character is spelled out by its code, so the reader sees that something was there.
    EXPECT_TRUE(shown->text().contains(QStringLiteral("U+202E")));
    EXPECT_EQ(host->text(), QStringLiteral("Opens a page on evil.example"));
    ASSERT_TRUE(card->press("Reject"));
    ASSERT_TRUE(waitUntil([&] { return link.isDone() && !card->isVisible(); }));
}

TEST_F(McpElicitationCardTest, ARefusingBrowserStillConfirmsTheOpening)
{
    browserAccepts = false;
    Task<std::optional<Json>> answer = controller->handle(
        McpElicitationRequest::fromParams(Json{{"mode", "url"}, {"message", "Approve"}, {"url", "https://example.test/ok"}}), "srv");
    ASSERT_TRUE(waitUntil([&] { return card->isVisible(); }));
    ASSERT_TRUE(card->press("Open link"));
    ASSERT_TRUE(waitUntil([&] { return answer.isDone(); }));
    EXPECT_EQ(answer.result(), (Json{{"action", "accept"}}));
}

} // namespace
} // namespace tallisk
