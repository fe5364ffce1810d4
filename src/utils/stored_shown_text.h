#pragma once

// Texts stored in English (in transcripts, tool results, peers' frames) that a screen draws in
// its own language: the stored text is matched against the catalog templates it may have been
// made from, and the values come back out of it.

#include "utils/shown_text.h"

#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

// The first of sources whose template made english, with the values it filled in; nothing when
// none did. Each value matches as little as it can, so a later literal part ends it.
std::optional<ShownText> recogniseShownText(const QString& english, const QStringList& sources);

} // namespace tallisk
