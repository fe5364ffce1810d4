/*
 * Drives a code editor that lives in a web page: calls become JavaScript expressions, mostly on
 * the page's qv object, and messages from the page become Qt signals or run action handlers.
 * Values go into the scripts as JSON literals, and evaluate() is the one way through which scripts
 * reach the page. Each page load raises pageSerial_, empties actions_ and runs create() before
 * ready() is emitted. The serial kept with a registration later tells an action of the current
 * page from one of a page already replaced.
 */
#include "app/coding/cc_code_editor_controller.h"

#include "app/coding/cc_code_editor_page.h"

#include <QtWidgets/QWidget>

namespace tallisk {

namespace {

// Built outside the coroutines: g++ 12 miscompiles braced JSON initialisers inside them.
Json rangeJson(const EditorRange& r)
{
    return Json{{"startLine", r.startLine}, {"startColumn", r.startColumn}, {"endLine", r.endLine}, {"endColumn", r.endColumn}};
}

Json actionJson(const EditorActionSpec& spec)
{
    Json keys = Json::array();
    for (const EditorActionKey& k : spec.keys)
        keys.push_back(Json{{"key", k.key}, {"ctrlCmd", k.ctrlCmd}, {"shift", k.shift}, {"alt", k.alt}});
    Json a{{"id", spec.id}, {"label", spec.label}, {"keys", keys}, {"order", spec.contextMenuOrder}};
    // An empty group is left out of the object, so the page sees no key rather than an empty
    // string.
    if (!spec.contextMenuGroup.isEmpty())
        a["group"] = spec.contextMenuGroup;
    return a;
}

} // namespace

// All or nothing: a value that is no object, a missing key or a number that is not an integer
// gives nullopt, so no partly filled range gets out.
std::optional<EditorRange> EditorRange::fromJson(const Json& j)
{
    if (!j.is_object())
        return std::nullopt;
    for (const char* key : {"startLine", "startColumn", "endLine", "endColumn"})
        if (!j.contains(key) || !j[key].is_number_integer())
            return std::nullopt;
    return EditorRange{j["startLine"].get<int>(), j["startColumn"].get<int>(), j["endLine"].get<int>(), j["endColumn"].get<int>()};
}

DuplicateEditorActionError::DuplicateEditorActionError(const QString& id)
    : Error(ErrorKind::generic, QStringLiteral("An editor action with the id ") + id + QStringLiteral(" is already registered"),
            QStringLiteral("invalidArgument"))
{
}

EditorActionRegistration::EditorActionRegistration(CodeEditorController* controller, QString id, int pageSerial)
    : controller_(controller), id_(std::move(id)), pageSerial_(pageSerial)
{
}

Task<void> EditorActionRegistration::dispose()
{
    if (disposed_ || !controller_)
        co_return;
    // Set before the await, so a second dispose() made while the removal still runs returns at
    // once.
    disposed_ = true;
    co_await controller_->removeAction(id_, pageSerial_);
}

CodeEditorController::CodeEditorController(CodeEditorPage* page, Json options, bool statusBar, QObject* parent)
    : QObject(parent), page_(page), options_(std::move(options)), statusBar_(statusBar)
{
    connect(page, &CodeEditorPage::loaded, this, [this] {
        ready_ = false;
        actions_.clear(); // a new page has none of them
        // Read before the serial rises: at serial 0 only ready() goes out, from 1 on
        // pageReloaded() goes out just before it.
        const bool again = pageSerial_ > 0;
        ++pageSerial_;
        const int serial = pageSerial_;
        scope_.spawn([this, again, serial]() -> Task<void> {
            co_await create();
            // Another load during create() has raised pageSerial_; this run then stops, and the
            // newer run sets ready_ and emits the signals. If create() throws, ready_ stays false
            // and neither signal goes out.
            if (serial != pageSerial_)
                co_return;
            ready_ = true;
            if (again)
                Q_EMIT pageReloaded();
            Q_EMIT ready();
        }, "code editor create");
    });
    connect(page, &CodeEditorPage::message, this, &CodeEditorController::onMessage);
}

CodeEditorController::~CodeEditorController() = default;

QString CodeEditorController::literal(const Json& value)
{
    return toJsonText(value);
}

// JSON text doubles as a JavaScript literal: quotes, backslashes and line breaks come out escaped,
// so a text such as a"b stays one string argument instead of ending it early.
QString CodeEditorController::literal(const QString& text)
{
    return toJsonText(Json(text));
}

Task<void> CodeEditorController::create()
{
    co_await evaluate(QStringLiteral("qv.create(%1, %2)").arg(literal(options_), statusBar_ ? QStringLiteral("true") : QStringLiteral("false")));
}

Task<Json> CodeEditorController::evaluate(QString expression)
{
    // Every script this class sends passes here, so a page that is gone shows as this exception
    // and not as a null dereference.
    if (!page_)
        throw Error(ErrorKind::generic, QStringLiteral("The editor page is gone"));
    co_return co_await page_->evaluate(std::move(expression));
}

Task<void> CodeEditorController::run(QString script)
{
    // The function wrapper lets script hold several statements and keeps its var declarations out
    // of the page's globals. Its result is dropped.
    co_await evaluate(QStringLiteral("(function () { %1 })()").arg(script));
}

Task<bool> CodeEditorController::evaluateBool(QString expression)
{
    const Json v = co_await evaluate(std::move(expression));
    // Only a JSON true counts; null, 1 or the string "true" all give false.
    co_return v.is_boolean() && v.get<bool>();
}

Task<void> CodeEditorController::openDocument(QString uri, QString language, QString text)
{
    // The three-argument arg() fills all markers in one pass, so a document text that itself
    // contains %1 or %2 stays as typed. Chained arg() calls would replace markers inside text
    // already inserted.
    co_await evaluate(QStringLiteral("qv.open(%1, %2, %3)").arg(literal(uri), literal(language), literal(text)));
}

Task<void> CodeEditorController::activateDocument(QString uri)
{
    co_await evaluate(QStringLiteral("qv.activate(%1)").arg(literal(uri)));
}

Task<void> CodeEditorController::closeDocument(QString uri)
{
    co_await evaluate(QStringLiteral("qv.close(%1)").arg(literal(uri)));
}

Task<void> CodeEditorController::setDocumentText(QString uri, QString text)
{
    // An empty uri goes over as null, not as an empty string; documentText() does the same.
    co_await evaluate(QStringLiteral("qv.setText(%1, %2)").arg(uri.isEmpty() ? QStringLiteral("null") : literal(uri), literal(text)));
}

Task<QString> CodeEditorController::documentText(QString uri)
{
    const Json v = co_await evaluate(QStringLiteral("qv.getText(%1)").arg(uri.isEmpty() ? QStringLiteral("null") : literal(uri)));
    // Anything but a string reads as an empty text, so a caller cannot tell that answer from an
    // empty document.
    co_return v.is_string() ? v.get<QString>() : QString();
}

Task<void> CodeEditorController::setDocumentLanguage(QString uri, QString language)
{
    co_await evaluate(QStringLiteral("qv.setLanguage(%1, %2)").arg(literal(uri), literal(language)));
}

Task<Json> CodeEditorController::captureViewState()
{
    co_return co_await evaluate(QStringLiteral("qv.saveViewState()"));
}

Task<void> CodeEditorController::restoreViewState(Json state)
{
    co_await evaluate(QStringLiteral("qv.restoreViewState(%1)").arg(literal(state)));
}

Task<void> CodeEditorController::updateOptions(Json options)
{
    co_await evaluate(QStringLiteral("qv.updateOptions(%1)").arg(literal(options)));
}

Task<void> CodeEditorController::layout()
{
    co_await evaluate(QStringLiteral("qv.layout()"));
}

Task<void> CodeEditorController::setPosition(int line, int column)
{
    co_await evaluate(QStringLiteral("qv.setPosition(%1, %2)").arg(line).arg(column));
}

Task<void> CodeEditorController::revealRange(EditorRange r)
{
    co_await evaluate(QStringLiteral("qv.revealRange(%1)").arg(literal(rangeJson(r))));
}

Task<std::optional<EditorRange>> CodeEditorController::selection()
{
    // An answer that is not a full range, such as null, becomes nullopt.
    co_return EditorRange::fromJson(co_await evaluate(QStringLiteral("qv.getSelection()")));
}

Task<std::optional<std::pair<int, int>>> CodeEditorController::position()
{
    const Json v = co_await evaluate(QStringLiteral("qv.getPosition()"));
    if (!v.is_object() || !v["line"].is_number_integer() || !v["column"].is_number_integer())
        co_return std::nullopt;
    co_return std::make_pair(v["line"].get<int>(), v["column"].get<int>());
}

Task<void> CodeEditorController::focus()
{
    // Two steps: the widget takes Qt's keyboard focus first, then the editor inside the page takes
    // the focus there.
    if (page_ && page_->widget())
        page_->widget()->setFocus(Qt::OtherFocusReason);
    co_await evaluate(QStringLiteral("qv.focus()"));
}

Task<std::shared_ptr<EditorActionRegistration>> CodeEditorController::addAction(EditorActionSpec spec, std::function<void()> handler)
{
    if (actions_.contains(spec.id))
        throw DuplicateEditorActionError(spec.id);
    const Json a = actionJson(spec);
    // Taken before the await, since the page can be loaded anew while the script runs.
    const int serial = pageSerial_;
    // Stored before the page learns of the action, so a trigger reported straight after the page
    // adds it already finds its handler.
    actions_.insert(spec.id, std::move(handler));
    Json result;
    try {
        result = co_await evaluate(QStringLiteral("qv.addAction(%1)").arg(literal(a)));
    } catch (...) {
        // After a reload actions_ was cleared and may hold a new handler under the same id, so
        // only an entry of the same page is taken back.
        if (serial == pageSerial_)
            actions_.remove(spec.id);
        throw;
    }
    if (result.is_object() && result.value("duplicate", false))
        throw DuplicateEditorActionError(spec.id);
    co_return std::make_shared<EditorActionRegistration>(this, spec.id, serial);
}

// The serial check keeps a registration from an earlier page from removing an action that the
// current page has under the same id.
Task<void> CodeEditorController::removeAction(QString id, int pageSerial)
{
    if (pageSerial != pageSerial_)
        co_return; // that page and its actions are gone
    actions_.remove(id);
    co_await evaluate(QStringLiteral("qv.removeAction(%1)").arg(literal(id)));
}

Task<void> CodeEditorController::setDecorations(Json decorations)
{
    co_await evaluate(QStringLiteral("qv.setDecorations(%1)").arg(literal(decorations)));
}

Task<void> CodeEditorController::defineTheme(const MonacoThemeDefinition& definition)
{
    if (definition.id.isEmpty())
        throw Error(ErrorKind::generic, QStringLiteral("A theme definition needs an id"), QStringLiteral("invalidArgument"));
    // The comma expression makes the script's value a plain true, whatever defineTheme itself
    // returns; setTheme() does the same.
    co_await evaluate(QStringLiteral("(monaco.editor.defineTheme(%1, %2), true)").arg(literal(definition.id), literal(definition.data())));
}

Task<void> CodeEditorController::setTheme(const QString& themeId)
{
    co_await evaluate(QStringLiteral("(monaco.editor.setTheme(%1), true)").arg(literal(themeId)));
}

// Sorts page messages by name: content, selection and action are handled here and go no further,
// any other name leaves as pageEvent with its data, or with an empty object when the data is no
// object.
void CodeEditorController::onMessage(const Json& envelope)
{
    const QString name = jsonString(envelope, "name");
    const Json data = envelope.contains("data") ? envelope["data"] : Json::object();
    if (name == QLatin1String("content")) {
        if (data.is_object() && data["uri"].is_string())
            Q_EMIT contentChanged(data["uri"].get<QString>(), data.value("isFlush", false), data.value("changes", Json::array()));
        return;
    }
    if (name == QLatin1String("selection")) {
        // Data that is no full range still emits the signal, with nullopt.
        Q_EMIT selectionChanged(EditorRange::fromJson(data));
        return;
    }
    if (name == QLatin1String("action")) {
        if (!data.is_object() || !data["id"].is_string())
            return;
        auto it = actions_.constFind(data["id"].get<QString>());
        // An action the map no longer has, or one with an empty handler, is ignored.
        if (it != actions_.constEnd() && *it) {
            auto handler = *it; // the handler may remove its own action
            handler();
        }
        return;
    }
    Q_EMIT pageEvent(name, data.is_object() ? data : Json::object());
}

} // namespace tallisk
