/*
 * Carries out the editor's jumps to definitions, implementations, references, symbols and lines,
 * and answers the quick open dialog. Most commands take a snapshot of the current file, caret and
 * text, make sure the language server runs, send a request, and then jump, show a list or publish
 * to the find results. Quick open answers a query per text change and shares its slow lookups
 * through a cache that lasts for one opening. Everything runs in coroutines, so the editor may
 * close or switch files at a wait, which is why host_ and the path are tested again afterwards.
 */
#include "app/coding/navigation/cc_go_to_definition.h"

#include "app/coding/editor/cc_code_editor_controller.h"
#include "app/coding/editor/cc_code_editor_page.h"
#include "app/coding/cc_coding_providers.h"
#include "app/coding/navigation/cc_editor_navigation_provider.h"
#include "app/coding/editor/cc_file_editor_host.h"
#include "app/coding/find/cc_find_providers.h"
#include "app/coding/navigation/cc_fuzzy_match.h"
#include "app/coding/navigation/cc_location_picker.h"
#include "app/coding/tabs/cc_open_in_editor_event.h"
#include "app/coding/navigation/cc_quick_open_query.h"
#include "app/coding/navigation/cc_quick_pick.h"
#include "app/components/app_toast.h"
#include "app/state/project_providers.h"
#include "utils/error.h"
#include "utils/async/shared_task.h"
#include "utils/i18n/i18n.h"
#include "utils/files/path_style.h"
#include "utils/state/state_container.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QStringDecoder>

#include <algorithm>

namespace tallisk {

namespace {

// Upper bound on the items quick open lists for one query. Scored results are sorted before they
// are cut, so the best matches are the ones kept.
constexpr int kNavMaxItems = 512;

QString navFileNameOf(const QString& path)
{
    return pathBasename(path, hostPathStyle());
}

// Built outside the coroutines: g++ 12 miscompiles braced initialisers inside them.
EditorActionSpec navNavigationSpec(const char* id, const char* label, const char* key, bool ctrlCmd, bool shift)
{
    EditorActionSpec spec;
    spec.id = QString::fromLatin1(id);
    spec.label = I(QString::fromLatin1(label));
    spec.keys.append(EditorActionKey{QString::fromLatin1(key), ctrlCmd, shift, false});
    spec.contextMenuGroup = QStringLiteral("navigation");
    return spec;
}

// Falls back to the full path when there is no root or no relative path can be formed, so the
// description still names the file.
QString navRelativeTo(const QString& root, const QString& path)
{
    if (root.isEmpty())
        return path;
    return relativePath(root, path, hostPathStyle()).value_or(path);
}

// Splits at the last slash: "src/app/main.ts" becomes label "main.ts" with description "src/app",
// and a file directly under the root gets an empty description. The value holds the absolute path,
// so the pick needs no file listing later.
QuickPickItem navFileItem(const WorkspaceFiles& files, const QString& relative, std::optional<int> line)
{
    const qsizetype slash = relative.lastIndexOf(u'/');
    QuickPickItem item;
    item.label = slash < 0 ? relative : relative.mid(slash + 1);
    item.description = slash < 0 ? QString() : relative.left(slash);
    item.value = QuickOpenFilePick{files.absolutePathOf(relative), line};
    return item;
}

QuickPickItem navSymbolItem(const DocumentSymbolEntry& symbol, QString description)
{
    QuickPickItem item;
    item.label = symbol.name;
    item.description = std::move(description);
    // The whole symbol travels in the item, so the jump works without looking back into the list
    // of whichever query produced it.
    item.value = QuickOpenSymbolPick{symbol};
    return item;
}

// The order matters: the handlers in registerActions choose their method by index, 0 for
// definition, 1 for implementation and anything else for references.
QList<EditorActionSpec> navNavigationSpecs()
{
    return {navNavigationSpec("qv.goToDefinition", "Go to Definition", "F12", false, false),
            navNavigationSpec("qv.goToImplementation", "Go to Implementations", "F12", true, false),
            navNavigationSpec("qv.goToReferences", "Find All References", "F12", false, true)};
}

LocationPickItem navPickItem(const DefinitionLocation& l, const QStringList& lines, const QString& root);

QuickPickItem navLineItem(int line, int column)
{
    QuickPickItem item;
    item.label = I(QStringLiteral("Go to line {line}"), {{QStringLiteral("line"), line}});
    // Column 1 is what a query without a column gets, so ":12" shows the line alone while ":12,4"
    // also shows column 4.
    if (column >= 2)
        item.description = I(QStringLiteral("Column {column}"), {{QStringLiteral("column"), column}});
    item.value = QuickOpenLinePick{line, column};
    return item;
}

// Builds the item for a path typed in full, which need not belong to the workspace listing.
QuickPickItem navPathItem(const QString& path)
{
    const QFileInfo info(path);
    QuickPickItem item;
    item.label = info.fileName();
    item.description = info.absolutePath();
    item.value = QuickOpenFilePick{path, std::nullopt};
    return item;
}

// A reference as a match line: its line of the file, marked one character at its column.
ResultLine navReferenceLine(const DefinitionLocation& r, const QStringList& lines)
{
    ResultLine line;
    line.lineNumber = r.line;
    // Line numbers start at 1 and list indices at 0. A line outside the file, or a file that could
    // not be read, gives empty text instead of an index out of range.
    line.text = r.line >= 1 && r.line <= lines.size() ? lines[r.line - 1] : QString();
    line.isMatch = true;
    // Columns start at 1 and ranges at 0: column 5 marks 4 to 5. Column 1 or anything lower marks
    // 0 to 1.
    line.ranges.append(r.column - 1 > 0 ? ResultRange{r.column - 1, r.column} : ResultRange{0, 1});
    return line;
}

// Takes the list by value, so cutting it leaves the caller's list, which may be shared through the
// cache, at full length.
template <typename T>
QList<T> navFirstOf(QList<T> list)
{
    if (list.size() > kNavMaxItems)
        list.resize(kNavMaxItems);
    return list;
}

} // namespace

namespace {

LocationPickItem navPickItem(const DefinitionLocation& l, const QStringList& lines, const QString& root)
{
    // The preview stays empty when the line is not in the file, so the location can still be
    // picked.
    return LocationPickItem{l, l.line >= 1 && l.line <= lines.size() ? lines[l.line - 1] : QString(), navRelativeTo(root, l.path)};
}

} // namespace

// Returns an empty list when the file cannot be opened or is not valid UTF-8, and callers then
// show empty previews. An empty file still gives one empty line.
QStringList readFileLines(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringDecoder decode(QStringDecoder::Utf8);
    // Decoding happens on conversion to QString, so hasError has a meaning only after this
    // assignment.
    QString text = decode(f.readAll());
    if (decode.hasError())
        return {};
    // Without this, each line of a file with Windows line ends would keep a trailing carriage
    // return in its preview.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return text.split(u'\n');
}

// Empty parts are left out before joining, so a symbol with only a kind or only a container gets
// no stray separator.
QString symbolDescription(const DocumentSymbolEntry& symbol)
{
    QStringList parts;
    if (!symbol.kindLabel.isEmpty())
        parts << symbol.kindLabel;
    if (symbol.containerName)
        parts << *symbol.containerName;
    return parts.join(QStringLiteral(" · "));
}

// What one opening of quick open keeps between keystrokes.
struct CcCodeNavigation::QuickOpenCache {
    // An unset optional means the lookup has not started. Once set, overlapping queries wait on
    // the same shared task instead of starting another.
    std::optional<SharedFuture<std::optional<CodeNavigationTarget>>> target;
    std::optional<SharedFuture<void>> lspReady;
    std::optional<SharedFuture<QList<DocumentSymbolEntry>>> symbols;
    std::optional<SharedFuture<WorkspaceFiles>> files;
    // The root the listing in files was loaded for; a query under a different root drops that
    // listing.
    QString filesRoot;
};

// The host is also the QObject parent, so deleting the host deletes this object too.
CcCodeNavigation::CcCodeNavigation(CcFileEditorHost* host, StateContainer& container) : QObject(host), host_(host), container_(container)
{
}

// Undoes registerTargets. The gesture is tested because that method may never have run.
CcCodeNavigation::~CcCodeNavigation()
{
    for (const auto& dispose : targetDisposers_)
        dispose();
    if (gesture_)
        MonacoGestureHub::clearHandler(gesture_);
}

// Gives an empty string when the active project has no local root, and quick open lists no files
// or symbols in that case.
QString CcCodeNavigation::activeRoot() const
{
    return container_.read(activeProjectProvider).local.rootPath.value_or(QString());
}

void CcCodeNavigation::registerTargets()
{
    // Filled disposers mean the targets are already registered, so a repeated call changes
    // nothing.
    if (!targetDisposers_.isEmpty())
        return;
    auto& targets = AppCommandTargets::instance();
    // Turns a member function without parameters into a command handler. The QPointer makes a
    // command that arrives after this object is gone do nothing.
    auto target = [this](Task<void> (CcCodeNavigation::*run)()) {
        QPointer<CcCodeNavigation> self(this);
        return [self, run](std::optional<Json>) -> Task<void> {
            if (self) {
                auto running = (self.data()->*run)();
                co_await std::move(running);
            }
        };
    };
    QPointer<CcCodeNavigation> self(this);
    // goToDefinitionAt takes an optional position, so it does not fit the member pointer type of
    // the helper above and gets its own handler.
    targetDisposers_ << targets.registerTarget(QStringLiteral("app.goToDefinition.activeEditor"), [self](std::optional<Json>) -> Task<void> {
        if (self) {
            auto running = self->goToDefinitionAt();
            co_await std::move(running);
        }
    });
    targetDisposers_ << targets.registerTarget(QStringLiteral("app.goToImplementation.activeEditor"), target(&CcCodeNavigation::goToImplementation));
    targetDisposers_ << targets.registerTarget(QStringLiteral("app.goToReferences.activeEditor"), target(&CcCodeNavigation::goToReferences));
    targetDisposers_ << targets.registerTarget(QStringLiteral("app.goToLine.activeEditor"), target(&CcCodeNavigation::goToLine));
    targetDisposers_ << targets.registerTarget(QStringLiteral("app.goToSymbol.activeEditor"), target(&CcCodeNavigation::goToSymbol));
    targetDisposers_ << targets.registerTarget(QStringLiteral("app.quickOpen.activeEditor"), target(&CcCodeNavigation::quickOpen));
    // The gesture does not wait: a click must not hold the page's message.
    gesture_ = std::make_shared<std::function<void(int, int)>>([self](int line, int column) {
        if (self)
            self->scope_.spawn([self, line, column]() -> Task<void> {
                if (self) {
                    // Passing the clicked position makes currentTarget use it instead of reading
                    // the caret.
                    auto running = self->goToDefinitionAt(line, column);
                    co_await std::move(running);
                }
            }, "go to definition gesture");
    });
    // The destructor hands this same pointer to clearHandler, so gesture_ must keep it for as long
    // as the handler is set.
    MonacoGestureHub::setHandler(gesture_);
}

// Does nothing until the controller is ready, or while actions_ still holds handles from an
// earlier run. disposeActions and forgetActions empty that list, after which the actions can be
// added again.
Task<void> CcCodeNavigation::registerActions()
{
    co_await scope_.enter();
    QPointer<CodeEditorController> c = host_ ? host_->controller() : nullptr;
    if (!c || !c->isReady() || !actions_.isEmpty())
        co_return;
    const QList<EditorActionSpec> specs = navNavigationSpecs();
    for (int i = 0; i < specs.size(); ++i) {
        // The controller may have gone while the previous action was being added.
        if (!c)
            co_return;
        QPointer<CcCodeNavigation> self(this);
        std::function<void()> handler = [self, i] {
            if (!self)
                return;
            self->scope_.spawn([self, i]() -> Task<void> {
                if (!self)
                    co_return;
                // The index stands for the position in navNavigationSpecs, so both places must
                // change together.
                auto running = i == 0 ? self->goToDefinitionAt() : i == 1 ? self->goToImplementation() : self->goToReferences();
                co_await std::move(running);
            }, "editor navigation action");
        };
        // One failed registration does not stop the rest: a duplicate is passed over silently,
        // other standard exceptions are logged, and the loop goes on.
        try {
            auto adding = c->addAction(specs[i], std::move(handler));
            actions_.append(co_await std::move(adding));
        } catch (const DuplicateEditorActionError&) {
        } catch (const std::exception& e) {
            qDebug().noquote() << QStringLiteral("[editor] register \"") + specs[i].label + QStringLiteral("\" action failed: ") + QString::fromUtf8(e.what());
        }
    }
}

Task<void> CcCodeNavigation::disposeActions()
{
    // The list is emptied before the first wait, so a second call that runs meanwhile finds
    // nothing and no handle is disposed twice.
    const auto list = std::exchange(actions_, {});
    for (const auto& r : list) {
        try {
            auto disposing = r->dispose();
            co_await std::move(disposing);
        } catch (const CancelledError&) {
            // Cancellation must reach the caller; other errors are dropped so that the remaining
            // actions are still disposed.
            throw;
        } catch (...) {
        }
    }
}

// Drops the handles without calling dispose on them, unlike disposeActions.
void CcCodeNavigation::forgetActions()
{
    actions_.clear();
}

// Takes a snapshot of path, position, root and text that later requests work from. It gives none
// when no file is open, the editor is not ready, the text cannot be read or the file changes
// during the waits.
Task<std::optional<CodeNavigationTarget>> CcCodeNavigation::currentTarget(std::optional<int> line, std::optional<int> column)
{
    co_await scope_.enter();
    QPointer<CodeEditorController> c = host_ ? host_->controller() : nullptr;
    if (!c || !c->isReady() || host_->currentPath().isEmpty())
        co_return std::nullopt;
    const QString path = host_->currentPath();
    std::optional<EditorRange> selection;
    if (!line) {
        try {
            auto reading = c->selection();
            selection = co_await std::move(reading);
        } catch (...) {
        }
    }
    if (!c)
        co_return std::nullopt;
    QString text;
    try {
        auto reading = c->documentText(QString());
        text = co_await std::move(reading);
    } catch (...) {
        co_return std::nullopt;
    }
    // The user may have switched files during the two waits, and the text would then be paired
    // with the wrong path.
    if (!host_ || host_->currentPath() != path)
        co_return std::nullopt;
    CodeNavigationTarget target;
    target.line = line.value_or(selection ? selection->startLine : 1);
    // With a line given, the selection was never read, so a missing column becomes 1 and not the
    // caret's column.
    target.column = column.value_or(selection ? selection->startColumn : 1);
    target.path = path;
    target.root = activeRoot();
    target.text = std::move(text);
    co_return target;
}

// The editor's target with its language server started; none once the editor went meanwhile.
Task<std::optional<CodeNavigationTarget>> CcCodeNavigation::targetWithServer(std::optional<int> line, std::optional<int> column)
{
    co_await scope_.enter();
    auto targeting = currentTarget(line, column);
    std::optional<CodeNavigationTarget> target = co_await std::move(targeting);
    // currentTarget waits, so the host must be tested again before it is used below.
    if (!target || !host_)
        co_return std::nullopt;
    auto ensuring = host_->ensureLsp(target->root);
    co_await std::move(ensuring);
    co_return target;
}

// Without arguments this works from the caret; the mouse gesture passes the clicked line and
// column instead.
Task<void> CcCodeNavigation::goToDefinitionAt(std::optional<int> line, std::optional<int> column)
{
    co_await scope_.enter();
    auto targeting = targetWithServer(line, column);
    const std::optional<CodeNavigationTarget> target = co_await std::move(targeting);
    if (!target)
        co_return;
    auto navigating = navigateToLocations(I(QStringLiteral("No definition found")), QStringLiteral("textDocument/definition"), *target, I(QStringLiteral("Go to Definition")));
    co_await std::move(navigating);
}

Task<void> CcCodeNavigation::goToImplementation()
{
    co_await scope_.enter();
    auto targeting = targetWithServer();
    const std::optional<CodeNavigationTarget> target = co_await std::move(targeting);
    if (!target)
        co_return;
    auto navigating = navigateToLocations(I(QStringLiteral("No implementation found")), QStringLiteral("textDocument/implementation"), *target, I(QStringLiteral("Go to Implementations")));
    co_await std::move(navigating);
}

// Shared by definition and implementation, which differ in the request method and the texts. No
// location gives a warning, one is opened at once, and several go to a picker. The parameters are
// values because they must live in the coroutine across its waits.
Task<void> CcCodeNavigation::navigateToLocations(QString notFound, QString method, CodeNavigationTarget target, QString title)
{
    co_await scope_.enter();
    auto asking = requestLocations(target.column, target.text, target.line, method, target.path, target.root);
    const QList<DefinitionLocation> answer = co_await std::move(asking);
    if (!host_)
        co_return;
    const QList<DefinitionLocation> locations = normalizeLocations(answer, target.line, target.path);
    // The choice is made on the normalised list, so the raw answer's length does not decide
    // whether a picker appears.
    if (locations.isEmpty()) {
        AppToast::warning(host_, I(QStringLiteral("{message} ({file}:{line})"), {{QStringLiteral("message"), notFound}, {QStringLiteral("file"), navFileNameOf(target.path)}, {QStringLiteral("line"), target.line}}));
        co_return;
    }
    if (locations.size() == 1) {
        auto jumping = jumpTo(locations.first(), target);
        co_await std::move(jumping);
        co_return;
    }
    // Each file is read once for the previews of its lines.
    QHash<QString, QStringList> lines;
    QList<LocationPickItem> items;
    for (const DefinitionLocation& l : locations) {
        // A file that cannot be read is stored as an empty list as well, so it is not tried again
        // for its other locations.
        if (!lines.contains(l.path))
            lines.insert(l.path, readFileLines(l.path));
        items.append(navPickItem(l, lines[l.path], target.root));
    }
    auto picking = showLocationPicker(host_, std::move(items), title);
    const std::optional<DefinitionLocation> chosen = co_await std::move(picking);
    // A dismissed picker gives no location, and then neither the history nor the editor is
    // touched.
    if (chosen && host_) {
        auto jumping = jumpTo(*chosen, target);
        co_await std::move(jumping);
    }
}

Task<void> CcCodeNavigation::jumpTo(DefinitionLocation location, CodeNavigationTarget target)
{
    EditorNavigationNotifier& history = container_.read(editorNavigationProvider);
    // The origin goes into the history before the file opens and the destination after it, so the
    // entries follow the order of travel. Swapping them would break the way back to the caret the
    // jump started from.
    history.recordPath(target.path, NavigationReason::jump, EditorNavSelection::caret(target.line, target.column));
    if (!host_)
        co_return;
    openFileInEditor(container_, location.path, location.line, location.column);
    history.recordPath(location.path, NavigationReason::navigation, EditorNavSelection::caret(location.line, location.column));
    co_return;
}

// Unlike definitions, references are published to the find results, grouped by file, and not shown
// in a picker.
Task<void> CcCodeNavigation::goToReferences()
{
    co_await scope_.enter();
    auto targeting = targetWithServer();
    const std::optional<CodeNavigationTarget> target = co_await std::move(targeting);
    if (!target)
        co_return;
    auto asking = requestReferences(target->column, target->text, target->line, target->path, target->root);
    const QList<DefinitionLocation> refs = co_await std::move(asking);
    if (!host_)
        co_return;
    if (refs.isEmpty()) {
        AppToast::warning(host_, I(QStringLiteral("No references found ({place})"),
                                   {{QStringLiteral("place"), QString(navFileNameOf(target->path) + u':' + QString::number(target->line))}}));
        co_return;
    }
    // Grouped by file in the order each first shows up, then the groups by path.
    QStringList order;
    QHash<QString, QList<DefinitionLocation>> byPath;
    for (const DefinitionLocation& r : refs) {
        if (!byPath.contains(r.path))
            order << r.path;
        byPath[r.path].append(r);
    }
    QList<FileMatches> groups;
    for (const QString& path : order) {
        // Each path appears once in order, so each file is read once however many references it
        // holds.
        const QStringList lines = readFileLines(path);
        FileMatches group;
        group.path = path;
        for (const DefinitionLocation& r : byPath[path])
            group.lines.append(navReferenceLine(r, lines));
        group.matchCount = int(byPath[path].size());
        groups.append(group);
    }
    // The paths are distinct, so the order is fully determined without a stable sort. The
    // comparison is case-sensitive: "Zoo.h" comes before "app.h".
    std::sort(groups.begin(), groups.end(), [](const FileMatches& a, const FileMatches& b) { return a.path < b.path; });
    // The count is of references, not files: five references in two files show 5.
    const QString header = I(QStringLiteral("References: {file}:{line} ({count})"), {{QStringLiteral("file"), navFileNameOf(target->path)},
                                                                                 {QStringLiteral("line"), target->line},
                                                                                 {QStringLiteral("count"), refs.size()}});
    container_.read(findProvider).publishExternal(std::move(groups), header);
}

// Loads the symbols of the current file once and leaves the filtering to the picker.
Task<void> CcCodeNavigation::goToSymbol()
{
    co_await scope_.enter();
    auto targeting = targetWithServer();
    const std::optional<CodeNavigationTarget> target = co_await std::move(targeting);
    if (!target)
        co_return;
    auto asking = requestDocumentSymbols(target->text, target->path, target->root);
    const QList<DocumentSymbolEntry> symbols = co_await std::move(asking);
    if (!host_)
        co_return;
    if (symbols.isEmpty()) {
        AppToast::warning(host_, I(QStringLiteral("No symbols found ({file})"), {{QStringLiteral("file"), navFileNameOf(target->path)}}));
        co_return;
    }
    QList<QuickPickItem> items;
    for (int i = 0; i < symbols.size(); ++i) {
        QuickPickItem item;
        item.label = symbols[i].name;
        item.description = symbolDescription(symbols[i]);
        // The value is an index into symbols, which this coroutine keeps unchanged while the
        // picker is open, so filtering in the picker cannot shift it.
        item.value = i;
        items.append(std::move(item));
    }
    auto picking = showQuickPick(host_, std::move(items), I(QStringLiteral("Type a symbol name to filter…")));
    const std::optional<std::any> chosen = co_await std::move(picking);
    if (!chosen || !host_)
        co_return;
    // The pointer form of any_cast gives null on another type instead of throwing, and the range
    // test guards the lookup.
    if (const int* index = std::any_cast<int>(&*chosen); index && *index >= 0 && *index < symbols.size())
        host_->revealInCurrent(symbols[*index].line, symbols[*index].column);
}

// Needs neither the text nor a language server, so it skips currentTarget and reads just the caret
// as the dialog's starting line.
Task<void> CcCodeNavigation::goToLine()
{
    co_await scope_.enter();
    QPointer<CodeEditorController> c = host_ ? host_->controller() : nullptr;
    if (!c || !c->isReady() || host_->currentPath().isEmpty())
        co_return;
    // Stays at 1 when there is no selection or reading it fails, so the dialog still opens.
    int current = 1;
    try {
        auto reading = c->selection();
        if (const std::optional<EditorRange> s = co_await std::move(reading))
            current = s->startLine;
    } catch (...) {
    }
    if (!host_)
        co_return;
    auto asking = showGoToLineDialog(host_, current);
    const std::optional<GoToLineResult> result = co_await std::move(asking);
    if (result && host_)
        host_->revealInCurrent(result->line, result->column);
}

Task<void> CcCodeNavigation::quickOpen()
{
    co_await scope_.enter();
    // Both this coroutine and the query callback own the cache, so it outlives either one. A new
    // opening starts with an empty cache and therefore sees fresh text, symbols and files.
    auto cache = std::make_shared<QuickOpenCache>();
    QPointer<CcCodeNavigation> self(this);
    QuickPickOptions options;
    options.emptyHint = I(QStringLiteral("No matching results"));
    options.onQuery = [self, cache](QString text) -> Task<QList<QuickPickItem>> {
        if (!self)
            co_return QList<QuickPickItem>();
        auto asking = self->quickOpenQuery(cache, std::move(text));
        co_return co_await std::move(asking);
    };
    auto picking = showQuickPick(host_, {}, I(QStringLiteral("Search files by name (: go to a line, @ symbols of this file, # workspace symbols)")), std::move(options));
    const std::optional<std::any> chosen = co_await std::move(picking);
    if (!chosen || !host_)
        co_return;
    std::optional<CodeNavigationTarget> target;
    // The target is set once a query other than a line query has run, so it can still be missing
    // when a line is picked.
    if (cache->target) {
        auto reading = *cache->target;
        target = co_await reading;
    }
    if (!host_)
        co_return;
    if (const auto* line = std::any_cast<QuickOpenLinePick>(&*chosen)) {
        host_->revealInCurrent(line->line, line->column);
    } else if (const auto* symbol = std::any_cast<QuickOpenSymbolPick>(&*chosen)) {
        const DocumentSymbolEntry& s = symbol->entry;
        // A symbol without a path belongs to the current file. One with a path opens that file,
        // unless the path equals the target's, in which case the editor just moves there.
        if (s.path && (!target || !pathsEqual(*s.path, target->path, hostPathStyle())))
            openFileInEditor(container_, *s.path, s.line, s.column);
        else
            host_->revealInCurrent(s.line, s.column);
    } else if (const auto* file = std::any_cast<QuickOpenFilePick>(&*chosen)) {
        openFileInEditor(container_, file->path, file->line);
    }
}

// Answers one state of the input field. Line queries return without a lookup, while the other
// modes wait for the shared target and then filter symbols or files. An empty list stands for an
// incomplete query, a missing root or an editor that has gone.
Task<QList<QuickPickItem>> CcCodeNavigation::quickOpenQuery(std::shared_ptr<QuickOpenCache> cache, QString text)
{
    co_await scope_.enter();
    const QuickOpenQuery query = parseQuickOpenQuery(text);
    QList<QuickPickItem> items;
    if (query.mode == QuickOpenMode::line) {
        // A bare ":" or ":0" has no usable line, so nothing is offered yet.
        if (!query.line)
            co_return items;
        items.append(navLineItem(*query.line, query.column.value_or(1)));
        co_return items;
    }
    if (!cache->target) {
        // The snapshot is taken once per opening, so later queries work from the same text and
        // caret.
        cache->target = shareTask(currentTarget());
    }
    auto targetWait = *cache->target;
    const std::optional<CodeNavigationTarget> target = co_await targetWait;
    // Files can be opened without a current editor, while both symbol modes need its path and
    // root.
    if (!target && query.mode != QuickOpenMode::files)
        co_return items;
    if (query.mode == QuickOpenMode::symbols || query.mode == QuickOpenMode::workspaceSymbols) {
        if (!cache->lspReady) {
            cache->lspReady = shareTask(host_->ensureLsp(target->root));
        }
        auto ready = *cache->lspReady;
        co_await ready;
        if (!host_)
            co_return items;
    }
    // Files follow the project active now; symbols keep the root of the snapshot. An empty root
    // ends the query even for a path typed in full.
    const QString root = query.mode == QuickOpenMode::files ? activeRoot() : target->root;
    if (root.isEmpty())
        co_return items;
    if (query.mode == QuickOpenMode::symbols) {
        if (!cache->symbols) {
            cache->symbols = shareTask(requestDocumentSymbols(target->text, target->path, target->root));
        }
        auto symbolsWait = *cache->symbols;
        const QList<DocumentSymbolEntry> symbols = co_await symbolsWait;
        // An empty filter lists the symbols in the order they were received, without scoring.
        if (query.text.isEmpty()) {
            for (const DocumentSymbolEntry& s : navFirstOf(symbols))
                items.append(navSymbolItem(s, symbolDescription(s)));
            co_return items;
        }
        std::vector<std::pair<int, int>> scored;
        for (int i = 0; i < symbols.size(); ++i) {
            std::optional<FuzzyMatch> m = fuzzyMatch(query.text, symbols[i].name);
            // The container is tried only when the name does not match, so typing a class name
            // also finds its members.
            if (!m && symbols[i].containerName)
                m = fuzzyMatch(query.text, *symbols[i].containerName);
            if (m)
                scored.emplace_back(m->score, i);
        }
        // Equal scores keep their original order because the sort is stable, so the list does not
        // jump about between keystrokes.
        std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& [score, i] : scored) {
            if (items.size() >= kNavMaxItems)
                break;
            items.append(navSymbolItem(symbols[i], symbolDescription(symbols[i])));
        }
        co_return items;
    }
    if (query.mode == QuickOpenMode::workspaceSymbols) {
        if (query.text.isEmpty())
            co_return items;
        // The search text is part of the request, so this answer is not cached and its order is
        // kept without scoring it again.
        auto asking = requestWorkspaceSymbols(target->path, target->root, query.text);
        const QList<DocumentSymbolEntry> symbols = co_await std::move(asking);
        if (!host_)
            co_return items;
        for (const DocumentSymbolEntry& s : navFirstOf(symbols)) {
            QStringList parts;
            // These results can come from many files, so the path leads the description, for
            // example "src/a.ts · Class · Foo".
            if (s.path)
                parts << navRelativeTo(target->root, *s.path);
            if (!s.kindLabel.isEmpty())
                parts << s.kindLabel;
            if (s.containerName)
                parts << *s.containerName;
            items.append(navSymbolItem(s, parts.join(QStringLiteral(" · "))));
        }
        co_return items;
    }
    // Files: one listing per root for the whole opening of the dialog.
    if (cache->files && cache->filesRoot != root)
        cache->files.reset();
    if (!cache->files) {
        cache->filesRoot = root;
        cache->files = shareTask(loadWorkspaceFiles(root));
    }
    // Waits on a copy, because another query may reset cache->files while this one is suspended.
    auto filesWait = *cache->files;
    const WorkspaceFiles files = co_await filesWait;
    // The project may have changed during the wait, and the old root's files must not be offered
    // for the new one.
    if (!host_ || activeRoot() != root)
        co_return items;
    if (query.path) {
        // A path typed in full is checked on disk and not matched against the listing, so files
        // outside the workspace can be opened too. A folder gives no item.
        if (QFileInfo(*query.path).isFile())
            items.append(navPathItem(*query.path));
        co_return items;
    }
    const auto [line, needle] = fileLineSuffix(query.text);
    if (needle.isEmpty()) {
        for (const QString& relative : navFirstOf(files.paths))
            items.append(navFileItem(files, relative, line));
        co_return items;
    }
    std::vector<std::pair<int, int>> scored;
    for (int i = 0; i < files.paths.size(); ++i) {
        const QString& relative = files.paths[i];
        const qsizetype slash = relative.lastIndexOf(u'/');
        // The file name is tried before the whole path, so "mt" scores on "main.ts" without its
        // folders. A needle with a slash can match only the whole path, since the name has none.
        std::optional<FuzzyMatch> m = fuzzyMatch(needle, slash < 0 ? relative : relative.mid(slash + 1));
        if (!m)
            m = fuzzyMatch(needle, relative);
        if (m)
            scored.emplace_back(m->score, i);
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [score, i] : scored) {
        if (items.size() >= kNavMaxItems)
            break;
        items.append(navFileItem(files, files.paths[i], line));
    }
    co_return items;
}

// Lets the user pick one workspace file and returns its absolute path, or none when no project is
// open, nothing is listed, the widget goes away or the list is dismissed.
Task<std::optional<QString>> pickWorkspaceFile(QWidget* context, StateContainer& container)
{
    QPointer<QWidget> view = context;
    // The container is read before the first wait only: the account may go while the list shows.
    const QString root = container.read(activeProjectProvider).local.rootPath.value_or(QString());
    if (root.isEmpty()) {
        AppToast::info(view, I(QStringLiteral("Go to File requires an open project")));
        co_return std::nullopt;
    }
    auto loading = WorkspaceFileIndex::instance().load(root);
    const WorkspaceFiles files = co_await std::move(loading);
    if (!view)
        co_return std::nullopt;
    if (files.paths.isEmpty()) {
        AppToast::info(view, I(QStringLiteral("No files can be opened in this workspace")));
        co_return std::nullopt;
    }
    QList<QuickPickItem> items;
    items.reserve(files.paths.size());
    for (const QString& relative : files.paths) {
        QuickPickItem item = navFileItem(files, relative, std::nullopt);
        // Replaces the pick set by navFileItem with the relative path, the type the any_cast below
        // expects. Leaving the original value would make every choice count as none.
        item.value = relative;
        items.append(std::move(item));
    }
    auto picking = showQuickPick(view, std::move(items), I(QStringLiteral("Go to File")));
    const std::optional<std::any> chosen = co_await std::move(picking);
    if (const QString* relative = chosen ? std::any_cast<QString>(&*chosen) : nullptr)
        co_return files.absolutePathOf(*relative);
    co_return std::nullopt;
}

Task<WorkspaceFiles> CcCodeNavigation::loadWorkspaceFiles(QString root)
{
    // Open files are listed even when the index leaves them out (an ignored folder).
    QStringList keep;
    if (host_ && !host_->currentPath().isEmpty())
        keep << host_->currentPath();
    // Tabs of other kinds, or without a path, name no file that could be listed.
    for (const TabItem& tab : container_.read(openTabsProvider).value().tabs)
        if ((tab.kind == TabKind::file || tab.kind == TabKind::markdown || tab.kind == TabKind::html || tab.kind == TabKind::image) &&
            !tab.filePath.isEmpty())
            keep << tab.filePath;
    // The current file is often an open tab as well, so it can have been added twice.
    keep.removeDuplicates();
    auto loading = WorkspaceFileIndex::instance().load(root, keep);
    co_return co_await std::move(loading);
}

} // namespace tallisk
