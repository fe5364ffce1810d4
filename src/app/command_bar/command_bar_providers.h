#pragma once

#include "types/command.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"
#include "utils/state/provider_family.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <memory>
#include <optional>

namespace tallisk {

// The names of the commands behind each conversation's slash chips, in chip order ("" before a
// conversation exists).
extern const ProviderFamily<std::shared_ptr<Notifier<QStringList>>, QString> pendingSlashCommandsProvider;
// Set to k after slash chip k's entry was removed, so that the composer drops the chip.
extern const Provider<std::shared_ptr<Notifier<std::optional<int>>>> pendingSlashTokenRemoveProvider;
// Long pastes behind "[Pasted text #N]" placeholders, by composer key, until the next send.
extern const ProviderFamily<std::shared_ptr<Notifier<QMap<int, QString>>>, QString> pastedTextRefsProvider;
// The text each conversation's composer held when the user left it.
extern const ProviderFamily<std::shared_ptr<Notifier<QString>>, QString> composerDraftProvider;
// Raised by the hosts on a tap on the chat background: the composer closes its panels.
extern const Provider<std::shared_ptr<Notifier<int>>> commandBarDismissTickProvider;

} // namespace tallisk
