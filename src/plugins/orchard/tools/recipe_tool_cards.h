#pragma once

#include <QtCore/QString>

namespace tallisk {

class ToolCardBuilder;

// The result cards of the recipe, selection and bundle tools that draw their own; none otherwise.
const ToolCardBuilder* orchardRecipeToolCardBuilder(const QString& toolName);

} // namespace tallisk
