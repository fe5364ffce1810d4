/*
 * Drives the chat area built by makeBoundChatArea with working parts behind it: a scripted model
 * server, a state container, shell commands run in a temporary folder and, for the banners, a
 * local backend with a signed-up user. Input enters through the controller, a provider or a click,
 * and the tests then poll the controller's state and what the area draws until both agree. Work
 * that waits for the user is started without being awaited, because it cannot end before the test
 * answers its card. The card source is also called directly with hand-made ChatState values, which
 * shows the order of waiting cards without running a turn. A test that builds an area deletes it
 * at its end, while the fixture's container is still alive.
 */
#include "app/dodedov_chat/chat_area_binding.h"

#include "app/components/app_popup_menu.h"
#include "app/components/app_select.h"
#include "app/state/persona_providers.h"
#include "query_engine/personas.h"

#include "app/dodedov_chat/cards/hook_prompt_card.h"
#include "app/dodedov_chat/cards/mcp_elicitation_card.h"
#include "app/state/mcp/mcp_ui_providers.h"
#include "app/dodedov_chat/cards/permission_card.h"
#include "app/dodedov_chat/cards/rewind_card.h"
#include "app/state/app_language.h"
#include "localbackend/test_backend_client.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "tests/support/chat_card_fixture.h"
#include "tests/support/chat_view_helpers.h"
#include "test_paths.h"
#include "utils/files/atomic_file.h"
#include "utils/i18n/i18n.h"
#include "utils/json.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtGui/QGuiApplication>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Gives each test a project folder of its own, so a relative path in a scripted shell command
// lands in a place the test can inspect and that is removed afterwards.
class ChatAreaBindingTest : public ChatCardFixture {
protected:
    QTemporaryDir projectDir;

    void SetUp() override
    {
        ChatCardFixture::SetUp();
        const QString folder = projectDir.path();
        // Every project id resolves to the same temporary folder, so tests need not create a
        // project first. The path is captured by value, because the resolver outlives this
        // function's local variable.
        sources->resolveProject = [folder](QString projectId) -> Task<ResolvedProject> {
            ResolvedProject p;
            p.meta.id = projectId;
            p.meta.name = projectId;
            p.local.rootPath = folder;
            co_return p;
        };
    }

    // Saves the window under a folder named after the Qt platform plugin, so runs on different
    // platforms do not overwrite each other. Pending layout requests are delivered first;
    // otherwise the picture could show widgets at their old sizes.
    void screenshot(const QString& name)
    {
        const QString dir = (tallisk::test::binaryDir() + QStringLiteral("/screenshots/chat_area/")) + QGuiApplication::platformName();
        QDir().mkpath(dir);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        window->grab().save(dir + QLatin1Char('/') + name);
    }

    // Tries the names in the order given and takes the first visible match, so a caller can list
    // alternatives for cards that offer different buttons. Hidden buttons are skipped because a
    // card may hold them without offering them. Returns null when nothing fits.
    static QAbstractButton* visibleButton(QWidget* in, const QStringList& names)
    {
        for (const QString& name : names)
            for (QAbstractButton* b : in->findChildren<QAbstractButton*>(name))
                if (b->isVisible())
                    return b;
        return nullptr;
    }
};

// The signed-in user of a local backend whose catalog names no auxiliary model; the balance
// and the auxiliary model come from the account's own providers.
class ChatAreaBannersTest : public ChatAreaBindingTest {
protected:
    localbackend::TestBackend backend{
        300, Json{{"llm_models", Json::array({Json{{"id", "chat-oa"},
                                                   {"display_name", "Chat OA"},
                                                   {"children", {{"chat", {{"protocol", "openai_compat"},
                                                                           {"base_url", "http://127.0.0.1:9/v1"},
                                                                           {"model", "scripted-model"},
                                                                           {"api_key", "sk-provider-secret"},
                                                                           {"input_price_per_mtok", 3},
                                                                           {"output_price_per_mtok", 15},
                                                                           {"cache_read_price_per_mtok", 0},
                                                                           {"cache_write_price_per_mtok", 0}}}}}}})}}};
    localbackend::BackendCaller http{backend};
    // Declared after the backend it talks to, so it would also be destroyed before it. The
    // container holds a raw pointer to this client, which is why TearDown releases it explicitly.
    std::unique_ptr<BackendClient> client;

    // The user is signed up first, because userId and realSmallFastModel are set before the base
    // SetUp runs. The provider override comes after it, on the container the fixture then has. A
    // failed sign-up returns from here early, leaving userId unset.
    void SetUp() override
    {
        client = std::make_unique<BackendClient>(BackendConfig{backend.backend->url(), backend.backend->anonKey()});
        ASSERT_TRUE(runTask(client->auth().signUp(QStringLiteral("credits@example.test"), QStringLiteral("password-1")), 15000));
        userId = client->auth().session()->userId();
        realSmallFastModel = true;
        ChatAreaBindingTest::SetUp();
        BackendClient* c = client.get();
        container->overrideWith(supabaseClientProvider, [c](StateContainer&) { return c; });
    }

    // The base fixture goes first: the container's provider hands out a raw pointer to the client,
    // so the client has to outlive whatever the base still tears down.
    void TearDown() override
    {
        ChatAreaBindingTest::TearDown();
        client.reset();
    }

    // What only the service may do: set the user's balance.
    void serveBalance(double credits)
    {
        // The service key goes into both headers, so the request acts as the service and not as
        // the signed-in user. With on_conflict=user_id and merge-duplicates the POST inserts the
        // row the first time and overwrites it later, so 120, then 0, then 5000 can be served in
        // turn.
        const QByteArray key = backend.backend->serviceKey().toUtf8();
        const localbackend::BackendReply r =
            http.call("POST", QStringLiteral("/rest/v1/user_balances?on_conflict=user_id"),
                      toJsonBytes(Json{{"user_id", userId->toStdString()}, {"credits", credits}}),
                      {{"apikey", key}, {"Authorization", "Bearer " + key}, {"Prefer", "resolution=merge-duplicates"}}, false);
        // Integer division accepts any 2xx status. A failed assertion leaves this helper only, not
        // the test that called it.
        ASSERT_EQ(r.status / 100, 2) << r.raw.constData();
    }

    // Handles pending events first, so banners changed by a provider update are read in their new
    // form. The result has one string per banner in the area's own order, which the tests index
    // into.
    static QStringList bannerTexts(DodedovChatArea* area)
    {
        QCoreApplication::processEvents();
        QStringList out;
        for (QWidget* b : area->banners())
            out << drawnText(b);
        return out;
    }

};

// Splits on anything outside A to Z and drops single letters, then lowercases so that lookups
// ignore case. For example "git-srv" gives "git" and "srv", while "ünïcode" gives only "code",
// since the "n" stands alone between two accented letters.
QStringList latinWords(const QString& text)
{
    static const QRegularExpression word(QStringLiteral("[A-Za-z]{2,}"));
    QStringList out;
    for (auto it = word.globalMatch(text); it.hasNext();)
        out << it.next().captured().toLower();
    return out;
}

// The Latin words the Chinese catalog itself uses (Shell, AI, MCP …): a Chinese screen may show them.
QSet<QString> chineseCatalogWords()
{
    QSet<QString> words;
    // An unreadable or malformed catalog fails the test and leaves the set empty, so the callers
    // then report more words, not fewer. Each value is read as a string; a nested object in the
    // catalog would throw here.
    const auto catalog = tryParseJson(readFileBytes(tallisk::test::sourceDir() + QStringLiteral("/assets/i18n/zh_CN.json")).value_or(""));
    EXPECT_TRUE(catalog && catalog->is_object());
    if (catalog && catalog->is_object())
        for (auto e = catalog->begin(); e != catalog->end(); ++e)
            for (const QString& w : latinWords(QString::fromStdString(e.value().get<std::string>())))
                words.insert(w);
    return words;
}

// The runs w draws that hold an English word neither the conversation's content nor the
// Chinese catalog holds.
QStringList englishRuns(QWidget* w, const QStringList& content)
{
    // Words are allowed one by one, not as phrases: an English sentence made up wholly of words
    // from the catalog or the content would pass unnoticed. Keep the content list as short as the
    // screen permits.
    QSet<QString> allowed = chineseCatalogWords();
    for (const QString& c : content)
        for (const QString& word : latinWords(c))
            allowed.insert(word);
    QStringList out;
    for (const DrawnText& run : drawnTexts(w))
        for (const QString& word : latinWords(run.text))
            if (!allowed.contains(word)) {
                // The whole run is reported, not just the word, so the failure shows where the
                // text stands. Leaving the inner loop keeps a run with several unknown words from
                // being listed twice.
                out << run.text;
                break;
            }
    return out;
}

} // namespace

TEST_F(ChatAreaBannersTest, TheBannersShowTheServedBalanceAndTheAuxiliaryModelsFailure)
{
    serveBalance(120);
    DodedovChatArea* area = show(makeBoundChatArea(*container, id, {}));
    // A low balance, then the catalog's missing auxiliary model, in that order.
    ASSERT_TRUE(waitUntil([&] { return bannerTexts(area).size() == 2; }, 20000)) << bannerTexts(area).join(" | ").toStdString();
    QStringList seen = bannerTexts(area);
    EXPECT_TRUE(seen[0].contains("Only 120.00 credits left; top up soon")) << seen[0].toStdString();
    EXPECT_TRUE(seen[1].contains(QStringLiteral("No default assistant model is set"))) << seen[1].toStdString();
    screenshot(QStringLiteral("banners-low-credits.png"));

    // The service's change arrives without a restart.
    serveBalance(0);
    // value(0) gives an empty string when no banner exists, so polling while the banners are being
    // rebuilt is harmless, whereas indexing with [0] would be out of range.
    ASSERT_TRUE(waitUntil([&] { return bannerTexts(area).value(0).contains("Credits are used up"); }, 20000))
        << bannerTexts(area).join(" | ").toStdString();

    // The user cannot raise it: the write is refused and the banner keeps the served value.
    EXPECT_ANY_THROW(runTask(client->from(QStringLiteral("user_balances"))
                                 .update(Json{{"credits", 1e9}})
                                 .eq(QStringLiteral("user_id"), userId->toStdString())
                                 .execute(),
                             15000));
    // An upsert is tried as well as the update, since it reaches the table as an insert and a rule
    // that refuses updates alone would not stop it.
    EXPECT_ANY_THROW(runTask(client->from(QStringLiteral("user_balances"))
                                 .upsert(Json{{"user_id", userId->toStdString()}, {"credits", 1e9}})
                                 .execute(),
                             15000));
    // Nothing signals that a change did not happen, so the test gives a wrongly accepted write
    // some time to reach the banner before checking that it still shows zero credits.
    QTest::qWait(300);
    EXPECT_TRUE(bannerTexts(area).value(0).contains("Credits are used up"));
    screenshot(QStringLiteral("banners-used-up.png"));

    // Enough credits and a chosen auxiliary model: no banner is left.
    serveBalance(5000);
    // The id is the catalog's "chat-oa" with the prefix "builtin:". Both conditions must clear
    // together: 5000 credits remove the balance banner and this choice removes the one about the
    // missing model.
    settings.ai.smallFastModelId = QStringLiteral("builtin:chat-oa");
    // Writing to the settings struct notifies nobody; raising the tick is what makes its readers
    // look again. The same pair of steps is needed wherever a test changes settings.
    settingsTick.set(settingsTick.value() + 1);
    EXPECT_TRUE(waitUntil([&] { return bannerTexts(area).isEmpty(); }, 20000)) << bannerTexts(area).join(" | ").toStdString();
    delete area;
}

TEST_F(ChatAreaBindingTest, ARealPermissionAndAHookPromptShowTheirCardsUnderTheList)
{
    giveEndpoint(id, server);
    const QString args = QString::fromStdString(Json{{"command", "touch made.txt && ls"}, {"description", "Make a file"}}.dump());
    // One user message takes two model replies: the first ends in a tool call, and the second is
    // fetched after the tool's result has gone back. Both are queued before sending, so the turn
    // cannot run ahead of the script.
    server.enqueue(ModelTurn::reply({ModelStep::text({"On it."}), ModelStep::toolCall("call-1", "Bash", {args})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"Made it."})}));

    DodedovChatArea* area = show(makeBoundChatArea(*container, id, {}));
    // Not awaited, because send stays suspended at the permission until the card is clicked
    // further down; waiting for it here would block the test for good.
    spawnDetached(chat().send(QStringLiteral("make a file")), "test send");
    ASSERT_TRUE(waitUntil([&] { return chat().state().pendingPermission.has_value(); }, 30000));
    QCoreApplication::processEvents();
    auto* card = qobject_cast<PermissionConfirmCard*>(area->pendingCardView());
    ASSERT_TRUE(card);
    const QString seen = drawn(card);
    EXPECT_TRUE(seen.contains("touch made.txt && ls")) << seen.toStdString();
    // What the user clicks reaches the controller, the turn goes on and the card goes.
    click(visibleButton(card, {"permission-allow-once", "permission-confirm"}));
    ASSERT_TRUE(waitUntil([&] { return !chat().state().isBusy; }, 30000));
    // The command names a relative path, so finding the file here proves both that it ran after
    // the click and that it ran in the resolved project folder.
    EXPECT_TRUE(QFile::exists(QDir(projectDir.path()).filePath("made.txt")));
    EXPECT_TRUE(waitUntil([&] { return area->pendingCardView() == nullptr; }));

    // A hook's question is answered from its card in the area.
    std::optional<std::optional<QString>> answer;
    const HookPromptRequest request{"p1", QString::fromUtf8("Deploy to ü-staging?"), {{"yes", "Yes", std::nullopt}}, std::nullopt};
    // The lambda captures nothing and takes its data as parameters, which are kept in the
    // coroutine's frame; captures would vanish with the temporary lambda at the first suspension.
    // In answer, the outer optional tells whether the prompt has finished and the inner one holds
    // the reply, so "no reply" differs from "still waiting".
    spawnDetached([](DodedovChatSessionController* c, HookPromptRequest r, std::optional<std::optional<QString>>* out) -> Task<void> {
        *out = co_await c->handleHookPrompt(r);
    }(&chat(), request, &answer), "test hook prompt");
    ASSERT_TRUE(waitUntil([&] { return qobject_cast<HookPromptCard*>(area->pendingCardView()) != nullptr; }));
    auto* hook = qobject_cast<HookPromptCard*>(area->pendingCardView());
    EXPECT_TRUE(drawn(hook).contains(QString::fromUtf8("Deploy to ü-staging?")));
    click(hook->findChild<QPushButton*>("hook-prompt-option"));
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    // The option's id "yes" comes back, not its label "Yes".
    EXPECT_EQ(*answer, QStringLiteral("yes"));
    EXPECT_TRUE(waitUntil([&] { return area->pendingCardView() == nullptr; }));
    delete area;
}

TEST_F(ChatAreaBindingTest, ARewindWaitsBehindAPermissionAndClosesOnCancel)
{
    auto target = std::make_shared<UserMessage>(QStringLiteral("first"));
    std::optional<PendingRewind> rewind = PendingRewind{id, target};
    int closed = 0;
    // Both callbacks refer to local variables, so source must not be used after this test's scope.
    // Resetting rewind on closing matters: the source asks for it anew on each call and would
    // otherwise offer the same card again.
    ChatPendingCardSource source = chatPendingCards(*container, [&] { return rewind; }, [&] {
        ++closed;
        rewind.reset();
    });

    ChatState state;
    const std::optional<ChatPendingCard> card = source(state, id);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->key, target->uuid);
    // Nothing rewinds while a turn runs, and a permission comes first.
    state.isBusy = true;
    EXPECT_FALSE(source(state, id));
    state.isBusy = false;
    state.pendingPermission = PendingPermission{.requestId = "r1", .toolName = "Bash", .inputJson = "{}"};
    // A permission's key joins conversation id and request id, here id followed by ":r1", while
    // the rewind's key is the uuid of its target message. Different keys let the two cards be told
    // apart.
    EXPECT_EQ(source(state, id)->key, id + ":r1");
    state.pendingPermission.reset();

    // The source describes a card and build makes its widget, so the test can show it without a
    // chat area. The test then owns the view and deletes it.
    auto* view = show(qobject_cast<RewindCard*>(card->build()));
    ASSERT_TRUE(view);
    click(visibleButton(view, {"rewind-cancel"}));
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(source(state, id));
    delete view;
}

// A Chinese screen of a turn that waits for a permission, then of the rewind the user asks for:
// besides what the user, the model and the command wrote, nothing drawn is English.
TEST_F(ChatAreaBindingTest, InChineseThePermissionAndRewindCardsDrawNoEnglish)
{
    runTask(AppLanguageStore::ensureInitialized());
    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    // Serves as a scope guard: a shared_ptr given a deleter calls it even for a null pointer.
    // English is thus restored when an assertion returns early too, and later tests do not inherit
    // the Chinese locale.
    const std::shared_ptr<void> english(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
    giveEndpoint(id, server);
    QTemporaryDir elsewhere;
    // The third case changes into this folder and the fourth deletes it, so the order of the cases
    // matters.
    ASSERT_TRUE(QDir(projectDir.path()).mkdir(QStringLiteral("made")));
    // The card's explanation in Chinese, while the model keeps the English text: the first command
    // asks for itself, the next for a path that looks like a Windows trick and for running git
    // after a cd, the others for their paths (the last with what the command may do there).
    struct Case {
        QString prompt;
        QString command;
        QString english; // how the message the model reads starts
    };
    const std::vector<Case> cases{
        {QString::fromUtf8("看看本机服务还在不在"), QStringLiteral("curl -sS --max-time 2 http://127.0.0.1:9/"), {}},
        {QString::fromUtf8("建一个带数据流名的文件"), QStringLiteral("touch notes.txt:stream"),
         QStringLiteral("Path contains a suspicious Windows pattern")},
        {QString::fromUtf8("进去看看仓库状态"), QStringLiteral("cd made && git status"),
         QStringLiteral("AI wants to run a compound command that needs review (Compound command combines cd and git")},
        {QString::fromUtf8("删掉那个文件夹"), QStringLiteral("rm -rf made"), QStringLiteral("rm -r would delete '")},
        {QString::fromUtf8("在别处建个文件"), QStringLiteral("touch ") + elsewhere.path() + QStringLiteral("/made.txt"),
         QStringLiteral("touch in '")},
    };
    const QString prompt = cases.front().prompt;
    // Temporary paths contain Latin words and may be drawn, so they count as content. The list
    // grows through the loop and is not reset, because the area still shows the earlier turns when
    // a later case is checked.
    QStringList content{projectDir.path(), elsewhere.path()};
    DodedovChatArea* area = show(makeBoundChatArea(*container, id, {}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.toStdString());
        const QString args = QString::fromStdString(Json{{"command", c.command.toStdString()}, {"description", c.prompt.toStdString()}}.dump());
        // The offset of c within the vector numbers the calls "call-0" to "call-4", giving each
        // tool call its own id in the shared conversation. This works only because c is a
        // reference to the vector's element and not a copy.
        server.enqueue(ModelTurn::reply({ModelStep::text({"好的。"}), ModelStep::toolCall(QStringLiteral("call-%1").arg(&c - cases.data()), "Bash", {args})}));
        server.enqueue(ModelTurn::reply({ModelStep::text({"完成了。"})}));
        content << c.prompt << c.command;
        // The send is awaited to its end: a send left running would resume into the disposed chat.
        bool sent = false;
        spawnDetached([](DodedovChatSessionController* c, QString text, bool* done) -> Task<void> {
            co_await c->send(std::move(text));
            *done = true;
        }(&chat(), c.prompt, &sent), "test send");
        ASSERT_TRUE(waitUntil([&] { return chat().state().pendingPermission.has_value(); }, 30000));
        auto* card = qobject_cast<PermissionConfirmCard*>(area->pendingCardView());
        ASSERT_TRUE(card);
        // The paths an explanation names (the allowed folders among them) are data, not text.
        if (const auto& shown = chat().state().pendingPermission->shownDescription)
            for (const ShownTextArg& a : shown->args)
                if (!a.isText && a.value.contains(u'/'))
                    content << a.value;
        // The whole area is read, not just the card, so the check also covers the message rows and
        // the other controls around it.
        const QString seen = drawn(area);
        if (&c == &cases.front())
            screenshot(QStringLiteral("zh-permission.png"));
        else if (&c == &cases.back())
            screenshot(QStringLiteral("zh-permission-path.png"));
        EXPECT_TRUE(seen.contains(c.command)) << seen.toStdString();
        EXPECT_TRUE(seen.contains(QString::fromUtf8("允许一次"))) << seen.toStdString();
        EXPECT_TRUE(seen.contains(QString::fromUtf8("拒绝"))) << seen.toStdString();
        const QStringList untranslated = englishRuns(area, content);
        EXPECT_TRUE(untranslated.isEmpty()) << untranslated.join("\n").toStdString();
        if (!c.english.isEmpty()) {
            // The request carries two explanations: description, in English for the model, and
            // shownDescription, which the card draws. The test checks that the first starts as
            // expected and that it does not appear on the screen. The curl case has no expected
            // English text and skips this.
            const QString forModel = chat().state().pendingPermission->description;
            EXPECT_TRUE(forModel.startsWith(c.english)) << forModel.toStdString();
            EXPECT_FALSE(seen.contains(forModel)) << seen.toStdString();
        }
        click(visibleButton(card, {"permission-allow-once", "permission-confirm"}));
        // All three conditions are needed before the next case: the send has returned, the turn is
        // over and the old card is gone. Otherwise the next wait could pick up this case's card.
        ASSERT_TRUE(waitUntil([&] { return sent && !chat().state().isBusy && area->pendingCardView() == nullptr; }, 30000));
    }
    QString sentUuid;
    // Rows are looked up by message uuid, which is created during sending, so the uuid is found
    // through the prompt's text. It is the first case's prompt, so the rewind goes back to the
    // start of the conversation.
    for (const MessagePtr& m : chat().state().messages)
        if (m->content() == prompt)
            sentUuid = m->uuid;
    QWidget* bubble = area->rowView(sentUuid);
    ASSERT_TRUE(bubble);
    // The pointer is placed over the bubble before its rewind button is looked up, as a user would
    // have to do to reach it.
    hover(bubble, true);
    auto* rewindButton = bubble->findChild<QWidget*>("rewind");
    ASSERT_TRUE(rewindButton);
    QTest::mouseClick(rewindButton, Qt::LeftButton, {}, QPoint(6, 6));
    ASSERT_TRUE(waitUntil([&] {
        auto* r = qobject_cast<RewindCard*>(area->pendingCardView());
        // The card appears while it is still checking what can be rewound; reading it then would
        // catch passing text in place of the final choices.
        return r && !r->isChecking();
    }));
    const QString rewind = drawn(area);
    screenshot(QStringLiteral("zh-rewind.png"));
    EXPECT_TRUE(rewind.contains(QString::fromUtf8("回退到这条消息？"))) << rewind.toStdString();
    EXPECT_TRUE(rewind.contains(QString::fromUtf8("仅对话"))) << rewind.toStdString();
    const QStringList untranslated = englishRuns(area, content);
    EXPECT_TRUE(untranslated.isEmpty()) << untranslated.join("\n").toStdString();
    delete area;
}

// An MCP server's question waits under the list, after the cards of the conversation itself,
// and goes once answered.
TEST_F(ChatAreaBindingTest, AnMcpElicitationShowsItsCardUnderTheList)
{
    DodedovChatArea* area = show(makeBoundChatArea(*container, id, {}));
    std::shared_ptr<McpElicitationController> controller = container->read(mcpElicitationControllerProvider);
    // The task is kept and not awaited, because it finishes only when the card is answered. Its
    // result is read further down, once isDone reports true.
    Task<std::optional<Json>> answer = controller->handle(
        McpElicitationRequest::fromParams(Json{{"message", "Which branch, ünïcode?"},
                                               {"requestedSchema", {{"type", "object"}, {"properties", {{"branch", {{"type", "string"}}}}}}}}),
        "git-srv");
    ASSERT_TRUE(waitUntil([&] { return qobject_cast<McpElicitationCard*>(area->pendingCardView()) != nullptr; }));
    auto* card = qobject_cast<McpElicitationCard*>(area->pendingCardView());
    QCoreApplication::processEvents();
    EXPECT_TRUE(card->isVisible());
    const QString seen = drawn(card);
    EXPECT_TRUE(seen.contains("Fill out a form")) << seen.toStdString();
    EXPECT_TRUE(seen.contains(QString::fromUtf8("Which branch, ünïcode?"))) << seen.toStdString();
    // A permission of the conversation comes first; the question waits behind it.
    ChatState asking;
    asking.pendingPermission = PendingPermission{.requestId = "r1", .toolName = "Bash", .inputJson = "{}"};
    // The server's question is still open in the container during both calls, so only the passed
    // state differs: with a permission it yields the key ending in ":r1", and with an empty state
    // the question's own key.
    EXPECT_EQ(chatPendingCards(*container)(asking, id)->key, id + ":r1");
    EXPECT_EQ(chatPendingCards(*container)(ChatState{}, id)->key, "mcp-elicitation-card");

    ASSERT_TRUE(card->press("Reject"));
    ASSERT_TRUE(waitUntil([&] { return answer.isDone(); }));
    // Pressing "Reject" is reported to the server as the action "cancel", with no content beside
    // it.
    EXPECT_EQ(answer.result(), (Json{{"action", "cancel"}}));
    EXPECT_TRUE(waitUntil([&] { return area->pendingCardView() == nullptr; }));
    delete area;
}

TEST_F(ChatAreaBindingTest, TheEmptyChatShowsItsPictureAndTheNewConversationsPersona)
{
    // The built-in personas must be registered first, since the name helper uses the result of the
    // lookup without checking it for null.
    PersonaRegistry::registerBuiltIns();
    const auto name = [](const char* persona) { return PersonaRegistry::get(QString::fromLatin1(persona))->displayName(); };
    settings.enabledPersonaIds = {"general", "office"};
    settingsTick.set(settingsTick.value() + 1);
    DodedovChatArea* area = show(makeBoundChatArea(*container, id, {}));
    ASSERT_TRUE(waitUntil([&] { return area->emptyState()->isVisible(); }));

    // The shipped picture, cut to a circle: the corners are clear, the middle is not the stand-in.
    auto* picture = area->emptyState()->findChild<QLabel*>("empty-picture");
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->size(), QSize(120, 120));
    // Positions are taken from the image's own size and not from the label's 120 by 120, so the
    // middle stays right if the pixmap holds more pixels on a scaled display.
    const QImage image = picture->pixmap().toImage();
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    const QColor middle = image.pixelColor(image.width() / 2, image.height() / 2);
    EXPECT_EQ(middle.alpha(), 255);
    EXPECT_NE(middle, QColor(0xE8, 0xF5, 0xE1)) << "the picture was not read";
    EXPECT_TRUE(drawn(area->emptyState()).contains("Start a conversation"));

    // The control is looked up anew each time, because the area may replace or drop it when
    // personas or settings change; a stored pointer could dangle. It gives null when there is no
    // choice to show.
    const auto select = [&] { return area->personaChoice() ? area->personaChoice()->findChild<AppSelect*>() : nullptr; };
    // Opens the list, reads it and closes it again, so each call sees the current offer and leaves
    // nothing open over the area. An empty string means the list did not open, which a polling
    // caller treats as not ready.
    const auto offered = [&] {
        AppPopupMenu* list = select()->openList();
        if (!list)
            return QString();
        const QString text = drawn(list);
        list->close();
        // The test runs outside any event loop: only this runs the list's deferred deletion.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return text;
    };
    ASSERT_NE(select(), nullptr);
    // "office" is selected at first although "general" stands before it in the enabled list, so
    // the initial choice is not simply the first entry.
    EXPECT_EQ(select()->triggerText(), name("office"));
    QString seen = offered();
    EXPECT_TRUE(seen.contains(name("general")) && !seen.contains(name("cooking"))) << seen.toStdString();

    // Picking one pins the next new conversation to it.
    AppPopupMenu* list = select()->openList();
    ASSERT_NE(list, nullptr);
    AppPopupMenuItemBody* general = nullptr;
    for (AppPopupMenuItemBody* row : list->rows())
        if (drawn(row).contains(name("general")))
            general = row;
    ASSERT_NE(general, nullptr);
    QTest::mouseClick(general, Qt::LeftButton);
    std::shared_ptr<SessionPersonaController> next = container->read(dodedovChatSessionActivePersonaIdProvider(QString()));
    // Waits for both sides of the pick: the provider's value and the text on the control. Control
    // and list are separate from the controller, so one may change before the other.
    ASSERT_TRUE(waitUntil([&] { return next->value() == "general" && select() && select()->triggerText() == name("general"); }));
    EXPECT_TRUE(next->userSelected());

    // The choice follows the settings and a pick made elsewhere.
    settings.enabledPersonaIds = {"general", "office", "cooking"};
    settingsTick.set(settingsTick.value() + 1);
    ASSERT_TRUE(waitUntil([&] { return offered().contains(name("cooking")); }));
    // Changes the persona through the provider, without touching the control, to show that the
    // control follows the shared value and not only its own clicks.
    container->read(dodedovChatSessionActivePersonaIdProvider(QString()))->select("office");
    EXPECT_TRUE(waitUntil([&] { return select()->triggerText() == name("office"); }));

    // Sending takes the choice away with the empty state.
    ChatState busy;
    busy.isBusy = true;
    // The state is handed straight to the area, so hiding the empty state can be checked at once,
    // without a model server or a running turn.
    area->setState(std::make_shared<const ChatState>(busy));
    EXPECT_FALSE(area->emptyState()->isVisible());
    delete area;
}
