#pragma once

#include "app/coding/editor/cc_code_editor_controller.h"
#include "utils/async/task_scope.h"

#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <map>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QStackedLayout;

namespace tallisk {

class CcCodeNavigation;
struct CcTextFileDocument;
class CcTextFileDocuments;
class CcTextFileEditorModel;
struct SaveResult;
class StateContainer;
class ThemedMonacoEditor;
struct OpenTabsState;
struct TabItem;

// The key that saves the file in the editor, as the menus show it.
QString ccSaveFileKeyLabel();

// Every text tab of the editor group in one shared code editor: one document per open file,
// swapped in as the active tab changes, with its view state kept. The files' models and typed
// text belong to the account's documents, which outlive this view; it loads and saves through
// them and shows what stands in the editor's place (read errors, large or binary files) and the
// conflict and outside-change banners.
class CcFileEditorHost : public QWidget {
    Q_OBJECT
public:
    explicit CcFileEditorHost(StateContainer& container, QWidget* parent = nullptr);
    ~CcFileEditorHost() override;

    CodeEditorController* controller() const { return controller_; }
    ThemedMonacoEditor* editor() const { return editor_; }
    // The model of the tab's session; none before the tab was first active.
    CcTextFileEditorModel* modelOf(const QString& sessionKey) const;
    // The path of the file the editor shows; empty when none.
    QString currentPath() const;
    // The banner's text when one shows, else empty; the blocked view's message likewise.
    QString bannerText() const;
    QString blockedText() const;
    // Saves the shown file as the Save File action does.
    Task<void> saveCurrent();
    // Shows the shown file's bytes read in another encoding, as "Reopen with Encoding" does
    // once a row is chosen; nothing is written. A refusal is told in a message.
    Task<void> reopenCurrentWithEncoding(QString encodingName);
    // Starts the language servers of the loaded plugins for a project root, once, before a code
    // question is asked there; nothing while they are off in the settings.
    Task<void> ensureLsp(QString rootPath);
    // Moves the caret of the shown document there and shows it, as a navigation.
    void revealInCurrent(int line, int column);
    CcCodeNavigation* navigation() const { return navigation_; }

Q_SIGNALS:
    // The editor shows the document of this session.
    void activated(const QString& sessionKey);

private:
    // This view of one document.
    struct Session {
        QString key;
        std::shared_ptr<CcTextFileDocument> doc;
        CcTextFileEditorModel* model = nullptr; // doc's
        QString shownPath;
        std::optional<QString> documentUri;
        std::optional<Json> viewState;
        // Undo steps read from a page about to load again, for the document it opens next.
        std::optional<Json> history;
        bool disposed = false;
        // Keys heard from the page: one heard while an outside change is brought in is kept.
        quint64 edits = 0;
    };

    void onEditorReady(CodeEditorController* controller);
    void syncTabs();
    Session* ensureSession(const TabItem& tab);
    void teardown(const std::shared_ptr<Session>& session);
    std::shared_ptr<Session> activeSession() const;
    void requestActivate();
    Task<void> activationLoop();
    Task<void> activateCurrent();
    Task<void> flushPendingClose();
    void resetDocuments();
    Task<void> keepHistoriesForReload();
    void onContentChanged(const QString& uri, bool isFlush, const Json& changes);
    void onSelectionChanged(const std::optional<EditorRange>& range);
    void prepareEditCopy(const std::shared_ptr<Session>& s);
    Task<void> syncLanguageServer(QString path, QString text, bool saved);
    void syncDocAfterReload(const std::shared_ptr<Session>& session);
    void tryReveal();
    Task<void> registerActions();
    Task<void> addHostAction(std::shared_ptr<EditorActionRegistration>& slot, EditorActionSpec spec, std::function<void()> run);
    void relabelActions();
    Task<void> addSelectionToChat();
    Task<void> chooseEncoding();
    Task<QString> liveText(std::shared_ptr<CcTextFileDocument> doc);
    // The conflict's comparison: the file on disk beside the unsaved text, read-only, with its
    // Save Anyway and Reload; closed, both stay as they are.
    Task<void> compareWithDisk(std::shared_ptr<Session> s);
    // What is on disk becomes what a save may write over (read on a worker); then a save, or
    // the focus back in the editor.
    Task<void> takeDiskAsBasis(std::shared_ptr<Session> s, bool thenSave);
    void showSaveOutcome(const SaveResult& result);
    void refreshChrome();
    void refocus();

    StateContainer& container_;
    CcTextFileDocuments& documents_;
    ThemedMonacoEditor* editor_ = nullptr;
    CcCodeNavigation* navigation_ = nullptr;
    QPointer<CodeEditorController> controller_;
    QStackedLayout* stack_ = nullptr;
    QWidget* editorArea_ = nullptr;
    QWidget* banner_ = nullptr;
    QLabel* bannerLabel_ = nullptr;
    QPushButton* bannerPrimary_ = nullptr;
    QPushButton* bannerSecondary_ = nullptr;
    QPushButton* bannerCompare_ = nullptr;
    QWidget* blocked_ = nullptr;
    QLabel* blockedLabel_ = nullptr;
    QLabel* blockedPath_ = nullptr;
    QPushButton* openAnyway_ = nullptr;
    std::vector<std::pair<QString, std::shared_ptr<Session>>> sessions_; // insertion order
    QHash<QString, std::shared_ptr<Session>> byUri_;
    int documentCounter_ = 0;
    std::shared_ptr<Session> current_;
    bool appliedReadOnly_ = false;
    QStringList pendingClose_;
    int generation_ = 0;
    bool activating_ = false;
    bool activateAgain_ = false;
    std::shared_ptr<EditorActionRegistration> saveAction_, addToChatAction_, reopenAction_;
    QTimer* textSyncTimer_ = nullptr;
    qint64 lastEditAtMs_ = 0; // 0: none yet
    qint64 lastNavigationAtMs_ = 0;
    bool lspInitInProgress_ = false;
    bool relabeling_ = false;
    bool relabelAgain_ = false;
    TaskScope scope_;
};

} // namespace tallisk
