#pragma once

#include "utils/json.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// Whether a base name matches an editor glob: "*", brace groups, "*.ext" (any case) or the
// exact name. No other wildcard is understood.
bool matchesEditorGlob(const QString& name, const QString& glob);

// The user's editor associations: a JSON object from glob to editor id, in the user's order.
// Entries whose value is not text are skipped.
struct EditorAssociation {
    // The editor id of the first entry whose glob matches the name.
    static std::optional<QString> resolve(const Json& associations, const QString& name);
    // A copy where the glob maps to the editor; an existing entry keeps its place.
    static Json setDefault(const Json& associations, const QString& glob, const QString& editorId);
};

} // namespace tallisk
