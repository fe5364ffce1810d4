/*
 * Looks for a language server plugin that fits a file the agent touched and puts the first match
 * into the conversation's holder. The holder comes from a provider family keyed by conversation
 * id, so each conversation has its own flag and value.
 */
#include "app/state/lsp_recommendation_providers.h"

#include "utils/state/state_container.h"

namespace tallisk {

const ProviderFamily<std::shared_ptr<LspRecommendationHolder>, QString> lspRecommendationProvider(
    QStringLiteral("lspRecommendationProvider"), [](StateContainer&, const QString&) { return std::make_shared<LspRecommendationHolder>(); });

Task<void> recommendLspPluginFor(std::shared_ptr<LspRecommendationHolder> holder, QString userId, QString filePath)
{
    if (!holder || holder->recommended || userId.isEmpty())
        co_return;
    QList<LspPluginRecommendation> found;
    try {
        found = co_await getMatchingLspPlugins(userId, filePath);
    } catch (...) {
        co_return; // a recommendation is a suggestion: unreadable state offers nothing
    }
    // Another write may have found one meanwhile.
    if (found.isEmpty() || holder->recommended)
        co_return;
    // The flag stays up after the view clears the value, which is what keeps a second suggestion
    // from coming.
    holder->recommended = true;
    holder->set(found.first());
}

void offerLspRecommendation(StateContainer& container, const QString& conversationId, const QString& userId, const QString& filePath)
{
    if (conversationId.isEmpty() || userId.isEmpty())
        return;
    spawnDetached(recommendLspPluginFor(container.read(lspRecommendationProvider(conversationId)), userId, filePath),
                  "lsp-recommendation");
}

} // namespace tallisk
