#pragma once

#include "utils/async/task_scope.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>

namespace tallisk {

class CodeEditorController;
class CodeEditorPage;
class MonacoGestureBridge;
class StateContainer;

// The code editor as the application shows it everywhere: the user's theme and fonts, a
// translated and trimmed context menu, quiet or inert modes, Undo and Redo of the Edit menu in
// the focused editor, and the gesture and click relays.
class ThemedMonacoEditor : public QWidget {
    Q_OBJECT
public:
    struct Options {
        QString initialText;
        QString language = QStringLiteral("plaintext");
        bool readOnly = false;
        bool showStatusBar = true;
        bool interactive = true;
        bool richHighlighting = true;
        // Told each time the editor is ready: at first and after every reload of its page.
        std::function<void(CodeEditorController*)> onReady;
        // Awaited before the page loads again for another interface language, while its
        // documents are still there to be read.
        std::function<Task<void>()> beforeReload;
    };

    ThemedMonacoEditor(StateContainer& container, Options options, QWidget* parent = nullptr);
    ~ThemedMonacoEditor() override;

    CodeEditorController* controller() const { return controller_; }
    CodeEditorPage* page() const { return page_.get(); }

    // The context menu script with the translated labels in place.
    static QString buildMonacoContextMenuScript();
    // The script that gives the editor's own texts (find widget, menus, palette) in the interface
    // language from the catalog before the editor loads; empty when none of them is translated.
    static QString buildMonacoTextsScript();

private:
    void onReady();
    void applyTheme();
    void applyFonts();
    void customizeContextMenu();
    void registerEditTargets();
    void clearEditTargets();

    StateContainer& container_;
    Options options_;
    std::unique_ptr<CodeEditorPage> page_;
    QPointer<CodeEditorController> controller_;
    MonacoGestureBridge* gestures_ = nullptr;
    QString textsScript_;
    QList<std::function<void()>> targetDisposers_;
    TaskScope scope_;
};

} // namespace tallisk
