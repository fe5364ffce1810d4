/*
 * Joins both parts into ids such as "workbench.editor.text:/p/a.ts".
 */
#include "app/coding/tabs/cc_editor_descriptor.h"

namespace tallisk {

QString editorTabId(const QString& editorId, const QString& resource)
{
    return editorId + QLatin1Char(':') + resource;
}

} // namespace tallisk
