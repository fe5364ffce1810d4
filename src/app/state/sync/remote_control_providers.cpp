/*
 * Holds the two remote-control switches and runs the service that depends on them. A switch is a
 * notifier in memory with a copy saved under the signed-in account; setting one updates the
 * notifier, which drives the service, and then saves. Loading sets the notifiers from the saved
 * copies without saving again. The service exists only for a signed-in user, joins or leaves its
 * channel as the switches change, and passes the devices it reports to a presence notifier.
 */
#include "app/state/sync/remote_control_providers.h"

#include "app/state/async_load.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/auth/session_store_providers.h"
#include "platform/account_stores.h"
#include "platform/app_preferences.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/preference_store.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "utils/state/state_container.h"

namespace tallisk {

namespace {

// These names go into the saved keys: under another name an earlier choice is no longer found and
// reads as off.
const QString kAllowIncoming = QStringLiteral("allow_remote_control_v1");
const QString kAllowOutgoing = QStringLiteral("allow_outgoing_remote_control_v1");

PreferenceStore& prefs(PreferenceStore* store)
{
    return store ? *store : appPreferences();
}

Task<QString> storeDeviceIdOf(std::shared_ptr<SessionStore> store)
{
    if (!store)
        co_return QString();
    co_return co_await store->deviceId();
}

Task<std::optional<QString>> knownDeviceIdOf(std::shared_ptr<SessionStore> store)
{
    co_return co_await store->deviceId();
}

// The switches are the signed-in account's: another account on this machine starts with both off.
std::optional<QString> switchKey(StateContainer& c, const QString& key)
{
    // No user gives no key, and the callers then neither read nor write, so a choice made while
    // signed out is saved for no account.
    const std::optional<QString> user = c.read(currentUserIdProvider).value();
    if (!user || user->isEmpty())
        return std::nullopt;
    return accountStoreKey(*user, key);
}

void setAndStore(StateContainer& c, const Provider<Notifier<bool>>& provider, const QString& key, bool allowed, PreferenceStore* store)
{
    // The notifier comes first, so the switch takes effect at once whatever becomes of saving.
    // Without a user, or when starting to save throws, the choice holds in memory only.
    c.read(provider).set(allowed);
    // The file's sync waits on the disk: saved off the loop, after the switches flipped before.
    try {
        if (const std::optional<QString> own = switchKey(c, key))
            spawnDetached(prefs(store).saveBool(*own, allowed), "remote control switch");
    } catch (const std::exception&) {
    }
}

} // namespace

const Provider<Notifier<bool>> allowRemoteControlProvider{QStringLiteral("allowRemoteControlProvider"),
                                                          [](StateContainer&) { return Notifier<bool>(false); }};
const Provider<Notifier<bool>> allowOutgoingRemoteControlProvider{QStringLiteral("allowOutgoingRemoteControlProvider"),
                                                                  [](StateContainer&) { return Notifier<bool>(false); }};
const Provider<Notifier<std::optional<QString>>> remoteControlledByProvider{
    QStringLiteral("remoteControlledByProvider"), [](StateContainer&) { return Notifier<std::optional<QString>>(std::nullopt); }};

const Provider<AsyncNotifier<std::optional<QString>>> myDeviceIdProvider{
    QStringLiteral("myDeviceIdProvider"), [](StateContainer& c) -> AsyncNotifier<std::optional<QString>> {
        std::shared_ptr<SessionStore> store = c.track(dodedovChatSessionStoreProvider);
        if (!store)
            return AsyncNotifier<std::optional<QString>>(AsyncValue<std::optional<QString>>::data(std::nullopt));
        return loadAsync<std::optional<QString>>(c, myDeviceIdProvider, [store] { return knownDeviceIdOf(store); });
    }};

// Filled by the service while it lives.
const Provider<Notifier<RemotePresence>> remotePresenceProvider{QStringLiteral("remotePresenceProvider"),
                                                                [](StateContainer&) { return Notifier<RemotePresence>(); }};

const Provider<std::shared_ptr<RemoteControlService>> remoteControlServiceProvider{
    QStringLiteral("remoteControlServiceProvider"), [](StateContainer& c) -> std::shared_ptr<RemoteControlService> {
        BackendClient* client = c.read(supabaseClientProvider);
        // Tracking the user id rebuilds the service for another account. A user without a client
        // or without a session gets none.
        if (!c.track(currentUserIdProvider).value() || !client || !client->auth().session())
            return nullptr;
        StateContainer* container = &c;
        // Looks the store up at each call, so a store that has replaced the earlier one is used.
        auto loader = [container] { return storeDeviceIdOf(container->read(dodedovChatSessionStoreProvider)); };
        Notifier<bool>* incoming = &c.read(allowRemoteControlProvider);
        Notifier<bool>* outgoing = &c.read(allowOutgoingRemoteControlProvider);
        auto allowed = [incoming, outgoing] { return incoming->value() || outgoing->value(); };
        auto service = std::make_shared<RemoteControlService>(client, loader, allowed);
        RemoteControlService* raw = service.get();
        service->setControlsOthers([outgoing] { return outgoing->value(); });
        // Before the channel follows: a viewer's "detach" still goes out when both are withdrawn.
        QObject::connect(outgoing, &NotifierBase::changed, raw, [raw, outgoing] {
            if (!outgoing->value())
                raw->endControlOfOthers();
        });
        // The channel follows the permissions: joined once one is given, left when both are withdrawn.
        auto follow = [raw, allowed] {
            // Runs at each change of either switch. With both on, withdrawing one calls start
            // again, so start must bear being called on a running service; only withdrawing the
            // second calls stop.
            if (allowed())
                spawnDetached(raw->start(), "remote control start");
            else
                spawnDetached(raw->stop(), "remote control stop");
        };
        // Qt calls the slots of a signal in the order they were connected, so these stay below the
        // connection above: with outgoing withdrawn, endControlOfOthers runs before stop is asked
        // for. Having raw as their context ends them with the service.
        QObject::connect(incoming, &NotifierBase::changed, raw, follow);
        QObject::connect(outgoing, &NotifierBase::changed, raw, follow);
        Notifier<RemotePresence>* presence = &c.read(remotePresenceProvider);
        QObject::connect(raw, &RemoteControlService::presence, presence, [presence](const RemotePresence& devices) { presence->set(devices); });
        // The presence notifier is a provider of its own and outlives the service, so its list is
        // emptied here; otherwise the devices last seen would remain in it.
        c.onDispose([raw, presence] {
            raw->dispose();
            presence->set({});
        });
        return service;
    }};

void setAllowRemoteControl(StateContainer& c, bool allowed, PreferenceStore* store)
{
    setAndStore(c, allowRemoteControlProvider, kAllowIncoming, allowed, store);
}

void setAllowOutgoingRemoteControl(StateContainer& c, bool allowed, PreferenceStore* store)
{
    setAndStore(c, allowOutgoingRemoteControlProvider, kAllowOutgoing, allowed, store);
}

void loadRemoteControlPrefs(StateContainer& c, PreferenceStore* store)
{
    // Both saved values are read before either notifier is set, and a failure counts for both: if
    // incoming reads true and outgoing then throws, both end up false. A value never saved is
    // false too. The user must already be known, or both switches go off.
    bool incoming = false;
    bool outgoing = false;
    try {
        const std::optional<QString> incomingKey = switchKey(c, kAllowIncoming);
        const std::optional<QString> outgoingKey = switchKey(c, kAllowOutgoing);
        incoming = incomingKey && prefs(store).getBool(*incomingKey).value_or(false);
        outgoing = outgoingKey && prefs(store).getBool(*outgoingKey).value_or(false);
    } catch (const std::exception&) {
        // Nothing readable is nothing allowed.
        incoming = outgoing = false;
    }
    c.read(allowRemoteControlProvider).set(incoming);
    c.read(allowOutgoingRemoteControlProvider).set(outgoing);
}

} // namespace tallisk
