#include "app/dodedov_chat/dodedov_chat_area.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/dodedov_chat/cards/bash_tool_card.h"
#include "app/dodedov_chat/dodedov_chat_repository_provider.h"
#include "app/dodedov_chat/cards/terminal_card.h"
#include "tests/support/chat_view_helpers.h"
#include "app/state/app_language.h"
#include "utils/i18n/i18n.h"
#include "app/state/conversation/conversation_tool_registry.h"
#include "app/state/conversation/installed_conversation_sources.h"
#include "platform/device_info.h"
#include "platform/in_memory_secure_store.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "tests/support/chat_history_builders.h"
#include "tests/support/chat_session_fixture.h"
#include "tests/support/interface_language.h"
#include "tool_registry.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

using namespace tallisk;
using namespace tallisk::test;

namespace {

class ChatAreaTest : public ChatSessionFixture {
protected:
    BashToolCard bashCards;

    DodedovChatSessionController& chat() { return *container->read(chatStateProvider(id)); }

    ToolCardSources toolSources(const ToolRegistry* registry)
    {
        ToolCardSources s;
        s.registry = registry;
        s.cardBuilder = [this](const QString& name) -> const ToolCardBuilder* {
            return name == QLatin1String("Bash") ? &bashCards : agentToolCardBuilder(name);
        };
        return s;
    }
};

// Everything the area draws, row by row.
QString drawnRows(DodedovChatArea& area)
{
    QStringList rows;
    for (QWidget* row : area.rowViews())
        rows << drawnText(row);
    return rows.join("\n");
}

} // namespace

TEST_F(ChatAreaTest, AConversationWithAToolCallIsDrawnRowByRow)
{
    giveEndpoint(id, server);
    for (const char* name : {"notes.txt", "plan-ü.md"}) {
        QFile f(QDir(projectDir.path()).filePath(QString::fromUtf8(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const QString args = QString::fromStdString(Json{{"command", "touch made.txt && ls"}, {"description", "List the files"}}.dump());
    server.enqueue(ModelTurn::reply({ModelStep::text({"Let me ", "look."}), ModelStep::toolCall("call-1", "Bash", {args})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"There are ", "two files."})}));

    // The conversation's own tools resolve the cards, as the chat shows them.
    std::shared_ptr<ToolRegistry> registry = runTask(firstAsyncData(*container, toolRegistryProvider(id)), 20000);
    QStringList cardKeys;
    DodedovChatArea area({.conversationId = id,
                          .rows = {.tools = toolSources(registry.get())},
                          .pendingCard = [&](const ChatState& s, const QString& conversation) -> std::optional<ChatPendingCard> {
                              if (!s.pendingPermission)
                                  return std::nullopt;
                              const QString key = conversation + ":" + s.pendingPermission->requestId;
                              return ChatPendingCard{key, [&cardKeys, key] {
                                                         cardKeys << key;
                                                         return new QLabel("Allow " + key);
                                                     }};
                          }});
    area.resize(700, 500);
    area.show();
    bindChatArea(area, chat());

    spawnDetached(chat().send(QStringLiteral("list the files")), "test send");
    ASSERT_TRUE(waitUntil([&] { return chat().state().pendingPermission.has_value(); }, 30000));
    QCoreApplication::processEvents();
    // The card waits under the list, built once for its request however often the state changes.
    const QString requestId = chat().state().pendingPermission->requestId;
    ASSERT_TRUE(area.pendingCardView());
    EXPECT_EQ(cardKeys, QStringList{id + ":" + requestId});
    EXPECT_TRUE(area.pinned());
    chat().confirmPending(requestId);
    ASSERT_TRUE(waitUntil([&] { return !chat().state().isBusy; }, 30000));
    QTest::qWait(50);
    EXPECT_FALSE(area.pendingCardView());
    EXPECT_TRUE(waitUntil([&] { return !area.pinned(); }, 2000)) << "the pin lets go once the turn is over";

    // Normal mode folds the call into the turn's group; unfolding shows the shell card.
    auto* group = area.findChild<IterationGroupRow*>();
    ASSERT_TRUE(group);
    QTest::mouseClick(group, Qt::LeftButton, {}, QPoint(4, 4));
    ASSERT_TRUE(waitUntil([&] { return area.findChild<BashToolCardView*>() != nullptr; }, 5000));
    QTest::qWait(50);
    const QString drawn = drawnRows(area);
    const QStringList expected{"list the files", "Let me look.", "List the files", "touch made.txt && ls", "made.txt", "notes.txt", QString::fromUtf8("plan-ü.md"),
                               "There are two files."};
    qsizetype at = 0;
    for (const QString& piece : expected) {
        const qsizetype found = drawn.indexOf(piece, at);
        EXPECT_GE(found, 0) << piece.toStdString() << " in\n" << drawn.toStdString();
        at = std::max(at, found);
    }
    // The streamed answer gave way to the stored one: it shows once.
    EXPECT_EQ(drawn.count("There are two files."), 1);
    // The user's bubble sits at the right; every other row keeps 64 free there.
    QString sentUuid;
    for (const MessagePtr& m : chat().state().messages)
        if (m->content() == QStringLiteral("list the files"))
            sentUuid = m->uuid;
    QWidget* bubble = area.rowView(sentUuid);
    ASSERT_TRUE(bubble);
    EXPECT_FALSE(qobject_cast<ChatRowInset*>(bubble));

    // A state that changes nothing keeps every row's view.
    const QList<QWidget*> before = area.rowViews();
    area.setState(chat().stateValue());
    EXPECT_EQ(area.rowViews(), before);
}

TEST(ChatArea, OlderPagesLandWithoutMovingTheView)
{
    int loads = 0;
    DodedovChatArea area({.onLoadOlder = [&] { ++loads; }});
    area.resize(600, 300);
    area.show();
    QList<MessagePtr> page;
    for (int n = 100; n < 140; ++n)
        page << user(n, QStringLiteral("message %1").arg(n));
    ChatState s;
    s.messages = page;
    s.hasMoreHistory = true;
    area.setState(std::make_shared<ChatState>(s));
    QTest::qWait(50);
    QScrollBar* bar = area.scroller()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum()) << "a conversation opens at its end";
    EXPECT_EQ(loads, 0);

    // Reading up to the top asks for one page, once.
    bar->triggerAction(QAbstractSlider::SliderToMinimum);
    bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
    EXPECT_EQ(loads, 1);
    s.isLoadingHistory = true;
    area.setState(std::make_shared<ChatState>(s));
    QTest::qWait(30);
    const int fromBottom = bar->maximum() - bar->value();
    QWidget* anchorRow = area.rowView(uuidFor(100));
    ASSERT_TRUE(anchorRow);
    const int anchorOnScreen = anchorRow->mapTo(area.scroller()->viewport(), QPoint(0, 0)).y();
    QList<MessagePtr> older;
    for (int n = 60; n < 100; ++n)
        older << user(n, QStringLiteral("older %1").arg(n));
    s.messages = older + page;
    s.isLoadingHistory = false;
    area.setState(std::make_shared<ChatState>(s));
    QTest::qWait(50);
    EXPECT_EQ(loads, 1);
    EXPECT_NEAR(anchorRow->mapTo(area.scroller()->viewport(), QPoint(0, 0)).y(), anchorOnScreen, 2);
    EXPECT_EQ(bar->maximum() - bar->value(), fromBottom);
}

// A long conversation builds only the rows near the view; reading up builds the rows there
// without moving the row being read, and the rows left far behind go again.
TEST(ChatArea, ALongConversationBuildsOnlyTheRowsNearTheView)
{
    DodedovChatArea area({});
    area.resize(600, 300);
    area.show();
    QList<MessagePtr> history;
    for (int n = 1; n <= 400; ++n)
        history << user(n, QStringLiteral("message %1 — ünïcode %2").arg(n).arg(QString(n % 7 * 20, u'x')));
    ChatState s;
    s.messages = history;
    area.setState(std::make_shared<ChatState>(s));
    QTest::qWait(50);
    QScrollBar* bar = area.scroller()->verticalScrollBar();
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_LT(area.aliveRowCount(), 100);
    // The rows above cost no widget each: one spacer stands for all of them.
    EXPECT_EQ(area.findChildren<QWidget*>("row-placeholder").size(), 1);
    EXPECT_FALSE(area.rowView(uuidFor(1)));
    ASSERT_TRUE(area.rowView(uuidFor(400)));

    // Page up to the top: the row on top stays put while the rows above it are built.
    for (int step = 0; step < 400 && bar->value() > 0; ++step) {
        bar->triggerAction(QAbstractSlider::SliderPageStepSub);
        QPointer<QWidget> top;
        for (QWidget* row : area.rowViews())
            if (row->mapTo(area.scroller()->viewport(), QPoint(0, row->height())).y() > 0) {
                top = row;
                break;
            }
        ASSERT_TRUE(top) << "step " << step;
        EXPECT_LT(top->mapTo(area.scroller()->viewport(), QPoint(0, 0)).y(), 20) << "the rows in view are built";
        const int before = top->mapTo(area.scroller()->viewport(), QPoint(0, 0)).y();
        QTest::qWait(5);
        ASSERT_TRUE(top);
        EXPECT_EQ(top->mapTo(area.scroller()->viewport(), QPoint(0, 0)).y(), before) << "step " << step;
    }
    EXPECT_EQ(bar->value(), 0);
    QWidget* first = area.rowView(uuidFor(1));
    ASSERT_TRUE(first);
    EXPECT_TRUE(drawnText(first).contains(QStringLiteral("message 1 ")));
    EXPECT_LT(area.aliveRowCount(), 150) << "the rows passed on the way up were let go";
    EXPECT_LE(area.findChildren<QWidget*>("row-placeholder").size(), 2) << "one spacer per run of rows let go";
    EXPECT_TRUE(area.rowView(uuidFor(400))) << "the end stays built";

    // A new row at the end is built at once and followed.
    bar->triggerAction(QAbstractSlider::SliderToMaximum);
    QTest::qWait(30);
    s.messages << assistant(401, {TextBlock{QStringLiteral("one more")}});
    area.setState(std::make_shared<ChatState>(s));
    QTest::qWait(300);
    EXPECT_TRUE(drawnText(area.rowViews().last()).contains(QStringLiteral("one more")));
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST(ChatArea, AStreamingAnswerIsOneViewUpdatedInPlace)
{
    DodedovChatArea area({});
    area.resize(600, 400);
    area.show();
    ChatState s;
    s.messages = {user(1, "hi")};
    s.isBusy = true;
    s.streamingText = QStringLiteral("Hel");
    area.setState(std::make_shared<ChatState>(s));
    QTest::qWait(10);
    QPointer<QWidget> live = area.rowView("live:text");
    ASSERT_TRUE(live);
    s.streamingText = QString::fromUtf8("Hello wörld");
    area.setState(std::make_shared<ChatState>(s));
    QTest::qWait(120);
    ASSERT_TRUE(live) << "the live view survives the next state";
    EXPECT_EQ(area.rowView("live:text"), live.data());
    EXPECT_EQ(drawnText(live), QString::fromUtf8("Hello wörld"));

    // The stored answer replaces it.
    s.streamingText.reset();
    s.isBusy = false;
    s.messages << assistant(2, {TextBlock{QString::fromUtf8("Hello wörld")}});
    area.setState(std::make_shared<ChatState>(s));
    QTest::qWait(10);
    EXPECT_FALSE(live);
    EXPECT_EQ(drawnRows(area).count(QString::fromUtf8("Hello wörld")), 1);
}

TEST(ChatArea, ScrollingAwayOffersTheWayBackAndTheOpeningHoldsTheEnd)
{
    {
        // Nothing to show yet: the invitation, not the list; sending shows the list at once.
        DodedovChatArea fresh({});
        fresh.resize(600, 300);
        fresh.show();
        ChatState none;
        fresh.setState(std::make_shared<ChatState>(none));
        EXPECT_TRUE(fresh.emptyState()->isVisible());
        EXPECT_FALSE(fresh.scroller()->isVisible());
        EXPECT_TRUE(drawnText(fresh.emptyState()).contains("Start a conversation"));
        none.isBusy = true;
        fresh.setState(std::make_shared<ChatState>(none));
        EXPECT_FALSE(fresh.emptyState()->isVisible());
        EXPECT_TRUE(fresh.scroller()->isVisible());
    }
    DodedovChatArea area({});
    area.resize(600, 300);
    area.show();
    ChatState s;
    for (int n = 1; n <= 40; ++n)
        s.messages << user(n, QStringLiteral("message %1").arg(n));
    area.setState(std::make_shared<ChatState>(s));
    EXPECT_FALSE(area.emptyState()->isVisible());
    EXPECT_TRUE(area.forcingBottom());
    QScrollBar* bar = area.scroller()->verticalScrollBar();
    // A row that grows late while opening is still followed to the end.
    area.rowView(uuidFor(40))->setMinimumHeight(400);
    QTest::qWait(300);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_FALSE(area.scrollButtonShown());

    // The reader scrolls up: the hold ends, the button shows, a new row does not move the view.
    bar->triggerAction(QAbstractSlider::SliderToMinimum);
    QTest::qWait(20);
    EXPECT_FALSE(area.forcingBottom());
    EXPECT_TRUE(area.scrollButtonShown());
    EXPECT_TRUE(area.scrollToBottomButton()->isVisible());
    s.messages << assistant(41, {TextBlock{"late"}});
    area.setState(std::make_shared<ChatState>(s));
    QTest::qWait(300);
    EXPECT_EQ(bar->value(), 0);

    // Its tap goes to the end and it goes.
    QTest::mouseClick(area.scrollToBottomButton(), Qt::LeftButton, {}, QPoint(5, 5));
    QTest::qWait(20);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_FALSE(area.scrollButtonShown());
    // It fades out, letting clicks through while it does.
    EXPECT_TRUE(area.scrollToBottomButton()->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(waitUntil([&] { return !area.scrollToBottomButton()->isVisible(); }, 1000));
    // Near the end a new row is followed.
    s.messages << assistant(42, {TextBlock{QString::fromUtf8("ünïcode")}});
    area.setState(std::make_shared<ChatState>(s));
    QTest::qWait(400);
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST(ChatArea, PillsAndBannersFollowTheState)
{
    std::optional<double> balance = 120;
    std::optional<QString> smallFastError;
    DodedovChatArea area({.balance = [&] { return balance; }, .smallFastError = [&] { return smallFastError; }});
    area.resize(600, 400);
    area.show();
    ChatState s;
    s.messages = {user(1, "hi")};
    s.isBusy = true;
    s.activeHookLabels = {"lint"};
    s.liveBudgetLimit = 1000;
    s.liveBudgetTokens = 250;
    s.error = ChatError(QStringLiteral("The model is overloaded"));
    area.setState(std::make_shared<ChatState>(s));
    QTest::qWait(10);
    ASSERT_TRUE(area.rowView("live:hooks"));
    EXPECT_EQ(drawnText(area.rowView("live:hooks")), "lint");
    QPointer<QWidget> budget = area.rowView("live:budget");
    ASSERT_TRUE(budget);
    s.activeHookLabels = {"lint", "format"};
    area.setState(std::make_shared<ChatState>(s));
    QTest::qWait(10);
    EXPECT_EQ(drawnText(area.rowView("live:hooks")), "2 hooks running");
    EXPECT_EQ(area.rowView("live:budget"), budget.data()) << "an unchanged pill is kept";

    // The error, then the low balance; each Close holds for what it closed.
    QList<QWidget*> banners = area.banners();
    ASSERT_EQ(banners.size(), 2);
    EXPECT_TRUE(drawnText(banners[0]).contains("The model is overloaded"));
    auto closeOf = [](QWidget* banner) {
        for (QAbstractButton* b : banner->findChildren<QAbstractButton*>())
            if (b->isVisible())
                return b;
        return static_cast<QAbstractButton*>(nullptr);
    };
    ASSERT_TRUE(closeOf(banners[0]));
    closeOf(banners[0])->click();
    QTest::qWait(10);
    ASSERT_EQ(area.banners().size(), 1);
    area.setState(std::make_shared<ChatState>(s));
    EXPECT_EQ(area.banners().size(), 1);
    s.error = ChatError(QStringLiteral("Another failure"));
    area.setState(std::make_shared<ChatState>(s));
    EXPECT_EQ(area.banners().size(), 2);

    // The auxiliary model's failure shows without its "Bad state: " and stays closed for that text.
    smallFastError = QStringLiteral("Bad state: no key");
    area.refreshBanners();
    QTest::qWait(10);
    ASSERT_EQ(area.banners().size(), 3);
    EXPECT_EQ(drawnText(area.banners()[2]).count(QStringLiteral("Bad state")), 0);
    ASSERT_TRUE(closeOf(area.banners()[2]));
    closeOf(area.banners()[2])->click();
    QTest::qWait(10);
    EXPECT_EQ(area.banners().size(), 2);
    area.refreshBanners();
    EXPECT_EQ(area.banners().size(), 2);
    smallFastError = QStringLiteral("Bad state: another");
    area.refreshBanners();
    EXPECT_EQ(area.banners().size(), 3);

    s.isBusy = false;
    s.activeHookLabels.clear();
    s.liveBudgetLimit.reset();
    area.setState(std::make_shared<ChatState>(s));
    QTest::qWait(10);
    EXPECT_FALSE(area.rowView("live:hooks"));
    EXPECT_FALSE(budget);
}

// A compaction shows while it runs, in the screen's language, and goes when it ends or when the
// turn ends any other way (a Stop, a failure), so no stale "compacting" stays behind.
TEST(ChatArea, ACompactionShowsWhileItRunsAndNeverOutlivesTheTurn)
{
    const std::shared_ptr<void> chinese = test::chineseUntilDone();
    DodedovChatArea area({});
    area.resize(600, 400);
    area.show();
    ChatState base;
    base.messages = {user(1, "hi")};
    std::shared_ptr<const ChatState> s = copyChatState(base, {.isBusy = true});
    const auto show = [&](ChatStateChange c) {
        s = copyChatState(*s, c);
        area.setState(s);
        QTest::qWait(10);
    };
    show({.isCompacting = true});
    ASSERT_TRUE(area.rowView("live:compacting"));
    EXPECT_EQ(drawnText(area.rowView("live:compacting")), QString::fromUtf8("正在压缩对话…"));
    show({.isCompacting = false});
    EXPECT_FALSE(area.rowView("live:compacting")) << "a compaction that ended";

    const ChatStateChange endings[] = {
        {.isBusy = false},
        {.isBusy = false, .error = ChatError(QStringLiteral("overloaded"))},
    };
    for (const ChatStateChange& end : endings) {
        show({.isBusy = true, .isCompacting = true});
        ASSERT_TRUE(area.rowView("live:compacting"));
        show(end);
        EXPECT_FALSE(s->isCompacting);
        EXPECT_FALSE(area.rowView("live:compacting")) << "the turn ended while it compacted";
    }
}

// The sent message goes to the top while its answer is short; at the end of the turn the view
// glides back so the end of the content meets the bottom. A message added while idle ends at
// the end too, and the reader's own scroll lets go of a pin at once.
TEST(ChatArea, ASentMessageIsPinnedOnTopAndLetGoSmoothly)
{
    DodedovChatArea area({});
    area.resize(600, 300);
    area.show();
    ChatState s;
    for (int n = 1; n <= 30; ++n)
        s.messages << user(n, QStringLiteral("message %1").arg(n));
    area.setState(std::make_shared<ChatState>(s));
    QTest::qWait(50);
    QScrollBar* bar = area.scroller()->verticalScrollBar();
    auto onScreen = [&](int n) { return area.rowView(uuidFor(n))->mapTo(area.scroller()->viewport(), QPoint(0, 0)).y(); };

    s.messages << user(31, QString::fromUtf8("what now, ünïcode?"));
    s.isBusy = true;
    area.setState(std::make_shared<ChatState>(s));
    QTest::qWait(50);
    ASSERT_TRUE(area.pinned());
    EXPECT_NEAR(onScreen(31), 0, 1) << "the sent message stands at the top";
    s.streamingText = QStringLiteral("A short answer.");
    area.setState(std::make_shared<ChatState>(s));
    QTest::qWait(100);
    EXPECT_NEAR(onScreen(31), 0, 1) << "a short answer leaves it there";

    QList<int> seen;
    QObject::connect(bar, &QScrollBar::valueChanged, &area, [&](int v) { seen << v; });
    s.streamingText.reset();
    s.isBusy = false;
    s.messages << assistant(32, {TextBlock{QStringLiteral("A short answer.")}});
    area.setState(std::make_shared<ChatState>(s));
    ASSERT_TRUE(waitUntil([&] { return !area.pinned(); }, 2000));
    QTest::qWait(20);
    EXPECT_EQ(bar->value(), bar->maximum()) << "the end of the content meets the bottom";
    EXPECT_GE(QSet<int>(seen.begin(), seen.end()).size(), 3) << "it glides there";

    // Added while idle: pinned, then let go at the very end, the new row in full view.
    s.messages << user(33, QStringLiteral("a note to self"));
    area.setState(std::make_shared<ChatState>(s));
    ASSERT_TRUE(waitUntil([&] { return !area.pinned(); }, 2000));
    QTest::qWait(20);
    EXPECT_EQ(bar->value(), bar->maximum());
    QWidget* note = area.rowView(uuidFor(33));
    ASSERT_TRUE(note);
    EXPECT_LE(onScreen(33) + note->height(), area.scroller()->viewport()->height());

    // The reader scrolls while a pin holds: it ends there and then.
    s.messages << user(34, QStringLiteral("and another"));
    s.isBusy = true;
    area.setState(std::make_shared<ChatState>(s));
    QTest::qWait(50);
    ASSERT_TRUE(area.pinned());
    bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
    EXPECT_FALSE(area.pinned());
}

// While the classifier judges a call a pill says so, except while a "!" command runs; a
// message typed on another device names that device above its bubble.
TEST(ChatArea, TheAutoModePillAndTheOriginDevice)
{
    auto checking = std::make_shared<Notifier<bool>>(false);
    DodedovChatArea area({.autoModeChecking = checking});
    area.resize(600, 400);
    area.show();
    ChatState s;
    auto remote = user(1, QStringLiteral("sent from the phone"));
    remote->originDeviceName = QString::fromUtf8("Lí's phone");
    s.messages = {remote, user(2, "typed here")};
    s.isBusy = true;
    area.setState(std::make_shared<ChatState>(s));
    QTest::qWait(10);
    EXPECT_FALSE(area.rowView("live:auto-mode"));
    checking->set(true);
    ASSERT_TRUE(area.rowView("live:auto-mode"));
    EXPECT_EQ(drawnText(area.rowView("live:auto-mode")), QString::fromUtf8("Auto mode is checking…"));
    s.bashModeInput = QStringLiteral("ls");
    area.setState(std::make_shared<ChatState>(s));
    EXPECT_FALSE(area.rowView("live:auto-mode")) << "the shell card stands alone";
    s.bashModeInput.reset();
    area.setState(std::make_shared<ChatState>(s));
    EXPECT_TRUE(area.rowView("live:auto-mode"));
    checking->set(false);
    EXPECT_FALSE(area.rowView("live:auto-mode"));

    QWidget* fromPhone = area.rowView(uuidFor(1))->findChild<QWidget*>("origin-device");
    ASSERT_TRUE(fromPhone);
    EXPECT_EQ(drawnText(fromPhone), QString::fromUtf8("Lí's phone"));
    QWidget* bubble = fromPhone->parentWidget();
    EXPECT_GE(fromPhone->x() + fromPhone->width(), bubble->width() - 2) << "at the right, above the bubble";
    EXPECT_FALSE(area.rowView(uuidFor(2))->findChild<QWidget*>("origin-device"));
}

// The area's own lines come in Chinese with the shipped catalog.
TEST(ChatArea, TheAreasLinesInChinese)
{
    runTask(AppLanguageStore::ensureInitialized());
    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    const std::shared_ptr<void> english(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
    {
        DodedovChatArea fresh({});
        fresh.resize(600, 300);
        fresh.show();
        fresh.setState(std::make_shared<ChatState>());
        EXPECT_TRUE(drawnText(fresh.emptyState()).contains(QString::fromUtf8("开始对话")));
        EXPECT_EQ(fresh.scrollToBottomButton()->toolTip(), QString::fromUtf8("滚动到底部"));
    }
    auto checking = std::make_shared<Notifier<bool>>(true);
    DodedovChatArea area({.autoModeChecking = checking});
    area.resize(600, 300);
    area.show();
    ChatState s;
    s.messages = {user(1, "hi")};
    s.isBusy = true;
    s.activeHookLabels = {"lint", "format"};
    area.setState(std::make_shared<ChatState>(s));
    EXPECT_EQ(drawnText(area.rowView("live:hooks")), QString::fromUtf8("2 个钩子正在运行"));
    EXPECT_EQ(drawnText(area.rowView("live:auto-mode")), QString::fromUtf8("自动模式检查中…"));
}
