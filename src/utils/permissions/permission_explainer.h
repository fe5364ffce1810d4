#pragma once

// What a confirmation card shows beside the raw request: a risk level, why it is asked, how to
// avoid such questions, and updates the user can apply with one click. Texts in Chinese and
// English.

#include "tool.h"
#include "utils/permissions/permission_context.h"

#include <QtCore/QString>

#include <optional>
#include <vector>

namespace tallisk {

// landing: the file a write through a link lands in (PermissionOutcome::landsThroughLink); it is
// what is judged and offered in place of the name the input gives.
PermissionExplanation explainAsk(const Json& input, const QvPermissionContext& context, const PermissionDecision& ask,
                                 const AiTool& tool, const std::optional<QString>& locale = std::nullopt,
                                 const std::optional<QString>& landing = std::nullopt);

} // namespace tallisk
