#pragma once

#include "services/dodedov_chat/message_packer.h"
#include "utils/model/chat_endpoint.h"
#include "utils/state/async_value.h"
#include "utils/state/provider.h"
#include "utils/state/provider_family.h"

#include <QtCore/QString>

#include <memory>

namespace tallisk {

class ConversationTitler;
class SessionCostAccumulator;

// The auxiliary model's chat clients, without a vision client; both absent when there is no
// auxiliary model or its chat sub-model lacks a URL or model name.
extern const Provider<AsyncNotifier<ChatClients>> smallFastChatClientsProvider;
// The packer of the auxiliary model's requests: images go along only once that model has
// loaded and reads them itself.
extern const Provider<DefaultMessagePacker> smallFastMessagePackerProvider;
// A conversation's cost accumulator, by conversation id.
extern const ProviderFamily<std::shared_ptr<SessionCostAccumulator>, QString> sessionCostAccumulatorProvider;
// Titles new conversations with the auxiliary model, charging the conversation's cost.
extern const Provider<std::shared_ptr<ConversationTitler>> conversationTitlerProvider;

} // namespace tallisk
