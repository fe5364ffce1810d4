#pragma once

#include <QtCore/QByteArrayView>

namespace tallisk {

// The deepest nesting of arrays and objects that the application reads from outside (files,
// the sync, peers, servers): the backend's own figure. Copying, comparing and writing a value
// recurse once per level, so parseJson and tryParseJson (utils/json.h) refuse deeper input
// before a value is built; every reader of outside JSON goes through them or checks here.
inline constexpr int kMaxJsonDepth = 512;

// Whether arrays and objects in the text nest deeper than depth (strings are skipped).
bool jsonNestsDeeperThan(QByteArrayView text, int depth);

} // namespace tallisk
