#pragma once

#include "plugin_system/lsp_recommendation.h"
#include "utils/state/notifier.h"
#include "utils/state/provider_family.h"

#include <memory>

namespace tallisk {

class StateContainer;

// The conversation's language server plugin waiting to be offered; the chat view takes it out.
class LspRecommendationHolder : public Notifier<std::optional<LspPluginRecommendation>> {
public:
    // The conversation has had its one recommendation.
    bool recommended = false;
};
extern const ProviderFamily<std::shared_ptr<LspRecommendationHolder>, QString> lspRecommendationProvider;

// The agent wrote or edited the file: looks for a plugin with a language server for it and, the
// first time in the conversation, puts it into the holder. Completes when the look-up has.
Task<void> recommendLspPluginFor(std::shared_ptr<LspRecommendationHolder> holder, QString userId, QString filePath);
// The same without waiting.
void offerLspRecommendation(StateContainer& container, const QString& conversationId, const QString& userId, const QString& filePath);

} // namespace tallisk
