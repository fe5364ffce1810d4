#pragma once

#include "app/coding/tabs/cc_editor_descriptor.h"

#include <QtCore/QList>

namespace tallisk {

// The fixed editors of the workspace; their order breaks ties.
class EditorCatalog {
public:
    static const QList<EditorDescriptor>& all();
    static const EditorDescriptor* byId(const QString& id);
    // The text editor: it takes every file no other editor claims.
    static const EditorDescriptor& fallback();
};

} // namespace tallisk
