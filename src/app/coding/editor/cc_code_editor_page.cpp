/*
 * Finds the web view library's entry by name and gives the page it returns to a unique_ptr.
 */
#include "app/coding/editor/cc_code_editor_page.h"

#include "webview/webview_plugin.h"

namespace tallisk {

std::unique_ptr<CodeEditorPage> createCodeEditorPage(QWidget* parent, const QString& startScript)
{
    using Entry = CodeEditorPage* (*)(QWidget*, const QString&);
    // The cast is unchecked: Entry must match the library's function.
    auto entry = reinterpret_cast<Entry>(webViewLibraryEntry("tallisk_code_editor_page"));
    return std::unique_ptr<CodeEditorPage>(entry(parent, startScript));
}

} // namespace tallisk
