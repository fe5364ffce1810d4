/*
 * Checks the auxiliary model before use: usableAuxModel reports an unusable one as none, and
 * requireAuxModel turns that none into an error.
 */
#include "plugins/orchard/plant_library/data/aux_model.h"

#include "utils/failures.h"
#include "utils/i18n/i18n.h"

namespace tallisk {

QString auxModelMissingText() { return I(QStringLiteral("Set up the assistant model in Settings first")); }

Task<std::optional<AiModel>> usableAuxModel(AuxModelSource source)
{
    std::optional<AiModel> model;
    if (source) {
        auto reading = source();
        model = co_await std::move(reading);
    }
    // An empty source leaves model unset and ends here too, like a model without children.
    if (!model || model->children.isEmpty() || !model->isUsable())
        co_return std::nullopt;
    co_return model;
}

Task<AiModel> requireAuxModel(AuxModelSource source)
{
    auto reading = usableAuxModel(std::move(source));
    std::optional<AiModel> model = co_await std::move(reading);
    if (!model)
        throw Error(ErrorKind::generic, auxModelMissingText());
    co_return *model;
}

} // namespace tallisk
