/*
 * Drives ConversationTile with mouse events and direct menu calls and checks what comes out: the
 * routes it asks for, the dialogs and sheets in its window, and the state of the conversation
 * list. A conversation is usually written through made or fromDevice, read back with entity, and
 * handed to tile, which places a tile in the shared window. The width of that window, not of the
 * tile, decides between wide and narrow behaviour. Much of the work runs as tasks, so the tests
 * wait for a visible effect before they go on.
 */
#include "app/dodedov_chat/conversation_tile.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chats_notifier.h"
#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_text_field.h"
#include "app/dodedov_chat/remote_session_sheet.h"
#include "app/dodedov_chat/remote_session_viewer.h"
#include "app/components/shown_texts_language.h"
#include "app/main_page/top_bar.h"
#include "app/state/app_language.h"
#include "app/state/sync/remote_control_providers.h"
#include "app/state/sync/sync_service_providers.h"
#include "tests/support/stored_conversation_fixture.h"
#include "utils/delay_timer.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QStyleHints>
#include <QtTest/QSignalSpy>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Holds one window for the tiles, dialogs and sheets of a test, with the helpers that look them up
// in it. A missing one is reported as null, which is what the waits compare with.
class ConversationTileTest : public StoredConversationFixture {
protected:
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    // Routes the tiles asked for, in order. They are recorded and not followed, so an empty list
    // means that no tile navigated.
    QStringList routes;

    void SetUp() override
    {
        StoredConversationFixture::SetUp();
        // 800 is above kWideWidth (600), so each test starts on a wide window and narrows it where
        // it needs to.
        window->resize(800, 600);
        window->show();
    }

    void TearDown() override
    {
        // The tiles are children of the window and hold a reference to the container, so they go
        // before the fixture is torn down.
        window.reset();
        ConversationFixture::TearDown();
    }

    DodedovChatsNotifier& list() { return *container->read(dodedovChatsProvider); }

    // A conversation with a message, so that the list keeps it. Read again, so that the list's
    // first load, still reading, cannot bring the stored title in later.
    QString made(const QString& text)
    {
        const QString id = runTask(list().createNew()).id;
        runTask(store->appendEntries(id, {std::make_shared<UserMessage>(text)}));
        // The refresh below has to find the message, so the writes are finished first; otherwise
        // the list could still see a conversation with nothing in it.
        runTask(store->drainWrites(id));
        runTask(list().refresh());
        return id;
    }

    // A conversation last written on another device, as a sync or a fork brings it here.
    QString fromDevice(const QString& project, const QString& device, const QString& text)
    {
        const QString id = runTask(store->createSession(project));
        // The forkedFrom entry carries the owner: its source_device_id is what later makes the
        // tile treat the conversation as another device's.
        auto forked = std::make_shared<SystemMessage>(SystemSubtype::forkedFrom);
        forked->payload = Json{{"parent_session_id", "elsewhere"}, {"source_device_id", device.toStdString()}};
        runTask(store->appendEntries(id, {forked, std::make_shared<UserMessage>(text)}));
        runTask(store->drainWrites(id));
        runTask(list().refresh());
        return id;
    }

    // What the tile reads without waiting, loaded.
    void ownersKnown(const QList<QString>& ids)
    {
        // Both kinds of id load asynchronously, and a tile made earlier shows no owner yet. A
        // failed ASSERT leaves this helper only, not the calling test.
        ASSERT_TRUE(runTask(firstAsyncData(*container, myDeviceIdProvider, 10000)).has_value());
        for (const QString& id : ids)
            runTask(firstAsyncData(*container, sessionDeviceIdProvider(id), 10000));
    }

    void online(const QStringList& devices)
    {
        // Replaces the whole presence and does not add to it: online({}) takes every device
        // offline, and a second call drops the devices of the first.
        RemotePresence presence;
        for (const QString& d : devices)
            presence.insert(d, Json{{"device_id", d.toStdString()}, {"name", "Laptop"}});
        container->read(remotePresenceProvider).set(presence);
    }

    // Null while no sheet is open. A sheet waiting for its deferred deletion is still a child of
    // the window and is still found.
    RemoteSessionSheet* sheet() const { return window->findChild<RemoteSessionSheet*>(); }

    void tap(ConversationTile* t) { QTest::mouseClick(t, Qt::LeftButton, {}, QPoint(60, ConversationTile::kHeight / 2)); }

    ConversationEntity entity(const QString& id)
    {
        for (const ConversationEntity& e : list().value().value_or(QList<ConversationEntity>()))
            if (e.id == id)
                return e;
        // A conversation missing from the list gives a default entity, so an empty id is how the
        // tests see that it was deleted.
        return {};
    }

    ConversationTile* tile(const ConversationEntity& e, bool selected)
    {
        // Owned by the window, so a test need not delete it. The tile takes the entity by value:
        // changing the caller's copy afterwards does not reach it.
        auto* t = new ConversationTile(*container, e, selected, [this](const QString& r) { routes << r; }, window.get());
        t->setGeometry(0, 0, 260, ConversationTile::kHeight);
        t->show();
        return t;
    }

    AppDialogRoute* dialog()
    {
        // Routes that are hidden but not yet destroyed are passed over, so null means that no
        // dialog is on the screen; with several visible the last one found wins.
        AppDialogRoute* shown = nullptr;
        for (AppDialogRoute* r : window->findChildren<AppDialogRoute*>())
            if (r->isVisible())
                shown = r;
        return shown;
    }

    AppActionButton* button(AppDialogRoute* route, const QString& label)
    {
        for (QWidget* w : route->shell()->shownActions())
            if (auto* b = qobject_cast<AppActionButton*>(w); b && b->text() == label)
                return b;
        return nullptr;
    }
};

} // namespace

// A conversation not titled yet reads "New conversation" in the language of the screen, then and
// after a change either way, in its tile and in the top bar: one made here, and ones stored with
// the title earlier versions wrote in English or in Chinese.
TEST_F(ConversationTileTest, AnUntitledConversationReadsInTheLanguageOfTheScreen)
{
    runTask(AppLanguageStore::ensureInitialized());
    followInterfaceLanguageInShownScreens();
    // A shared_ptr calls its deleter even for a null pointer, so this puts the language back to
    // English when the test ends, also when an ASSERT leaves it early. Other tests compare English
    // labels.
    const std::shared_ptr<void> english(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
    const auto in = [](const char* locale) { return I18n::messageIn(QString::fromLatin1(locale), QStringLiteral("New conversation")); };
    const QString made = runTask(list().createNew()).id;
    const struct {
        const char* stored;
        std::optional<QString> title;
    } cases[] = {{"made here", std::nullopt}, {"stored in English", QStringLiteral("New conversation")}, {"stored in Chinese", QString::fromUtf8("新对话")}};
    // The three cases share one conversation, so the untitled one has to run first: the later ones
    // rename it. With two directions each this makes six rounds.
    for (const auto& c : cases)
        for (const auto& [from, to] : {std::pair{I18n::chinese, I18n::english}, std::pair{I18n::english, I18n::chinese}}) {
            SCOPED_TRACE(std::string(c.stored) + " " + from + " -> " + to);
            I18n::setLocale(QString::fromLatin1(from));
            ConversationEntity e = entity(made);
            ASSERT_FALSE(e.id.isEmpty());
            if (c.title)
                runTask(list().rename(made, *c.title));
            e = entity(made);
            ConversationTile* t = tile(e, true);
            // The bar follows the current conversation, so this one is made current before the bar
            // is built.
            container->read(currentDodedovChatIdProvider)->set(made);
            auto* bar = new ChatTopBar(*container, std::nullopt, window.get());
            bar->setGeometry(0, 100, 700, 48);
            bar->show();
            EXPECT_EQ(t->titleShown(), in(from));
            EXPECT_TRUE(waitUntil([&] { return bar->titleText() == in(from); })) << bar->titleText().toStdString();
            I18n::setLocale(QString::fromLatin1(to));
            EXPECT_TRUE(waitUntil([&] { return t->titleShown() == in(to) && bar->titleText() == in(to); }))
                << t->titleShown().toStdString() << " / " << bar->titleText().toStdString();
            delete t;
            delete bar;
        }
}

TEST_F(ConversationTileTest, TheMenuShowsOnWideWindowsForTheSelectedOrHoveredTileOnly)
{
    // Never stored: the tile draws from the entity it is given. The title is long enough to be cut
    // at 260 pixels, which the ellipsis (U+2026) below shows.
    ConversationEntity e;
    e.id = QStringLiteral("a");
    e.title = QStringLiteral("Planification du voyage à Kyoto en automne avec les enfants");
    ConversationTile* plain = tile(e, false);
    e.pinned = true;
    ConversationTile* chosen = tile(e, true);
    QApplication::processEvents();
    EXPECT_TRUE(plain->isWide());
    EXPECT_FALSE(plain->menuShown());
    EXPECT_TRUE(chosen->menuShown());
    EXPECT_TRUE(chosen->titleBold());
    EXPECT_FALSE(plain->titleBold());
    EXPECT_TRUE(plain->titleShown().endsWith(QChar(0x2026))) << plain->titleShown().toStdString();
    EXPECT_LE(chosen->moreMenu()->geometry().right(), chosen->width());

    window->resize(600, 600);
    QApplication::processEvents();
    // The tile is in no layout, so resizing the window alone gives it no resize event. Changing
    // its own width by one pixel does, and lets it look at the window's width again.
    chosen->resize(261, ConversationTile::kHeight);
    EXPECT_TRUE(chosen->menuShown()) << "600 is still wide";
    window->resize(599, 600);
    chosen->resize(260, ConversationTile::kHeight);
    QApplication::processEvents();
    EXPECT_FALSE(chosen->isWide());
    EXPECT_FALSE(chosen->menuShown());

    QStringList labels;
    for (const AppPopupMenuOption& o : ConversationTile::menuOptions(true))
        labels << o.label;
    EXPECT_EQ(labels, (QStringList{"Unpin", "Rename", "Delete"}));
    EXPECT_EQ(ConversationTile::menuOptions(false).first().label, QStringLiteral("Pin"));
    EXPECT_TRUE(ConversationTile::menuOptions(false).last().danger);
}

TEST_F(ConversationTileTest, PinRenameAndDeleteGoToTheConversationList)
{
    const QString first = made(QStringLiteral("premier"));
    const QString second = made(QStringLiteral("second"));
    // Creating a conversation makes it current, which the deletions below depend on.
    ASSERT_EQ(container->read(currentDodedovChatIdProvider)->value(), second);

    ConversationTile* one = tile(entity(first), false);
    runTask(one->onMenuSelected(ConversationTile::MenuAction::togglePin));
    EXPECT_TRUE(entity(first).pinned);

    // Rename: blanks or the same title change nothing; spaces around a new one are dropped.
    const QString before = entity(first).title;
    // Types into the rename dialog and answers it; with ok false it takes Cancel. The task is
    // spawned and not run to its end here, because it waits for the answer that this code gives.
    auto rename = [&](const QString& typed, bool ok) {
        spawnDetached(one->onMenuSelected(ConversationTile::MenuAction::rename), "rename");
        ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }, 5000));
        AppDialogRoute* route = dialog();
        auto* edit = route->findChild<QLineEdit*>();
        ASSERT_TRUE(edit);
        EXPECT_EQ(edit->text(), entity(first).title) << "pre-filled with the current title";
        route->findChild<AppTextField*>()->setText(typed);
        AppActionButton* confirm = button(route, QStringLiteral("OK"));
        ASSERT_TRUE(confirm);
        if (typed.trimmed().isEmpty())
            EXPECT_FALSE(confirm->isEnabled()) << "blanks cannot be confirmed";
        // Blank text disables OK, so even with ok true the dialog is then left through Cancel; a
        // click on the disabled button would never close it.
        AppActionButton* b = ok && confirm->isEnabled() ? confirm : button(route, QStringLiteral("Cancel"));
        QTest::mouseClick(b, Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return dialog() == nullptr; }, 5000));
        // A rename that must not happen has no event to wait for, so a wrong one gets 100 ms to
        // show itself.
        QTest::qWait(100);
    };
    // Three ways to change nothing: only spaces, the old title with spaces around it, and a new
    // title that is cancelled. The title is checked after all three.
    rename(QStringLiteral("   "), true);
    rename(QStringLiteral("  ") + before + QStringLiteral(" "), true);
    rename(QStringLiteral("Kept out"), false);
    EXPECT_EQ(entity(first).title, before);
    rename(QStringLiteral("  Voyage à Kyoto ✓  "), true);
    ASSERT_TRUE(waitUntil([&] { return entity(first).title == QStringLiteral("Voyage à Kyoto ✓"); }, 5000));

    // Delete: cancelling keeps it; deleting the current one moves on to the next one.
    ConversationTile* current = tile(entity(second), true);
    spawnDetached(current->onMenuSelected(ConversationTile::MenuAction::remove), "delete");
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }, 5000));
    QTest::mouseClick(button(dialog(), QStringLiteral("Cancel")), Qt::LeftButton);
    QTest::qWait(100);
    EXPECT_FALSE(entity(second).id.isEmpty());
    EXPECT_TRUE(routes.isEmpty());

    spawnDetached(current->onMenuSelected(ConversationTile::MenuAction::remove), "delete");
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }, 5000));
    QTest::mouseClick(button(dialog(), QStringLiteral("Delete")), Qt::LeftButton);
    // first is the conversation left in the list, so the route has to be /c/ followed by its id.
    ASSERT_TRUE(waitUntil([&] { return !routes.isEmpty(); }, 5000));
    EXPECT_TRUE(entity(second).id.isEmpty());
    EXPECT_EQ(routes, QStringList{QStringLiteral("/c/") + first});

    // Deleting one that is not current never navigates.
    const QString third = made(QStringLiteral("troisième"));
    // third became current when it was made, so first can now be deleted without moving the user;
    // the single route counted below is the one from the deletion before.
    ConversationTile* other = tile(entity(first), false);
    spawnDetached(other->onMenuSelected(ConversationTile::MenuAction::remove), "delete");
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }, 5000));
    QTest::mouseClick(button(dialog(), QStringLiteral("Delete")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return entity(first).id.isEmpty(); }, 5000));
    QTest::qWait(100);
    EXPECT_EQ(routes.size(), 1);
    EXPECT_EQ(container->read(currentDodedovChatIdProvider)->value(), third);
}

TEST_F(ConversationTileTest, ATapFollowsAnOnlineHostInTheRemoteSheetAndOpensTheRestHere)
{
    const QString own = made(QStringLiteral("mine"));
    const QString hosted = fromDevice(QStringLiteral("default-sandbox"), QStringLiteral("laptop"), QStringLiteral("sur le portable"));
    const QString stranger = fromDevice(QStringLiteral("p-elsewhere"), QStringLiteral("laptop"), QStringLiteral("projet inconnu ici"));
    ownersKnown({own, hosted, stranger});
    online({QStringLiteral("laptop")});
    container->read(currentDodedovChatIdProvider)->set(own);

    // While this device may not control others, the conversation is not followed on its host.
    tap(tile(entity(hosted), false));
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }, 5000));
    // The laptop is online, yet with outgoing control still off the fork question appears and no
    // sheet.
    EXPECT_EQ(sheet(), nullptr);
    QTest::mouseClick(button(dialog(), QStringLiteral("View read-only")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !routes.isEmpty() && dialog() == nullptr; }, 5000));
    routes.clear();
    container->read(currentDodedovChatIdProvider)->set(own);
    container->read(allowOutgoingRemoteControlProvider).set(true);

    // The laptop is online: its conversation opens in the remote sheet, and nothing here moves.
    tap(tile(entity(hosted), false));
    ASSERT_TRUE(waitUntil([&] { return sheet() != nullptr; }, 5000));
    EXPECT_EQ(sheet()->viewer()->sessionId(), hosted);
    QTest::qWait(50);
    EXPECT_TRUE(routes.isEmpty());
    EXPECT_EQ(container->read(currentDodedovChatIdProvider)->value(), own);
    Q_EMIT sheet()->closeRequested();
    // deleteLater takes effect when such events are delivered. Delivering them here removes the
    // sheet now, so the later checks for a null sheet cannot find this old one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(sheet(), nullptr);

    // This device's own conversation is selected and navigated to, as always.
    container->read(currentDodedovChatIdProvider)->set(QString());
    // The current id was emptied just above; otherwise finding own there afterwards would prove
    // nothing.
    tap(tile(entity(own), false));
    ASSERT_TRUE(waitUntil([&] { return !routes.isEmpty(); }, 5000));
    EXPECT_EQ(routes, QStringList{QStringLiteral("/c/") + own});
    EXPECT_EQ(container->read(currentDodedovChatIdProvider)->value(), own);
    EXPECT_EQ(sheet(), nullptr);

    // Offline: another device's conversation of a project unknown here opens without a question.
    online({});
    routes.clear();
    tap(tile(entity(stranger), false));
    ASSERT_TRUE(waitUntil([&] { return !routes.isEmpty(); }, 5000));
    EXPECT_EQ(routes, QStringList{QStringLiteral("/c/") + stranger});
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_EQ(sheet(), nullptr);

    // Offline, in a project bound here: the fork question. "View read-only" opens the source,
    // "Fork conversation" a new copy of this device.
    struct Case {
        const char* answer;
        bool forks;
    };
    for (const Case& k : {Case{"View read-only", false}, Case{"Fork conversation", true}}) {
        SCOPED_TRACE(k.answer);
        routes.clear();
        tap(tile(entity(hosted), false));
        ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }, 5000));
        AppActionButton* b = button(dialog(), QString::fromUtf8(k.answer));
        ASSERT_TRUE(b);
        QTest::mouseClick(b, Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return !routes.isEmpty(); }, 10000));
        // A fork gets a new id that is not known in advance, so the route is compared with
        // whatever is current; for "View read-only" that has to be hosted itself.
        const QString current = container->read(currentDodedovChatIdProvider)->value();
        EXPECT_EQ(routes, QStringList{QStringLiteral("/c/") + current});
        EXPECT_EQ(current == hosted, !k.forks);
        if (k.forks)
            EXPECT_EQ(runTask(store->getMetadata(current))->deviceId, runTask(store->deviceId()));
        // The next round waits for a dialog to appear, so this one has to be gone or it would be
        // taken for the new one.
        ASSERT_TRUE(waitUntil([&] { return dialog() == nullptr; }, 5000));
    }
    EXPECT_EQ(sheet(), nullptr);
}

TEST_F(ConversationTileTest, ANarrowTapClosesTheDrawerAndALongPressOffersTheActions)
{
    const QString own = made(QStringLiteral("mine"));
    ConversationTile* t = tile(entity(own), false);
    // Counts over the whole test, so the taps on the wide window must add nothing and the narrow
    // one at the end has to bring it to exactly one.
    QSignalSpy closed(t, &ConversationTile::closeDrawerRequested);
    tap(t);
    ASSERT_TRUE(waitUntil([&] { return !routes.isEmpty(); }, 5000));
    QTest::qWait(20);
    EXPECT_EQ(closed.count(), 0) << "a wide window keeps its list";

    const int hold = QGuiApplication::styleHints()->mousePressAndHoldInterval();
    ManualTimers timers;
    // Time is moved by hand, so the hold runs out exactly at the interval; the release after it
    // must not count as a tap.
    auto longPress = [&] {
        QTest::mousePress(t, Qt::LeftButton, {}, QPoint(60, 20));
        timers.advanceMs(hold);
        QTest::mouseRelease(t, Qt::LeftButton, {}, QPoint(60, 20));
    };
    // A press let go before the hold is a tap.
    QTest::mousePress(t, Qt::LeftButton, {}, QPoint(60, 20));
    timers.advanceMs(hold - 1);
    QTest::mouseRelease(t, Qt::LeftButton, {}, QPoint(60, 20));
    ASSERT_TRUE(waitUntil([&] { return !routes.isEmpty(); }, 5000));
    routes.clear();
    longPress();
    QTest::qWait(50);
    EXPECT_EQ(dialog(), nullptr) << "wide windows have the menu instead";

    window->resize(599, 600);
    QApplication::processEvents();
    QTest::qWait(50);
    routes.clear();
    longPress();
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }, 5000));
    QStringList rows;
    QPushButton* pin = nullptr;
    for (QPushButton* b : dialog()->findChildren<QPushButton*>(QStringLiteral("choiceSheetRow"))) {
        rows << b->findChild<AppElidedLabel*>()->shownText();
        if (!pin)
            pin = b;
    }
    EXPECT_EQ(rows, (QStringList{"Pin", "Rename", "Delete"}));
    EXPECT_TRUE(routes.isEmpty()) << "a long press is not also a tap";
    QTest::mouseClick(pin, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return entity(own).pinned; }, 5000));

    tap(t);
    ASSERT_TRUE(waitUntil([&] { return closed.count() == 1; }, 5000));
    EXPECT_EQ(routes, QStringList{QStringLiteral("/c/") + own});
}

TEST_F(ConversationTileTest, TheLeadingGlyphFollowsTurnsPinsAndWhoseConversationItIs)
{
    const QString own = made(QStringLiteral("mine"));
    const QString hosted = fromDevice(QStringLiteral("default-sandbox"), QStringLiteral("laptop"), QStringLiteral("ノートパソコン"));

    // Before the owner is known the box stays empty.
    online({QStringLiteral("laptop")});
    // The laptop is online already, so the missing owner is the one thing that keeps the cloud
    // away.
    ConversationTile* early = tile(entity(hosted), false);
    EXPECT_EQ(early->leading(), ConversationTile::Leading::none);
    ownersKnown({own, hosted});

    ConversationTile* mine = tile(entity(own), true);
    ConversationTile* theirs = tile(entity(hosted), false);
    EXPECT_EQ(mine->leading(), ConversationTile::Leading::none);
    EXPECT_EQ(theirs->leading(), ConversationTile::Leading::cloudDone);
    EXPECT_EQ(early->leading(), ConversationTile::Leading::cloudDone) << "follows the owner once loaded";
    // The laptop leaves and another device comes; the existing tile has to follow without being
    // made again.
    online({QStringLiteral("desktop-2")});
    EXPECT_EQ(theirs->leading(), ConversationTile::Leading::cloudOff);

    ConversationEntity pinned = entity(hosted);
    pinned.pinned = true;
    ConversationTile* pin = tile(pinned, false);
    EXPECT_EQ(pin->leading(), ConversationTile::Leading::pin);

    // A running turn wins over the pin and over the cloud, and ends with the turn.
    auto& turns = container->read(activeTurnsProvider);
    turns->set(QSet<QString>{hosted});
    EXPECT_EQ(pin->leading(), ConversationTile::Leading::spinner);
    EXPECT_EQ(theirs->leading(), ConversationTile::Leading::spinner);
    EXPECT_EQ(mine->leading(), ConversationTile::Leading::none);
    // With the turn over each tile falls back to its own next match: the pin for one, cloudOff for
    // the other.
    turns->set({});
    EXPECT_EQ(pin->leading(), ConversationTile::Leading::pin);
    EXPECT_EQ(theirs->leading(), ConversationTile::Leading::cloudOff);
}
