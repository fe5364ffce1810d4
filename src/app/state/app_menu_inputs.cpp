/*
 * Gathers the account's state into the context keys and the recent conversations of the menu. Each
 * watched change runs publish, which rebuilds the account's keys from scratch; the first publish
 * that finds someone signed in also starts watching the settings and the conversation list.
 */
#include "app/state/app_menu_inputs.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chats_notifier.h"
#include "app/menu/app_menu_host.h"
#include "app/menu/app_menu_model.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/settings_providers.h"
#include "keybindings/app_keybinding_providers.h"
#include "utils/state/state_container.h"

#include <memory>

namespace tallisk {

namespace {

void publishRecent(StateContainer& c)
{
    // A list that has not loaded yet publishes an empty menu.
    const std::optional<QList<ConversationEntity>>& list = c.read(dodedovChatsProvider)->value();
    QList<AppMenuConversationSource> sources;
    if (list)
        for (const ConversationEntity& e : *list)
            sources << AppMenuConversationSource{e.id, e.title, e.lastMessageAt};
    c.read(recentMenuConversationsProvider).set(recentMenuConversations(std::move(sources)));
}

struct MenuInputs {
    StateContainer* container;
    QObject* context;
    bool accountWatched = false;

    void publish()
    {
        StateContainer& c = *container;
        // Starts from the current keys, so those set elsewhere, such as by the window, survive.
        AppContextKeyInputs inputs = c.read(appContextKeysProvider).inputs();
        inputs.isSignedIn = signedInAccount(c).has_value();
        // A conversation id left selected after sign-out does not count as a session.
        inputs.hasActiveSession = inputs.isSignedIn && !c.read(currentDodedovChatIdProvider)->value().isEmpty();
        std::optional<UserSettings> settings;
        if (inputs.isSignedIn)
            settings = c.read(userSettingsProvider).value();
        inputs.breadcrumbsEnabled = settings ? settings->ui.breadcrumbsEnabled : UiSettings().breadcrumbsEnabled;
        c.read(appContextKeysProvider).setInputs(inputs);
        if (inputs.isSignedIn && !accountWatched)
            watchAccount();
    }

    // The settings and the list are read only once someone is signed in: the list opens the
    // account's database. The container is replaced when the account ends.
    void watchAccount()
    {
        // Set before the watches are made, so a publish they might cause cannot come in here
        // again.
        accountWatched = true;
        StateContainer* c = container;
        container->watch(userSettingsProvider, context, [this] { publish(); });
        QObject::connect(container->read(dodedovChatsProvider).get(), &DodedovChatsNotifier::changed, context,
                         [c] { publishRecent(*c); });
        publishRecent(*container);
    }
};

} // namespace

void installAppMenuInputs(StateContainer& container, QObject* context)
{
    // Owned by the callbacks below. The settings watch holds only a bare pointer to it, so all of
    // them must stay tied to the same context.
    auto inputs = std::make_shared<MenuInputs>(MenuInputs{&container, context});
    container.watch(signedInAccountProvider, context, [inputs] { inputs->publish(); });
    QObject::connect(container.read(currentDodedovChatIdProvider).get(), &NotifierBase::changed, context,
                     [inputs] { inputs->publish(); });
    inputs->publish();
}

} // namespace tallisk
