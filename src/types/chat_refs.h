#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

// An image attached to a user message; `index` numbers it within the conversation.
struct ChatImageRef {
    int index = 0;
    QString sourceUrl;
    std::optional<QString> thumbnailB64;

    bool operator==(const ChatImageRef&) const = default;
    ChatImageRef copyWith(int newIndex) const
    {
        ChatImageRef r = *this;
        r.index = newIndex;
        return r;
    }
};

// A file attached to a prompt, optionally a line range of it.
struct ChatFileRef {
    QString path;
    std::optional<int> startLine;
    std::optional<int> endLine;

    bool operator==(const ChatFileRef&) const = default;
    // ":5-9", ":5" or "".
    QString lineRangeSuffix() const;
    QString fileName() const;
};

struct SnipMetadata {
    QStringList removedUuids;
    std::optional<QString> reason;
    bool operator==(const SnipMetadata&) const = default;
};

struct InvokedSkill {
    QString name;
    QString path;
    QString content;
    bool operator==(const InvokedSkill&) const = default;
};

struct PreservedSegment {
    QString anchorUuid;
    QString headUuid;
    QString tailUuid;
    bool operator==(const PreservedSegment&) const = default;
};

} // namespace tallisk
