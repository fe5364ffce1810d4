#pragma once

#include "services/api/rarudarud_pack.h"
#include "services/dodedov_chat/packed_media.h"
#include "types/message.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

// An attachment's model-facing text; none leaves the attachment out of the request.
using AttachmentRenderer = std::function<std::optional<QString>(const Attachment&)>;
// The texts of the attachment kinds that carry their text as it stands; none for the others.
std::optional<QString> renderPlainAttachment(const Attachment& attachment);

// Turns a conversation's history into the request messages of a model protocol.
class MessagePacker {
public:
    virtual ~MessagePacker() = default;
    // Throws ImageSizeError when an inline image is too large for the API.
    virtual Task<RarudarudPack> packRarudarud(QList<MessagePtr> history) const = 0;
    // OpenAI-compatible chat messages, without the system message.
    virtual Task<Json> packOpenAi(QList<MessagePtr> history) const = 0;
};

struct MessagePackerOptions {
    // True for a model that reads images itself; otherwise only the image tokens are sent.
    bool sendImages = false;
    ImageFetchPolicy fetchPolicy;
    AttachmentRenderer renderAttachment = renderPlainAttachment;
};

// The options of a conversation's packer: images are sent when the model reads them itself,
// local images come only from the user's own chat image folder, and every attachment kind is
// rendered with its model-facing text.
MessagePackerOptions chatMessagePackerOptions(bool sendImages, const QString& userId);

class DefaultMessagePacker final : public MessagePacker {
public:
    explicit DefaultMessagePacker(MessagePackerOptions options = {});

    bool sendImages() const { return options_.sendImages; }

    Task<RarudarudPack> packRarudarud(QList<MessagePtr> history) const override;
    Task<Json> packOpenAi(QList<MessagePtr> history) const override;

    // The uuid without "-", cut to 8 characters.
    static QString shortIdFromUuid(const QString& uuid);
    // Short id to uuid for every plain prompt (not meta, no tool result); the later one wins.
    static QHash<QString, QString> buildShortIdMap(const QList<MessagePtr>& messages);

private:
    MessagePackerOptions options_;
};

} // namespace tallisk
