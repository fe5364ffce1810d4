#pragma once

#include "types/chat_refs.h"
#include "types/permission_mode.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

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

    bool isEmpty() const { return text.isEmpty() && images.isEmpty() && files.isEmpty() && pastes.isEmpty() && slashCommands.isEmpty() && queued.isEmpty(); }
    bool operator==(const ComposerDraftRecord&) const = default;
};

} // namespace tallisk
