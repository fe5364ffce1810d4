#pragma once

#include <QtCore/QString>

namespace tallisk {

class ToolCardBuilder;

// The result cards of the domain tools that have one (the inventory, schedule and recipe
// queries); none for every other name.
const ToolCardBuilder* domainToolCardBuilder(const QString& toolName);

} // namespace tallisk
