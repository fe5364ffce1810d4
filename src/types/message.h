#pragma once

#include "types/attachment.h"
#include "types/chat_refs.h"
#include "types/content_block.h"
#include "types/message_time.h"
#include "types/permission_mode.h"
#include "types/tool_call.h"
#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>
#include <optional>

namespace tallisk {

struct ContextUsageData;

enum class Role { user, assistant, tool };
QString roleName(Role role);

enum class SystemSubtype {
    compactBoundary,
    microcompactBoundary,
    aiTitle,
    userTitle,
    forkedFrom,
    informational,
    apiError,
    permissionRetry,
    taskNotification,
    snipBoundary,
    projectId,
    modelId,
    localCommand,
    memorySaved,
    awaySummary,
    unknown,
};
QString systemSubtypeWireText(SystemSubtype subtype);
// `unknown` for any text this build does not know.
SystemSubtype systemSubtypeFromWireText(const QString& text);

enum class MessageKind { user, assistant, system, attachment, unknown };

class Message;
// Messages are shared and never mutated once shared; a change is a copy.
using MessagePtr = std::shared_ptr<const Message>;

// One conversation entry, stored as one transcript line.
class Message {
public:
    virtual ~Message() = default;

    QString uuid;
    MessageTime timestamp;
    std::optional<QString> parentUuid;
    bool isMeta = false;
    bool isVisibleInTranscriptOnly = false;
    std::optional<QString> personaId;

    virtual MessageKind kind() const = 0;
    virtual std::optional<QString> content() const { return std::nullopt; }
    virtual std::optional<QString> name() const { return std::nullopt; }
    virtual Role role() const { return Role::assistant; }
    virtual Json toJson() const = 0;
    // Compact, one line, UTF-8, no trailing newline.
    QByteArray toJsonLine() const;
    virtual Json toOpenAiJson() const { return Json::object(); }

    // Throws std::invalid_argument (or a JSON type error) when a known kind is malformed;
    // nothing partial is returned.
    static MessagePtr fromJson(const Json& obj);
    static MessagePtr fromJsonLine(const QByteArray& line);

    // For readers that set every field themselves: skips the fresh uuid and clock read.
    struct Unset {};

protected:
    Message();
    explicit Message(Unset) {}
    // "type", "uuid", "timestamp", "parent_uuid", flags, "persona_id".
    Json head(const char* type, bool withFlags) const;
};

class UserMessage final : public Message {
public:
    explicit UserMessage(QString content = {});
    explicit UserMessage(Unset u) : Message(u) {}

    std::optional<PermissionMode> permissionMode;
    QString text;
    std::optional<QString> bashCwd;
    std::optional<QList<ChatImageRef>> photoRefs;
    std::optional<QList<ChatFileRef>> fileRefs;
    std::optional<QList<InvokedSkill>> invokedSkills;
    bool isCompactSummary = false;
    bool isQueuedPrompt = false;
    bool isSlashCommand = false;
    bool isToolDelivery = false;
    std::optional<QString> toolCallId;
    std::optional<QString> toolName;
    std::optional<Json> toolUseResult;
    bool isError = false;
    std::optional<QString> originDeviceId;
    std::optional<QString> originDeviceName;
    // The id the composer's stored draft held this send under: a restart after a kill finds the
    // send taken and does not give its text back a second time.
    std::optional<QString> sendId;
    bool renderAsMarkdown = false;
    // Shown by the context command; never written to the transcript.
    std::shared_ptr<const ContextUsageData> contextUsageData;

    MessageKind kind() const override { return MessageKind::user; }
    std::optional<QString> content() const override { return text; }
    std::optional<QString> name() const override { return toolName; }
    Role role() const override { return toolCallId ? Role::tool : Role::user; }
    Json toJson() const override;
    Json toOpenAiJson() const override;

    bool isRenderable() const;
    // Same uuid and timestamp; the given fields replaced.
    std::shared_ptr<UserMessage> copyWith(std::optional<QString> bashCwd = std::nullopt,
                                          std::optional<QList<ChatImageRef>> photoRefs = std::nullopt) const;
};

class AssistantMessage final : public Message {
public:
    explicit AssistantMessage(QList<ContentBlock> blocks = {});
    explicit AssistantMessage(Unset u) : Message(u) {}

    QList<ContentBlock> contentBlocks;
    std::optional<QString> finishReason;
    std::optional<QString> modelId;
    std::optional<qint64> iterationDurationMs;
    std::optional<qint64> turnDurationMs;
    std::optional<qint64> budgetTokens;
    std::optional<qint64> budgetLimit;
    std::optional<qint64> budgetNudges;
    bool isApiErrorMessage = false;
    std::optional<QString> error;
    std::optional<QString> errorDetails;

    MessageKind kind() const override { return MessageKind::assistant; }
    // The texts of all text blocks joined; none when that is empty.
    std::optional<QString> content() const override;
    Json toJson() const override;
    Json toOpenAiJson() const override;

    bool hasToolCalls() const;
    // None when there is no tool-use block.
    std::optional<QList<ToolCall>> toolCalls() const;

    struct Changes {
        std::optional<QList<ContentBlock>> contentBlocks;
        std::optional<qint64> iterationDurationMs;
        std::optional<qint64> turnDurationMs;
        std::optional<qint64> budgetTokens;
        std::optional<qint64> budgetLimit;
        std::optional<qint64> budgetNudges;
    };
    std::shared_ptr<AssistantMessage> copyWith(const Changes& changes) const;
};

class SystemMessage final : public Message {
public:
    explicit SystemMessage(SystemSubtype subtype = SystemSubtype::unknown);
    SystemMessage(SystemSubtype subtype, Unset u) : Message(u), subtype(subtype) {}

    SystemSubtype subtype;
    std::optional<QString> text;
    Json payload = Json::object();
    // The wire text of a subtype this build does not know; set only with `unknown`.
    std::optional<QString> rawSubtype;
    std::optional<SnipMetadata> snipMetadata;
    std::optional<PreservedSegment> preservedSegment;

    MessageKind kind() const override { return MessageKind::system; }
    std::optional<QString> content() const override { return text; }
    Json toJson() const override;
};

class AttachmentMessage final : public Message {
public:
    explicit AttachmentMessage(AttachmentPtr attachment);
    AttachmentMessage(AttachmentPtr attachment, Unset u);

    AttachmentPtr attachment;

    MessageKind kind() const override { return MessageKind::attachment; }
    Json toJson() const override;
};

// A line of an entry type this build does not know, written back exactly as read.
class UnknownMessage final : public Message {
public:
    explicit UnknownMessage(Json raw);

    Json raw;

    MessageKind kind() const override { return MessageKind::unknown; }
    Json toJson() const override { return raw; }
};

template <typename T>
const T* messageAs(const MessagePtr& m)
{
    return m ? dynamic_cast<const T*>(m.get()) : nullptr;
}

} // namespace tallisk
