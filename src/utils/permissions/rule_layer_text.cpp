#include "utils/permissions/rule_layer_text.h"

#include "utils/i18n/i18n.h"

#include <algorithm>
#include <array>

namespace tallisk {

ShownTextArg ruleLayerArg(const std::string& layer)
{
    static const std::array<const char*, 6> known{I18N_NOOP("session"), I18N_NOOP("project"), I18N_NOOP("user"),
                                                  I18N_NOOP("platform"), I18N_NOOP("policy"), I18N_NOOP("bundled")};
    const QString name = QString::fromStdString(layer);
    // A name outside the table is shown as it is, never looked up.
    const bool isText = std::find(known.begin(), known.end(), layer) != known.end();
    return {QStringLiteral("layer"), name, isText};
}

} // namespace tallisk
