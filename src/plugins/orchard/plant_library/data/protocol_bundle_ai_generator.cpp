/*
 * Drafts a recipe for each requested kind and ties the stored ones together in a single bundle.
 * The recipe generator stores every recipe itself, so by the time the bundle is built only ids and
 * exceptions are left to collect in the result. The bundle is saved last; if that fails, the
 * recipes already exist and their ids leave inside BundleSaveFailed.
 */
#include "plugins/orchard/plant_library/data/protocol_bundle_ai_generator.h"
#include "utils/cancellation.h"

#include "plugins/orchard/plant_library/data/protocol_bundle_repository.h"
#include "plugins/orchard/plant_library/data/recipe_ai_generator.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/uuid.h"

namespace tallisk {

// The base class is initialised first, so failureText reads c before it is moved into cause.
BundleSaveFailed::BundleSaveFailed(BundleAiDraftResult d, std::exception_ptr c)
    : std::runtime_error(failureText(c).toStdString()), drafted(std::move(d)), cause(std::move(c))
{
}

Task<BundleAiDraftResult> ProtocolBundleAiGenerator::draft(SpeciesEntity species, std::optional<CultivarEntity> cultivar, QList<RecipeKind> kinds,
                                                           std::optional<QString> region, std::shared_ptr<SessionCostAccumulator> cost, AbortSignal stop)
{
    // Awaited ahead of the loop: if this throws, no recipe has been drafted or stored yet.
    auto checking = requireAuxModel(model_);
    const AiModel model = co_await std::move(checking);
    BundleAiDraftResult result;
    for (RecipeKind kind : kinds) {
        try {
            auto drafting = recipes_->draft(cultivar, kind, species, region, std::nullopt, cost, stop);
            result.recipeIds << std::pair(kind, co_await std::move(drafting));
        } catch (const std::exception&) {
            // A stopped call ends the bundle stopped, not as one failed kind.
            rethrowIfCancelled();
            result.failures << std::pair(kind, std::current_exception());
        }
    }
    // An empty kinds list ends here too, with empty details.
    if (result.recipeIds.isEmpty()) {
        QStringList parts;
        for (const auto& [kind, error] : result.failures)
            parts << recipeKindDbValue(kind) + QStringLiteral(": ") + failureText(error);
        throw Error(ErrorKind::generic, I(QStringLiteral("Every AI draft failed, so no protocol could be put together. Details: {details}"),
                                           {{QStringLiteral("details"), parts.join(QStringLiteral(" | "))}}));
    }
    const QString subject = cultivar ? cultivar->displayNameZh : species.displayNameZh;
    QStringList labels;
    ProtocolBundleEntity b;
    b.id = newUuidV4();
    // Failed kinds add neither a label nor an id, so the description names just what the bundle
    // holds.
    for (const auto& [kind, id] : result.recipeIds) {
        labels << recipeKindLabel(kind);
        b.recipeIdOf(kind) = id;
    }
    b.title = QStringLiteral("AI · ") + subject + QStringLiteral(" 栽培方案");
    b.description = QStringLiteral("AI 为 ") + subject + QStringLiteral(" 起草的 ") + labels.join(QStringLiteral(" / ")) + QStringLiteral(" 组合方案");
    b.aiSourceModelId = model.id;
    b.createdAt = b.updatedAt = QDateTime::currentDateTimeUtc();
    b.applicableSpeciesIds = {species.id};
    if (cultivar)
        b.applicableCultivarIds = {cultivar->id};
    if (region)
        b.regionCodes = {*region};
    std::exception_ptr failed;
    try {
        auto storing = bundles_->upsert(b);
        result.bundle = co_await std::move(storing);
    } catch (const CancelledError&) {
        // Caught ahead of the general handler, so a stop leaves as CancelledError and is not
        // wrapped in BundleSaveFailed.
        throw;
    } catch (const std::exception&) {
        failed = std::current_exception();
    }
    if (failed) {
        // No stored row came back, so the caller gets the bundle as it was sent.
        result.bundle = b;
        throw BundleSaveFailed(std::move(result), failed);
    }
    co_return result;
}

} // namespace tallisk
