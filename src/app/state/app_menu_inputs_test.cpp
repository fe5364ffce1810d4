/*
 * Checks that the menu's keys and recent conversations follow the account. The signed-in cases
 * change the selection, the settings and the list and look at what gets published; the signed-out
 * case makes sure the list's provider is not even built.
 */
#include "app/state/app_menu_inputs.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chats_notifier.h"
#include "app/menu/app_menu_host.h"
#include "keybindings/app_keybinding_providers.h"
#include "tests/support/async_test.h"
#include "tests/support/chat_session_fixture.h"

#include <gtest/gtest.h>

namespace tallisk::test {
namespace {

class AppMenuInputsTest : public ChatSessionFixture {
protected:
    QObject context;

    const AppContextKeyInputs& inputs() { return container->read(appContextKeysProvider).inputs(); }
    const QList<RecentMenuConversation>& recent() { return container->read(recentMenuConversationsProvider).value(); }
};

TEST_F(AppMenuInputsTest, KeysFollowTheSelectedConversationAndTheSettings)
{
    // Set before installing, so the first publish has to pick it up without any change being
    // signalled.
    settings.ui.breadcrumbsEnabled = false;
    installAppMenuInputs(*container, &context);
    EXPECT_TRUE(inputs().isSignedIn);
    EXPECT_FALSE(inputs().hasActiveSession);
    EXPECT_FALSE(inputs().breadcrumbsEnabled);

    container->read(currentDodedovChatIdProvider)->set(id);
    EXPECT_TRUE(inputs().hasActiveSession);
    // The published value must agree with the inputs it is made from.
    EXPECT_TRUE(container->read(appContextKeysProvider).value().hasActiveSession);

    settings.ui.breadcrumbsEnabled = true;
    // The settings are changed first and the tick then announces them, so the watch reads the new
    // value.
    settingsTick.set(1);
    EXPECT_TRUE(inputs().breadcrumbsEnabled);

    // What the window sets is kept when the account's facts change.
    AppContextKeyInputs window = inputs();
    // Stands for a key the account code does not own. A publish that began with fresh inputs
    // instead of the current ones would reset it to its default.
    window.codingPanelOpen = true;
    container->read(appContextKeysProvider).setInputs(window);
    container->read(currentDodedovChatIdProvider)->set(QString());
    EXPECT_FALSE(inputs().hasActiveSession);
    EXPECT_TRUE(inputs().codingPanelOpen);
}

TEST_F(AppMenuInputsTest, RecentConversationsFollowTheList)
{
    installAppMenuInputs(*container, &context);
    const QString created = runTask(container->read(dodedovChatsProvider)->createNew(), 10000).id;
    // The list reports its changes later, so the test waits for the new conversation to come
    // first.
    ASSERT_TRUE(waitUntil([&] { return !recent().isEmpty() && recent()[0].id == created; }, 10000));

    // A long Unicode title is shortened in the middle without splitting a surrogate pair.
    const QString title = QString(100, QChar(u'a')) + QStringLiteral("😀 ") + QString(100, QChar(u'z'));
    runTask(container->read(dodedovChatsProvider)->rename(created, title), 10000);
    ASSERT_TRUE(waitUntil([&] { return !recent().isEmpty() && recent()[0].title.startsWith(u'a'); }, 10000));
    // The title has 203 UTF-16 units: 100 letters, two for the emoji, a space and 100 letters. The
    // emoji sits in the middle, where the cut falls.
    const QString shown = recent()[0].title;
    EXPECT_LT(shown.size(), title.size());
    // A high surrogate at the very end, or one not followed by a low surrogate, would mean half an
    // emoji.
    for (qsizetype i = 0; i < shown.size(); ++i)
        EXPECT_FALSE(shown[i].isHighSurrogate() && (i + 1 == shown.size() || !shown[i + 1].isLowSurrogate()));
}

class SignedOutMenuInputsTest : public ConversationFixture {
protected:
    QObject context;

    void SetUp() override
    {
        // Cleared before the base fixture sets up, so that nobody is signed in from the start.
        userId.reset();
        ConversationFixture::SetUp();
    }

    const AppContextKeyInputs& inputs() { return container->read(appContextKeysProvider).inputs(); }
    const QList<RecentMenuConversation>& recent() { return container->read(recentMenuConversationsProvider).value(); }
};

TEST_F(SignedOutMenuInputsTest, TheListIsNeverOpened)
{
    installAppMenuInputs(*container, &context);
    EXPECT_FALSE(inputs().isSignedIn);
    // Selecting a conversation triggers another publish, which must neither report a session nor
    // begin watching the account.
    container->read(currentDodedovChatIdProvider)->set(QStringLiteral("c9"));
    EXPECT_FALSE(inputs().hasActiveSession);
    EXPECT_TRUE(recent().isEmpty());
    // An empty menu alone would not prove this, since a list that was opened but had not loaded
    // looks the same.
    EXPECT_FALSE(container->isBuilt(dodedovChatsProvider));
}

} // namespace
} // namespace tallisk::test
