#include "plugins/orchard/plant_library/data/aux_model.h"

#include "utils/failures.h"

namespace tallisk {

QString auxModelMissingText() { return QStringLiteral("请先在设置中配置辅助模型"); }

Task<std::optional<AiModel>> usableAuxModel(AuxModelSource source)
{
    std::optional<AiModel> model;
    if (source) {
        auto reading = source();
        model = co_await std::move(reading);
    }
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
