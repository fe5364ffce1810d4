#pragma once

#include "types/chat_refs.h"
#include "types/permission_mode.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <utility>
#include <vector>

namespace tallisk {

// A prompt or shell command typed while a turn ran, waiting in the conversation's queue.
struct QueuedDraft {
    bool shell = false;
    QString text;
    QList<ChatImageRef> images;
    QList<ChatFileRef> files;
    // The persona and permission mode it was typed under: it runs as what it was, not as what
    // the composer shows when it is brought back.
    std::optional<QString> personaId;
    std::optional<PermissionMode> permissionMode;
    // Shown as a prompt when it was typed: a leading "/" runs no command, now or after a restart.
    bool asPrompt = false;
    // What its message carries into the transcript once its turn is written: a restart finds it
    // there and does not queue it again.
    std::optional<QString> sendId;

    bool operator==(const QueuedDraft&) const = default;
};

// What one composer holds until it is sent: the text with its chips, the images and files
// behind the chips, the long pastes behind their placeholders, and what waits in the queue.
struct ComposerDraftRecord {
    QString text;
    QList<ChatImageRef> images;
    QList<ChatFileRef> files;
    QMap<int, QString> pastes;
    // The commands behind the slash chips, by name, in chip order.
    QStringList slashCommands;
    QList<QueuedDraft> queued;
    // What the composer held when a rewind put its message there (at most one record, with no
    // queue of its own): stored with the draft so a redo after a restart still gives it back.
    std::vector<ComposerDraftRecord> keptForRedo;
    // Sends that left the composer and were not yet taken by their conversation, oldest first,
    // each under its own id: a composer or a process that goes before the answer finds them
    // back in the draft.
    std::vector<std::pair<QString, ComposerDraftRecord>> sending;

    bool isEmpty() const
    {
        return text.isEmpty() && images.isEmpty() && files.isEmpty() && pastes.isEmpty() && slashCommands.isEmpty() && queued.isEmpty() &&
               keptForRedo.empty() && sending.empty();
    }
    bool operator==(const ComposerDraftRecord&) const = default;
};

} // namespace tallisk
