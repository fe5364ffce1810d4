/*
 * Reads state providers at the moment a feature's summary or red dot is asked for, and keeps no
 * copy of the result. Each watchSummary hands the caller's callback to the same provider that its
 * feature's summary or dot reads, so the two must be changed together.
 */
#include "plugins/general/general_domain.h"

#include "app/friend_chat/friend_chat_providers.h"
#include "plugins/shared/episode_providers.h"
#include "utils/i18n/i18n_count.h"
#include "utils/state/state_container.h"

namespace tallisk {

QStringList GeneralDomain::featureIds() const
{
    return {QStringLiteral("general_episodes"), QStringLiteral("friend_contacts"), QStringLiteral("browser_agent")};
}

QString GeneralEpisodesFeature::briefSummary(StateContainer& container) const
{
    const AsyncValue<std::vector<GeneralEpisode>>& notes = container.read(generalEpisodesProvider).value();
    // A failed load reads "Loading" as well, because only the data kind with a value gets past
    // this test. An empty list does pass and is counted as 0.
    if (notes.kind != AsyncValue<std::vector<GeneralEpisode>>::Kind::data || !notes.value)
        return I(QStringLiteral("Loading"));
    return ICount(notes.value->size(), QStringLiteral("1 note"), QStringLiteral("{count} notes"));
}

void GeneralEpisodesFeature::watchSummary(StateContainer& container, QObject* context, std::function<void()> onChange) const
{
    container.watch(generalEpisodesProvider, context, std::move(onChange));
}

bool FriendContactsFeature::showRedDot(StateContainer& container) const
{
    return container.read(unseenFriendRequestCountProvider) > 0;
}

void FriendContactsFeature::watchSummary(StateContainer& container, QObject* context, std::function<void()> onChange) const
{
    container.watch(unseenFriendRequestCountProvider, context, std::move(onChange));
}

} // namespace tallisk
