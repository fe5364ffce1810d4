#pragma once

#include "app/coding/find/cc_find_providers.h"
#include "app/coding/find/cc_find_results_format.h"
#include "utils/async/task_scope.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <memory>

namespace tallisk {

class CodeEditorController;
class EditorActionRegistration;
class StateContainer;
class ThemedMonacoEditor;

// The find results as text in a read-only editor; Enter or a double click opens the result
// under the cursor.
class CcFindResultsTab : public QWidget {
    Q_OBJECT
public:
    explicit CcFindResultsTab(StateContainer& container, QWidget* parent = nullptr);
    ~CcFindResultsTab() override;

    ThemedMonacoEditor* editor() const { return editor_; }
    const std::optional<FormattedResults>& lastFormatted() const { return formatted_; }
    // Revision of the snapshot the page shows; none before the first render.
    std::optional<int> renderedRevision() const { return rendered_ ? std::optional<int>(rendered_->revision) : std::nullopt; }

Q_SIGNALS:
    void rendered(int revision);

private:
    void onReady(CodeEditorController* controller);
    Task<void> setUp();
    void render();
    Task<void> renderLoop();
    Task<void> openAtCursor();

    StateContainer& container_;
    ThemedMonacoEditor* editor_ = nullptr;
    QPointer<CodeEditorController> controller_;
    bool hasDecorations_ = false;
    std::shared_ptr<EditorActionRegistration> openAction_;
    std::optional<FormattedResults> formatted_;
    std::optional<FindResultsSnapshot> rendered_;
    int renderedLanguage_ = -1; // the catalog's revision the shown page was written in
    bool rendering_ = false;
    bool renderAgain_ = false;
    bool disposed_ = false;
    TaskScope scope_;
};

} // namespace tallisk
