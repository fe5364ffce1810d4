#pragma once

#include "types/chat_refs.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// A message a tool returns beside its result; the turn loop appends it as a user message after
// the tool results of the reply (images a read attached, files sent to the user).
struct ExtraMessage {
    QString caption;
    bool isMeta = false;
    std::optional<QList<ChatImageRef>> photoRefs;
    std::optional<QList<ChatFileRef>> fileRefs;
    bool isToolDelivery = false;
    bool operator==(const ExtraMessage&) const = default;
};

} // namespace tallisk
