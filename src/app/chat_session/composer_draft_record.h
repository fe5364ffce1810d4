#pragma once

#include "types/chat_refs.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

namespace tallisk {

// What one composer holds until it is sent: the text with its chips, the images and files
// behind the chips, and the long pastes behind their placeholders.
struct ComposerDraftRecord {
    QString text;
    QList<ChatImageRef> images;
    QList<ChatFileRef> files;
    QMap<int, QString> pastes;

    bool isEmpty() const { return text.isEmpty() && images.isEmpty() && files.isEmpty() && pastes.isEmpty(); }
    bool operator==(const ComposerDraftRecord&) const = default;
};

} // namespace tallisk
