#pragma once

// The note a snip boundary stores ("Context snipped (3 entries)"): written in English, as stored
// transcripts and peers read it, and drawn from the catalog.

#include "utils/shown_text.h"

#include <QtCore/QtGlobal>

namespace tallisk {

ShownText snipBoundaryText(qsizetype removedEntries);

} // namespace tallisk
