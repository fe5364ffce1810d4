#pragma once

#include "app/dodedov_chat/render/chat_links.h"
#include "app/dodedov_chat/cards/tool_card_resolver.h"
#include "services/dodedov_chat/normalized_row.h"
#include "types/chat_refs.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

namespace tallisk {

struct ContextUsageData;
class McpProgressReporter;

// What the chat area hands every row it builds.
struct ChatRowContext {
    ChatDisplayMode displayMode = ChatDisplayMode::normal;
    std::optional<QString> activePersonaId;
    ToolCardSources tools;
    // Offered on running Bash cards; each is given the call's id.
    std::function<void(const QString& toolCallId)> onShellBackground;
    std::function<void(const QString& toolCallId)> onCancelToolCall;
    std::function<bool(const NormalizedRow&)> isGroupExpanded;
    std::function<void(const NormalizedRow&)> onToggleGroup;
    // Whether a thinking row's text is final.
    std::function<bool(const NormalizedRow&)> isFrozen;
    std::function<void(const ChatImageRef&)> onHistoricalPhotoTap;
    std::function<QWidget*(const SystemMessage&)> buildSystemRow;
    std::function<void(const MessagePtr&)> onRewind;
    ChatLinkHandlers links;
    // Cards built elsewhere; without them those rows get a plain stand-in.
    std::function<QWidget*(const ToolUseBlock&, const std::optional<Json>& agentData)> makeSubagentCard;
    std::function<QWidget*(const ContextUsageData&)> makeContextUsageCard;
    // The live progress of running MCP calls; without it their cards show the elapsed time only.
    QPointer<McpProgressReporter> mcpProgress;

    bool verbose() const { return displayMode == ChatDisplayMode::verbose; }
};

// 64 of empty space on the right: the assistant side never reaches where user bubbles sit.
class ChatRowInset : public QWidget {
    Q_OBJECT
public:
    explicit ChatRowInset(QWidget* child, QWidget* parent = nullptr);
};

// "Waiting..." while the model has not answered yet.
class WaitRow : public QWidget {
    Q_OBJECT
public:
    explicit WaitRow(QWidget* parent = nullptr);
};

// The persona's icon in green, centred in a 36 × 36 box.
class AssistantAvatar : public QWidget {
    Q_OBJECT
public:
    explicit AssistantAvatar(const std::optional<QString>& personaId, QWidget* parent = nullptr);
    const QString& personaId() const { return personaId_; }
    bool known() const { return known_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString personaId_;
    bool known_ = false;
};

class TurnAvatarRow : public QWidget {
    Q_OBJECT
public:
    explicit TurnAvatarRow(const std::optional<QString>& personaId, QWidget* parent = nullptr);
};

// A run of reasoning and routine tool calls folded into one line; unfolds into their details.
class IterationGroupRow : public QWidget {
    Q_OBJECT
public:
    IterationGroupRow(const NormalizedRow& row, bool expanded, std::function<void()> onTap, const ChatRowContext& context,
                      QWidget* parent = nullptr);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    static QWidget* blockDetail(const NormalizedRow& member, bool running, const ChatRowContext& context);
    std::function<void()> onTap_;
    bool hovered_ = false;
};

// Text and files a tool delivered to the user.
class FileDeliveryCard : public QWidget {
    Q_OBJECT
public:
    FileDeliveryCard(const UserMessage& message, const ChatRowContext& context, QWidget* parent = nullptr);
};

// The views of the conversation's rows. Nothing is kept: a row is built again from scratch.
class ChatRowRenderer {
public:
    // The row's view, with the turn's action bar at a turn end, inset unless a user bubble.
    static QWidget* build(const NormalizedRow& row, const ChatRowContext& context);
    // The bare view, or null.
    static QWidget* renderRow(const NormalizedRow& row, const ChatRowContext& context);
    static bool isUserBubble(const NormalizedRow& row);
    // The data of an Agent result: its "data" object, else the whole object.
    static std::optional<Json> agentResultData(const NormalizedRow* resultRow);
    // The card of one tool call of the list (not "Agent").
    static QWidget* toolCard(const NormalizedRow& row, const ChatRowContext& context, bool verbose,
                             bool expandFailedBrowserCard, bool initiallyExpanded, bool verboseHeader);
};

} // namespace tallisk
