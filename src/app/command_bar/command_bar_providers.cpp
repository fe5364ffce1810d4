/*
 * Defines the state cells that the composer and its hosts share through the container. Each of the
 * three families builds its notifier with draftBackedNotifier, per key, over one field of that
 * key's ComposerDraftRecord, so slash command names, pastes and text belong to one draft. The two
 * plain providers hold signals for the whole container, outside the drafts.
 */
#include "app/command_bar/command_bar_providers.h"

#include "app/chat_session/composer_draft_store.h"
#include "utils/state/state_container.h"

namespace tallisk {

const ProviderFamily<std::shared_ptr<Notifier<QStringList>>, QString> pendingSlashCommandsProvider(
    QStringLiteral("pendingSlashCommandsProvider"),
    [](StateContainer& c, const QString& key) { return draftBackedNotifier(c, key, &ComposerDraftRecord::slashCommands); });

// Starts empty: no chip removal is waiting.
const Provider<std::shared_ptr<Notifier<std::optional<int>>>> pendingSlashTokenRemoveProvider(
    QStringLiteral("pendingSlashTokenRemoveProvider"), [](StateContainer&) { return std::make_shared<Notifier<std::optional<int>>>(); });

const ProviderFamily<std::shared_ptr<Notifier<QMap<int, QString>>>, QString> pastedTextRefsProvider(
    QStringLiteral("pastedTextRefsProvider"),
    [](StateContainer& c, const QString& key) { return draftBackedNotifier(c, key, &ComposerDraftRecord::pastes); });

const ProviderFamily<std::shared_ptr<Notifier<QString>>, QString> composerDraftProvider(
    QStringLiteral("composerDraftProvider"),
    [](StateContainer& c, const QString& key) { return draftBackedNotifier(c, key, &ComposerDraftRecord::text); });

const Provider<std::shared_ptr<Notifier<int>>> commandBarDismissTickProvider(
    QStringLiteral("commandBarDismissTickProvider"), [](StateContainer&) { return std::make_shared<Notifier<int>>(0); });

} // namespace tallisk
