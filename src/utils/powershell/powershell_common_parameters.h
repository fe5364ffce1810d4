#pragma once

#include <QtCore/QSet>
#include <QtCore/QString>

namespace tallisk {

// The parameters every cmdlet accepts, lower-cased with their dash.
const QSet<QString>& commonParameters();

} // namespace tallisk
