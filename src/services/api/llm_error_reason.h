#pragma once

#include <QtCore/QString>

namespace tallisk {

// A model error's text as a reason shown beneath a sentence of ours: the prefixes the model
// clients put before a status or a protocol fault read in the interface language, the service's
// own words stay as they came.
QString shownModelErrorReason(const QString& raw);

} // namespace tallisk
