#pragma once

#include "types/chat_refs.h"

#include <QtCore/QList>
#include <QtCore/QString>

namespace tallisk {

// A message a tool adds to the conversation after its result (delivered images, files).
struct ExtraMessage {
    QString content;
    QList<ChatImageRef> photoRefs;
    QList<ChatFileRef> fileRefs;
    bool operator==(const ExtraMessage&) const = default;
};

} // namespace tallisk
