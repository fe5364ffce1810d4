#pragma once

#include "app/dodedov_chat/render/chat_links.h"
#include "app/dodedov_chat/dodedov_chat_area.h"
#include "app/dodedov_chat/cards/rewind_card.h"

#include <QtCore/QString>

namespace tallisk {

class StateContainer;
class ToolRegistry;

// The cards a conversation waits on, in the order they are answered: a permission or question,
// a hook's prompt, the rewind the user asked for (read through rewind, may be empty), then what
// an MCP server asks of the user.
ChatPendingCardSource chatPendingCards(StateContainer& container,
                                       std::function<std::optional<PendingRewind>()> rewind = {},
                                       std::function<void()> onRewindClosed = {});

// What the chat draws tool cards from: the registry's tools and each tool's card builder, the
// browser tools' own header and failure card included.
ToolCardSources chatToolSources(const ToolRegistry* registry);

// A chat area over the conversation of the account's container, with its tools, cards, shell
// and cancel actions, queue and rewind, bound to the conversation's controller. The caller
// supplies how links open.
DodedovChatArea* makeBoundChatArea(StateContainer& container, const QString& conversationId, ChatLinkHandlers links,
                                   QWidget* parent = nullptr,
                                   const std::function<void(DodedovChatArea::Options&)>& customise = {});

} // namespace tallisk
