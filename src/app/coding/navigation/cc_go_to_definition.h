#pragma once

#include "app/coding/navigation/cc_lsp_symbols.h"
#include "app/coding/cc_view_click_hub.h"
#include "app/coding/explorer/cc_workspace_files.h"
#include "keybindings/app_command.h"
#include "utils/async/task_scope.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <memory>
#include <optional>

class QWidget;

namespace tallisk {

class CcFileEditorHost;
class EditorActionRegistration;
class StateContainer;
struct QuickPickItem;

// Where a code question is asked: the position (1-based), the file, the project root and the
// editor's current text, unsaved edits included.
struct CodeNavigationTarget {
    int column = 1;
    int line = 1;
    QString path;
    QString root;
    QString text;
};

// Quick open, go to line and symbol, definition, implementation and references of the text
// editor, run on its host's state. The host registers the command targets and the editor's
// actions once its editor is ready and drops them when it goes.
class CcCodeNavigation : public QObject {
    Q_OBJECT
public:
    CcCodeNavigation(CcFileEditorHost* host, StateContainer& container);
    ~CcCodeNavigation() override;

    // The six "app.*.activeEditor" targets and the Ctrl/Cmd-click handler; once.
    void registerTargets();
    // F12, Ctrl+F12 and Shift+F12 in the editor, with their labels in the current language.
    Task<void> registerActions();
    // Drops the editor actions (a reloaded page or a language switch adds them again).
    Task<void> disposeActions();
    void forgetActions();

    Task<void> goToDefinitionAt(std::optional<int> line = std::nullopt, std::optional<int> column = std::nullopt);
    Task<void> goToImplementation();
    Task<void> goToReferences();
    Task<void> goToSymbol();
    Task<void> goToLine();
    Task<void> quickOpen();

private:
    struct QuickOpenCache;

    Task<std::optional<CodeNavigationTarget>> currentTarget(std::optional<int> line = std::nullopt,
                                                            std::optional<int> column = std::nullopt);
    Task<std::optional<CodeNavigationTarget>> targetWithServer(std::optional<int> line = std::nullopt,
                                                               std::optional<int> column = std::nullopt);
    Task<void> navigateToLocations(QString notFound, QString method, CodeNavigationTarget target, QString title);
    Task<void> jumpTo(DefinitionLocation location, CodeNavigationTarget target);
    Task<QList<QuickPickItem>> quickOpenQuery(std::shared_ptr<QuickOpenCache> cache, QString text);
    Task<WorkspaceFiles> loadWorkspaceFiles(QString root);
    QString activeRoot() const;

    QPointer<CcFileEditorHost> host_;
    StateContainer& container_;
    QList<AppCommandTargets::Disposer> targetDisposers_;
    MonacoGestureHub::Handler gesture_;
    QList<std::shared_ptr<EditorActionRegistration>> actions_;
    TaskScope scope_;
};

// Go to File without a text editor: the active project's files in the quick pick; the chosen
// one's path. Says so when there is no project or no file.
Task<std::optional<QString>> pickWorkspaceFile(QWidget* context, StateContainer& container);

// The lines of a text file read as UTF-8; none when it cannot be read.
QStringList readFileLines(const QString& path);
// "kind · container", either part left out when absent.
QString symbolDescription(const DocumentSymbolEntry& symbol);

} // namespace tallisk
