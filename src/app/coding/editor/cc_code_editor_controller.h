#pragma once

#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/editor_theme.h"
#include "utils/error.h"
#include "utils/json.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class CodeEditorPage;

// A range of the editor, 1-based, end column exclusive.
struct EditorRange {
    int startLine = 1;
    int startColumn = 1;
    int endLine = 1;
    int endColumn = 1;
    bool isEmpty() const { return startLine == endLine && startColumn == endColumn; }
    bool operator==(const EditorRange&) const = default;
    static std::optional<EditorRange> fromJson(const Json& j);
};

// One key binding of an editor action: a key code name of the editor ("KeyS", "Enter") and modifiers.
struct EditorActionKey {
    QString key;
    bool ctrlCmd = false;
    bool shift = false;
    bool alt = false;
};

// The key as the menus show it here: "ctrl or cmd" is Ctrl.
QString editorActionKeyLabel(const EditorActionKey& key);

struct EditorActionSpec {
    QString id;
    QString label;
    QList<EditorActionKey> keys;
    QString contextMenuGroup; // empty: not in the context menu
    int contextMenuOrder = 1;
};

// An action with that id is already registered in the page.
class DuplicateEditorActionError : public Error {
public:
    explicit DuplicateEditorActionError(const QString& id);
};

class CodeEditorController;

// Removes the action when disposed; an action of a page that has since reloaded is left alone.
class EditorActionRegistration {
public:
    EditorActionRegistration(CodeEditorController* controller, QString id, int pageSerial);
    Task<void> dispose();
    const QString& id() const { return id_; }

private:
    QPointer<CodeEditorController> controller_;
    QString id_;
    int pageSerial_;
    bool disposed_ = false;
};

// What the application does with the code editor in its page: documents, view states, cursor,
// actions, decorations, theme. Every call goes to the page and fails when the page does.
class CodeEditorController : public QObject, public MonacoThemeTarget {
    Q_OBJECT
public:
    // options: the editor's creation options; the page's status bar shows when statusBar is set.
    CodeEditorController(CodeEditorPage* page, Json options, bool statusBar, QObject* parent = nullptr);
    ~CodeEditorController() override;

    // Texts longer than this travel to and from the page in parts of this many code units, one
    // call each: a 30 MiB text in one script held up the loop while it was escaped, sent and
    // parsed back.
    static constexpr qsizetype kTextPartUnits = qsizetype(1) << 19;

    bool isReady() const { return ready_; }
    // Raised by every load of the page.
    int pageSerial() const { return pageSerial_; }
    CodeEditorPage* page() const { return page_; }

    Task<Json> evaluate(QString expression);
    Task<void> run(QString script);
    Task<bool> evaluateBool(QString expression);

    // history: what takeHistory read from the document before its page loaded again; it is
    // replayed when it leads to text, else the document opens with no undo steps.
    Task<void> openDocument(QString uri, QString language, QString text, std::optional<Json> history = std::nullopt);
    // The document's undo and redo steps; none when they could not be read.
    Task<std::optional<Json>> takeHistory(QString uri);
    Task<void> activateDocument(QString uri);
    Task<void> closeDocument(QString uri);
    Task<void> setDocumentText(QString uri, QString text); // empty uri: the shown document
    // The same, only while the page's document is still at the version last heard of it: false,
    // and nothing replaced, when a key reached it since.
    Task<bool> replaceDocumentTextIfUnchanged(QString uri, QString text);
    // The version of a document last heard from the page, -1 before any.
    qint64 pageVersion(const QString& uri) const { return pageVersions_.value(uri, -1); }
    Task<QString> documentText(QString uri);
    Task<void> setDocumentLanguage(QString uri, QString language);
    Task<Json> captureViewState();
    Task<void> restoreViewState(Json state);
    Task<void> updateOptions(Json options);
    Task<void> layout();
    Task<void> setPosition(int line, int column);
    Task<void> revealRange(EditorRange range);
    Task<std::optional<EditorRange>> selection();
    Task<std::optional<std::pair<int, int>>> position();
    Task<void> focus();
    // Throws DuplicateEditorActionError for an id already registered.
    Task<std::shared_ptr<EditorActionRegistration>> addAction(EditorActionSpec spec, std::function<void()> handler);
    // Whole-line ({line, className, whole: true}) and inline ({line, startColumn, endColumn, className}) decorations.
    Task<void> setDecorations(Json decorations);

    Task<void> defineTheme(const MonacoThemeDefinition& definition) override;
    Task<void> setTheme(const QString& themeId) override;

    // The page's script text of a JSON value.
    static QString literal(const Json& value);
    static QString literal(const QString& text);
    static QString literal(QStringView text);
    // The page sends text with every surrogate and backslash escaped ("\uD800", "\\"), since
    // the way back holds UTF-8 only; this gives the code units back.
    static QString fromPageText(const QString& wired);

Q_SIGNALS:
    void ready();
    // The page was loaded again and lost its documents and actions; ready follows.
    void pageReloaded();
    // changes: the page's [{offset, length, text}] edits, in the document before the change; each
    // text as the page sends it (fromPageText gives the code units).
    void contentChanged(const QString& uri, bool isFlush, const tallisk::Json& changes);
    void selectionChanged(const std::optional<tallisk::EditorRange>& range);
    // The messages the controller does not decode itself.
    void pageEvent(const QString& name, const tallisk::Json& data);

private:
    friend class EditorActionRegistration;
    Task<void> create();
    void onMessage(const Json& envelope);
    Task<void> removeAction(QString id, int pageSerial);
    // The page's expression that gives the text; a long text is sent ahead in parts.
    Task<QString> textExpression(QString text);

    QPointer<CodeEditorPage> page_;
    Json options_;
    bool statusBar_;
    bool ready_ = false;
    int pageSerial_ = 0;
    int textSerial_ = 0;
    QHash<QString, std::function<void()>> actions_;
    QHash<QString, qint64> pageVersions_;
    TaskScope scope_;
};

} // namespace tallisk
