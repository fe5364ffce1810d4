/*
 * Turns calls on the editor into script expressions run in its web page, and the page's messages
 * into signals and handler calls. Values are escaped into script text by literal and sent through
 * evaluate, which throws once the page object is gone. Long texts cross in parts, kept together by
 * a key. A page load raises pageSerial_ and empties actions_, then create sets up the editor and
 * ready follows; work begun on an earlier load is told apart by its serial. In the other
 * direction, onMessage records document versions, runs action handlers and passes on the remaining
 * messages.
 */
#include "app/coding/editor/cc_code_editor_controller.h"

#include "app/coding/editor/cc_code_editor_page.h"
#include "keybindings/shortcut.h"
#include "utils/async/future.h"
#include "utils/i18n/i18n.h"
#include "utils/async/on_worker.h"

#include <QtConcurrent/QtConcurrent>
#include <QtWidgets/QWidget>

#include <stdexcept>

namespace tallisk {

QString editorActionKeyLabel(const EditorActionKey& key)
{
    AppKeyCombination c;
    // A key name with no logical key becomes 0, so the label is then formatted from 0 and the
    // modifiers instead of failing.
    c.key = appLogicalKeyForCode(key.key).value_or(0);
    c.meta = key.ctrlCmd;
    c.shift = key.shift;
    c.alt = key.alt;
    return formatAppActivatorLabel(c);
}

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
    // The group is left out when empty, so the page sees no such member rather than an empty
    // string.
    if (!spec.contextMenuGroup.isEmpty())
        a["group"] = spec.contextMenuGroup;
    return a;
}

// The page's literal of each part of a long text.
QStringList textPartLiterals(const QString& text)
{
    QStringList parts;
    // With parts of 524288 units, a text of 1200000 gives parts at 0, 524288 and 1048576, the last
    // one 151424 units long. A cut may fall inside a surrogate pair; literal escapes each half on
    // its own, so the halves meet again when the parts are joined.
    for (qsizetype at = 0; at < text.size(); at += CodeEditorController::kTextPartUnits)
        parts << CodeEditorController::literal(QStringView(text).mid(at, CodeEditorController::kTextPartUnits));
    return parts;
}

} // namespace

std::optional<EditorRange> EditorRange::fromJson(const Json& j)
{
    if (!j.is_object())
        return std::nullopt;
    // All four members must be present as integers, otherwise there is no range at all; a partly
    // filled one is never returned. The order of start and end is not checked.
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
    // Set before the await, so a second dispose while the page is still answering does nothing. It
    // stays set when the removal fails, so the removal is not tried again.
    disposed_ = true;
    auto awaited1 = controller_->removeAction(id_, pageSerial_);
    co_await std::move(awaited1);
}

CodeEditorController::CodeEditorController(CodeEditorPage* page, Json options, bool statusBar, QObject* parent)
    : QObject(parent), page_(page), options_(std::move(options)), statusBar_(statusBar)
{
    connect(page, &CodeEditorPage::loaded, this, [this] {
        ready_ = false;
        actions_.clear(); // a new page has none of them
        const bool again = pageSerial_ > 0;
        ++pageSerial_;
        // Kept for the coroutine below: if the page loads again while create is waiting,
        // pageSerial_ has moved on and the older run ends without announcing anything. On the
        // first load the serial goes from 0 to 1 and again is false; on the second it goes from 1
        // to 2 and pageReloaded is emitted ahead of ready. When create throws, ready_ stays false
        // and neither signal goes out.
        const int serial = pageSerial_;
        scope_.spawn([this, again, serial]() -> Task<void> {
            co_await create();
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

QString CodeEditorController::literal(const QString& text)
{
    return literal(QStringView(text));
}

QString CodeEditorController::literal(QStringView text)
{
    // Written by hand: a JSON value holds UTF-8, which has no room for a lone surrogate, and a
    // file's text may carry one. Every surrogate goes as an escape, so the page gets the code
    // units exactly.
    static constexpr char16_t kHex[] = u"0123456789abcdef";
    // Room for the two quotes and some escapes: 80 units get 92 places, and an empty text gets
    // just the 2 it needs. put doubles the buffer when it is full, and the unused tail is cut off
    // at the end.
    QString out(text.size() + text.size() / 8 + 2, Qt::Uninitialized);
    qsizetype n = 0;
    const auto put = [&](char16_t u) {
        if (n == out.size())
            out.resize(out.size() * 2);
        out.data()[n++] = QChar(u);
    };
    put(u'"');
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u == '"' || u == '\\') {
            put(u'\\');
            put(u);
        } else if (u < 0x20 || QChar::isSurrogate(u) || u == 0x2028 || u == 0x2029 || u == 0xFEFF) {
            for (char16_t e : {char16_t(u'\\'), char16_t(u'u'), kHex[u >> 12], kHex[u >> 8 & 15], kHex[u >> 4 & 15], kHex[u & 15]})
                put(e);
        } else {
            put(u);
        }
    }
    put(u'"');
    out.truncate(n);
    return out;
}

QString CodeEditorController::fromPageText(const QString& wired)
{
    // Text without a backslash carries no escapes and is returned as it is, which spares the copy.
    if (!wired.contains(QLatin1Char('\\')))
        return wired;
    QString out;
    out.reserve(wired.size());
    for (qsizetype i = 0; i < wired.size(); ++i) {
        // Ordinary units are copied, and so is a backslash at the very end, which has nothing
        // after it to escape.
        if (wired[i] != QLatin1Char('\\') || i + 1 >= wired.size()) {
            out += wired[i];
            continue;
        }
        // The bound makes sure four digits follow the u. The step of 5 plus the loop's own step
        // passes the six units of the escape. Surrogate halves are decoded one at a time, and two
        // adjacent ones form their pair again in the result.
        if (wired[i + 1] == QLatin1Char('u') && i + 6 <= wired.size()) {
            bool ok = false;
            const uint u = QStringView(wired).mid(i + 2, 4).toUInt(&ok, 16);
            if (ok) {
                out += QChar(char16_t(u));
                i += 5;
                continue;
            }
        }
        // Any other escaped unit stands for itself. An escaped backslash is consumed here as a
        // pair, so when u0041 follows it, those are plain characters and not another escape.
        out += wired[i + 1];
        ++i;
    }
    return out;
}

Task<void> CodeEditorController::create()
{
    // The second argument is the status bar's text pattern as a string literal, or the script
    // value false when the bar is not wanted.
    auto awaited2 = evaluate(QStringLiteral("qv.create(%1, %2)").arg(literal(options_), statusBar_ ? literal(I(QStringLiteral("Ln {line}, Col {column}"))) : QStringLiteral("false")));
    co_await std::move(awaited2);
}

Task<Json> CodeEditorController::evaluate(QString expression)
{
    // page_ becomes null when the page object is destroyed, so a late call ends in an error the
    // caller can catch.
    if (!page_)
        throw Error(ErrorKind::generic, QStringLiteral("The editor page is gone"));
    auto awaited3 = page_->evaluate(std::move(expression));
    co_return co_await std::move(awaited3);
}

Task<void> CodeEditorController::run(QString script)
{
    // The function wrapper lets the script hold statements and keeps its declarations out of the
    // page's global scope. The script shares a line with the closing brace, so it must not end in
    // a line comment.
    auto awaited4 = evaluate(QStringLiteral("(function () { %1 })()").arg(script));
    co_await std::move(awaited4);
}

Task<bool> CodeEditorController::evaluateBool(QString expression)
{
    auto awaited5 = evaluate(std::move(expression));
    const Json v = co_await std::move(awaited5);
    // An answer that is not a boolean counts as false, while an error in the page still throws.
    co_return v.is_boolean() && v.get<bool>();
}

Task<QString> CodeEditorController::textExpression(QString text)
{
    // A text of up to 524288 units is escaped right here and needs no staging, so the caller sends
    // it in a single call.
    if (text.size() <= kTextPartUnits)
        co_return literal(text);
    // Escaping a long text is work for the pool; the coroutine only waits for it, which leaves the
    // event loop free. The lambda holds its own copy of the text.
    QFuture<QStringList> escaping = QtConcurrent::run(blockingWorkPool(), [text] { return textPartLiterals(text); });
    const QStringList parts = co_await awaitFuture(std::move(escaping));
    // A fresh number for each long text keeps the parts of two sends apart when their calls
    // interleave.
    const QString key = QString::number(++textSerial_);
    const QString count = QString::number(parts.size());
    try {
        // The last part is not staged but travels in the returned expression. Three parts mean two
        // stage calls, then staged with the key, the count 3 and the third part, evaluated inside
        // the caller's own call.
        for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
            auto staging = evaluate(QStringLiteral("qv.stage(%1, %2)").arg(key, parts[i]));
            co_await std::move(staging);
        }
    } catch (...) {
        // The parts sent so far would stay in the page.
        if (page_)
            spawnDetached([](QPointer<CodeEditorPage> page, QString key) -> Task<void> {
                // A catch handler may not contain co_await, so the cleanup is a coroutine of its
                // own. Page and key are parameters rather than captures because parameters live in
                // the coroutine's frame, and the page is checked again since it may go before this
                // runs.
                if (page)
                    co_await page->evaluate(QStringLiteral("qv.unstage(%1)").arg(key));
            }(page_, key), "drop staged text");
        throw;
    }
    // The parts are checked on arrival: a page that reloaded meanwhile has lost them.
    co_return QStringLiteral("qv.staged(%1, %2, %3)").arg(key, count, parts.last());
}

Task<void> CodeEditorController::openDocument(QString uri, QString language, QString text, std::optional<Json> history)
{
    auto sending = textExpression(std::move(text));
    const QString expression = co_await std::move(sending);
    const QString steps = history ? literal(*history) : QStringLiteral("null");
    // The four values go in through one arg call, which does not search inserted text for markers,
    // so a %2 in the document stays as written.
    auto awaited6 = evaluate(QStringLiteral("qv.open(%1, %2, %3, %4)").arg(literal(uri), literal(language), expression, steps));
    co_await std::move(awaited6);
}

Task<std::optional<Json>> CodeEditorController::takeHistory(QString uri)
{
    auto taking = evaluate(QStringLiteral("qv.takeHistory(%1)").arg(literal(uri)));
    Json history = co_await std::move(taking);
    if (!history.is_object())
        co_return std::nullopt;
    co_return history;
}

Task<void> CodeEditorController::activateDocument(QString uri)
{
    auto awaited7 = evaluate(QStringLiteral("qv.activate(%1)").arg(literal(uri)));
    co_await std::move(awaited7);
}

Task<void> CodeEditorController::closeDocument(QString uri)
{
    // Forgotten before the page is told, so pageVersion gives -1 until the page reports a version
    // for this uri again.
    pageVersions_.remove(uri);
    auto awaited8 = evaluate(QStringLiteral("qv.close(%1)").arg(literal(uri)));
    co_await std::move(awaited8);
}

Task<void> CodeEditorController::setDocumentText(QString uri, QString text)
{
    auto sending = textExpression(std::move(text));
    const QString expression = co_await std::move(sending);
    auto awaited9 = evaluate(QStringLiteral("qv.setText(%1, %2)").arg(uri.isEmpty() ? QStringLiteral("null") : literal(uri), expression));
    co_await std::move(awaited9);
}

Task<bool> CodeEditorController::replaceDocumentTextIfUnchanged(QString uri, QString text)
{
    // Read before the text is sent, because sending can take several calls and an edit may arrive
    // between them. If this is 7 and a keystroke makes it 8 meanwhile, the page is still asked to
    // replace version 7 and refuses.
    const qint64 version = pageVersion(uri);
    auto sending = textExpression(std::move(text));
    const QString expression = co_await std::move(sending);
    auto replacing = evaluate(QStringLiteral("qv.setText(%1, %2, %3)").arg(literal(uri), expression).arg(version));
    const Json replaced = co_await std::move(replacing);
    co_return replaced.is_boolean() && replaced.get<bool>();
}

Task<QString> CodeEditorController::documentText(QString uri)
{
    auto awaited10 = evaluate(QStringLiteral("qv.readText(%1, %2)").arg(uri.isEmpty() ? QStringLiteral("null") : literal(uri)).arg(kTextPartUnits));
    const Json head = co_await std::move(awaited10);
    if (!head.is_object())
        co_return QString();
    // A text short enough comes in this first answer; otherwise the answer holds a key and the
    // total length for the reads below. An answer that is no object has already given an empty
    // text.
    if (head.contains("text"))
        co_return head["text"].is_string() ? fromPageText(head["text"].get<QString>()) : QString();
    // A long text comes in parts, each its own call.
    if (!head["key"].is_string() || !head["length"].is_number_integer())
        throw Error(ErrorKind::generic, QStringLiteral("The editor page gave no text"));
    const QString key = head["key"].get<QString>();
    const qsizetype length = head["length"].get<qsizetype>();
    QString text;
    text.reserve(length);
    try {
        // For a length of 1200000 this reads at 0, 524288 and 1048576. Offsets count the
        // document's code units, not the escaped form, so they do not depend on how much a part
        // grows on the way.
        for (qsizetype at = 0; at < length; at += kTextPartUnits) {
            auto reading = evaluate(QStringLiteral("qv.readPart(%1, %2, %3)").arg(literal(key)).arg(at).arg(kTextPartUnits));
            const Json part = co_await std::move(reading);
            if (!part.is_string())
                throw Error(ErrorKind::generic, QStringLiteral("The editor page gave no text"));
            text += fromPageText(part.get<QString>());
        }
    } catch (...) {
        if (page_)
            spawnDetached([](QPointer<CodeEditorPage> page, QString key) -> Task<void> {
                if (page)
                    co_await page->evaluate(QStringLiteral("qv.dropRead(%1)").arg(key));
            }(page_, literal(key)), "drop text being read");
        throw;
    }
    // Compared after unescaping, since length counts code units. A short or overlong result is an
    // error, so the caller cannot take it for the whole document and save it.
    if (text.size() != length)
        throw Error(ErrorKind::generic, QStringLiteral("The editor page gave a part of the text only"));
    co_return text;
}

Task<void> CodeEditorController::setDocumentLanguage(QString uri, QString language)
{
    auto awaited11 = evaluate(QStringLiteral("qv.setLanguage(%1, %2)").arg(literal(uri), literal(language)));
    co_await std::move(awaited11);
}

Task<Json> CodeEditorController::captureViewState()
{
    // The state is passed on as the page gives it, to be handed back unchanged to
    // restoreViewState.
    auto awaited12 = evaluate(QStringLiteral("qv.saveViewState()"));
    co_return co_await std::move(awaited12);
}

Task<void> CodeEditorController::restoreViewState(Json state)
{
    auto awaited13 = evaluate(QStringLiteral("qv.restoreViewState(%1)").arg(literal(state)));
    co_await std::move(awaited13);
}

Task<void> CodeEditorController::updateOptions(Json options)
{
    auto awaited14 = evaluate(QStringLiteral("qv.updateOptions(%1)").arg(literal(options)));
    co_await std::move(awaited14);
}

Task<void> CodeEditorController::layout()
{
    auto awaited15 = evaluate(QStringLiteral("qv.layout()"));
    co_await std::move(awaited15);
}

Task<void> CodeEditorController::setPosition(int line, int column)
{
    auto awaited16 = evaluate(QStringLiteral("qv.setPosition(%1, %2)").arg(line).arg(column));
    co_await std::move(awaited16);
}

Task<void> CodeEditorController::revealRange(EditorRange r)
{
    auto awaited17 = evaluate(QStringLiteral("qv.revealRange(%1)").arg(literal(rangeJson(r))));
    co_await std::move(awaited17);
}

Task<std::optional<EditorRange>> CodeEditorController::selection()
{
    auto reading = evaluate(QStringLiteral("qv.getSelection()"));
    const Json v = co_await std::move(reading);
    co_return EditorRange::fromJson(v);
}

Task<std::optional<std::pair<int, int>>> CodeEditorController::position()
{
    auto awaited18 = evaluate(QStringLiteral("qv.getPosition()"));
    const Json v = co_await std::move(awaited18);
    if (!v.is_object() || !v["line"].is_number_integer() || !v["column"].is_number_integer())
        co_return std::nullopt;
    co_return std::make_pair(v["line"].get<int>(), v["column"].get<int>());
}

Task<void> CodeEditorController::focus()
{
    // The widget takes the keyboard focus first, then the page moves it to the editor; the page's
    // call alone would not bring key presses to the widget.
    if (page_ && page_->widget())
        page_->widget()->setFocus(Qt::OtherFocusReason);
    auto awaited19 = evaluate(QStringLiteral("qv.focus()"));
    co_await std::move(awaited19);
}

Task<std::shared_ptr<EditorActionRegistration>> CodeEditorController::addAction(EditorActionSpec spec, std::function<void()> handler)
{
    if (actions_.contains(spec.id))
        throw DuplicateEditorActionError(spec.id);
    const Json a = actionJson(spec);
    const int serial = pageSerial_;
    // Stored before the page is asked, so an action message that comes right after the
    // registration finds its handler, and a second addAction with this id is refused during the
    // wait.
    actions_.insert(spec.id, std::move(handler));
    // The page's answer may come after the controller went with its editor.
    QPointer<CodeEditorController> self(this);
    Json result;
    try {
        auto awaited20 = evaluate(QStringLiteral("qv.addAction(%1)").arg(literal(a)));
        result = co_await std::move(awaited20);
    } catch (...) {
        // After a reload the map was emptied and the id may belong to a newer registration, so the
        // entry is removed only while the page is the same.
        if (self && serial == pageSerial_)
            actions_.remove(spec.id);
        throw;
    }
    if (!self)
        throw std::runtime_error("the editor closed before its action was added");
    if (result.is_object() && result.value("duplicate", false))
        throw DuplicateEditorActionError(spec.id);
    // Carries the serial from the start of the call. If the page reloaded during the wait,
    // disposing this registration does nothing to the new page's actions.
    co_return std::make_shared<EditorActionRegistration>(this, spec.id, serial);
}

Task<void> CodeEditorController::removeAction(QString id, int pageSerial)
{
    if (pageSerial != pageSerial_)
        co_return; // that page and its actions are gone
    // The handler goes first, so an action message that arrives before the page has answered finds
    // none and is ignored.
    actions_.remove(id);
    auto awaited21 = evaluate(QStringLiteral("qv.removeAction(%1)").arg(literal(id)));
    co_await std::move(awaited21);
}

Task<void> CodeEditorController::setDecorations(Json decorations)
{
    auto awaited22 = evaluate(QStringLiteral("qv.setDecorations(%1)").arg(literal(decorations)));
    co_await std::move(awaited22);
}

Task<void> CodeEditorController::defineTheme(const MonacoThemeDefinition& definition)
{
    if (definition.id.isEmpty())
        throw Error(ErrorKind::generic, QStringLiteral("A theme definition needs an id"), QStringLiteral("invalidArgument"));
    // defineTheme returns nothing, so the comma expression gives true as the value to send back.
    auto awaited23 = evaluate(QStringLiteral("(monaco.editor.defineTheme(%1, %2), true)").arg(literal(definition.id), literal(definition.data())));
    co_await std::move(awaited23);
}

Task<void> CodeEditorController::setTheme(const QString& themeId)
{
    auto awaited24 = evaluate(QStringLiteral("(monaco.editor.setTheme(%1), true)").arg(literal(themeId)));
    co_await std::move(awaited24);
}

void CodeEditorController::onMessage(const Json& envelope)
{
    const QString name = jsonString(envelope, "name");
    const Json data = envelope.contains("data") ? envelope["data"] : Json::object();
    if (name == QLatin1String("content") || name == QLatin1String("version")) {
        if (!data.is_object() || !data["uri"].is_string())
            return;
        const QString uri = data["uri"].get<QString>();
        // Recorded before contentChanged is emitted, so a slot that asks pageVersion gets the
        // version of this very change. A message without an integer version keeps the earlier one.
        if (data.contains("version") && data["version"].is_number_integer())
            pageVersions_.insert(uri, data["version"].get<qint64>());
        if (name == QLatin1String("content"))
            Q_EMIT contentChanged(uri, data.value("isFlush", false), data.value("changes", Json::array()));
        return;
    }
    if (name == QLatin1String("selection")) {
        // Data that is not a full range is passed on as no selection.
        Q_EMIT selectionChanged(EditorRange::fromJson(data));
        return;
    }
    if (name == QLatin1String("action")) {
        if (!data.is_object() || !data["id"].is_string())
            return;
        auto it = actions_.constFind(data["id"].get<QString>());
        if (it != actions_.constEnd() && *it) {
            auto handler = *it; // the handler may remove its own action
            handler();
        }
        return;
    }
    // Names not handled above go out unchanged, with an empty object in place of data that is not
    // an object.
    Q_EMIT pageEvent(name, data.is_object() ? data : Json::object());
}

} // namespace tallisk
