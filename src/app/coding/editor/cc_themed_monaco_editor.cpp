/*
 * Hosts a Monaco editor page in a widget and keeps its theme, fonts, menu labels and built-in
 * texts in step with the user's settings and language. The constructor builds the page and its
 * controller, but work inside the page waits for the controller's ready signal, which leads to the
 * setup in onReady. Later setting changes run the same apply methods again, and these do nothing
 * until the controller is ready. A language change that alters the editor's own texts reloads the
 * page, so the setup steps have to bear being repeated. Scripts run as tasks in scope_, so a
 * method can return before its effect shows in the page.
 */
#include "app/coding/editor/cc_themed_monaco_editor.h"

#include "app/coding/editor/cc_code_editor_controller.h"
#include "app/coding/editor/cc_code_editor_page.h"
#include "app/coding/editor/cc_monaco_key_bridge.h"
#include "app/state/user_settings_field_providers.h"
#include "keybindings/app_command.h"
#include "platform/app_assets.h"
#include "platform/outside_text.h"
#include "utils/files/atomic_file.h"
#include "utils/editor_theme.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtCore/QDebug>
#include <QtGui/QGuiApplication>
#include <QtGui/QPalette>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

// The label is the untranslated source text; it is translated when the menu script is built, so
// the table can stay constant across language changes.
struct MenuLabel {
    const char* id;
    const char* label;
};

// Actions the host adds are listed without the editor id that Monaco puts before them; the menu
// script strips that prefix before its second lookup.
constexpr MenuLabel kMenuLabels[] = {
    {"cc.addToChat", I18N_NOOP("Add to Chat")},
    {"cc.saveFile", I18N_NOOP("Save File")},
    {"editor.action.clipboardCutAction", I18N_NOOP("Cut")},
    {"editor.action.clipboardCopyAction", I18N_NOOP("Copy")},
    {"editor.action.clipboardPasteAction", I18N_NOOP("Paste")},
    {"undo", I18N_NOOP("Undo")},
    {"redo", I18N_NOOP("Redo")},
    {"editor.action.revealDefinition", I18N_NOOP("Go to Definition")},
    {"editor.action.goToReferences", I18N_NOOP("Go to References")},
    {"editor.action.goToImplementation", I18N_NOOP("Go to Implementations")},
    {"editor.action.referenceSearch.trigger", I18N_NOOP("Peek References")},
    {"editor.action.peekDefinition", I18N_NOOP("Peek Definition")},
    {"editor.action.peekImplementation", I18N_NOOP("Peek Implementations")},
    {"editor.action.referenceSearch.triggerAll", I18N_NOOP("Find All References")},
    {"editor.action.rename", I18N_NOOP("Rename Symbol")},
    {"editor.action.formatDocument", I18N_NOOP("Format Document")},
    {"editor.action.formatSelection", I18N_NOOP("Format Selection")},
    {"editor.action.quickFix", I18N_NOOP("Quick Fix...")},
    {"editor.action.quickCommand", I18N_NOOP("Command Palette")},
    {"peek", I18N_NOOP("Peek")},
};

// Replaces the editor's menu-building function once per editor; every run refreshes the labels.
const char* const kContextMenuScript = R"js(
(function () {
  window.__qvMenuLabels = __QV_MENU_LABELS__;
  var hidden = ['editor.action.changeAll', 'editor.action.quickCommand'];
  var SEP = 'vs.actions.separator';
  // Actions an editor added carry its id as a prefix: "<editor id>:cc.saveFile".
  function labelOf(id, prefix) {
    var labels = window.__qvMenuLabels;
    if (typeof labels[id] === 'string') return labels[id];
    if (typeof id === 'string' && id.indexOf(prefix) === 0) return labels[id.slice(prefix.length)];
    return undefined;
  }
  function localize(a, prefix) {
    if (!a) return a;
    var label = labelOf(a.id, prefix);
    var sub = Array.isArray(a.actions) ? a.actions.map(function (x) { return localize(x, prefix); }) : null;
    if (typeof label !== 'string' && !sub) return a;
    return new Proxy(a, { get: function (t, p) {
      if (p === 'label' && typeof label === 'string') return label;
      if (p === 'actions' && sub) return sub;
      var v = t[p];
      return typeof v === 'function' ? v.bind(t) : v;
    } });
  }
  var counted = 0;
  var eds = (window.monaco && monaco.editor.getEditors()) || [];
  eds.forEach(function (ed) {
    var c = ed.getContribution('editor.contrib.contextmenu');
    if (!c || typeof c._getMenuActions !== 'function') return;
    counted++;
    if (c.__qvMenuFiltered) return;
    c.__qvOriginalMenuActions = c._getMenuActions;
    c._getMenuActions = function () {
      var items = c.__qvOriginalMenuActions.apply(c, arguments) || [];
      var out = [];
      items.forEach(function (a) {
        if (!a || hidden.indexOf(a.id) >= 0) return;
        if (a.id === SEP) {
          if (!out.length || out[out.length - 1].id === SEP) return;
          out.push(a);
          return;
        }
        out.push(localize(a, ed.getId() + ':'));
      });
      while (out.length && out[out.length - 1].id === SEP) out.pop();
      return out;
    };
    c.__qvMenuFiltered = true;
  });
  return counted > 0;
})()
)js";

// Turns off bracket matching, bracket colours and guides, and the marking of unusual Unicode
// characters, for editors without rich highlighting. updateOptions merges, so options not named
// here keep their values.
const char* const kQuietScript = R"js(
(function () {
  ((window.monaco && monaco.editor.getEditors()) || []).forEach(function (ed) {
    ed.updateOptions({ matchBrackets: 'never', bracketPairColorization: { enabled: false },
      guides: { bracketPairs: false, highlightActiveBracketPair: false },
      unicodeHighlight: { ambiguousCharacters: false, invisibleCharacters: false, nonBasicASCII: false,
                          includeComments: false, includeStrings: false } });
  });
  return true;
})()
)js";

// Makes the page a mere display: the style sheet stops mouse input, selection and scrollbars, and
// domReadOnly makes the editor's input element read-only. The style belongs to the document and is
// lost on a reload, so it has to be added again each time.
const char* const kInertScript = R"js(
(function () {
  var s = document.createElement('style');
  s.textContent = 'html, body { pointer-events: none !important; user-select: none !important; overflow: hidden !important; }';
  document.head.appendChild(s);
  ((window.monaco && monaco.editor.getEditors()) || []).forEach(function (ed) { ed.updateOptions({ domReadOnly: true }); });
  return true;
})()
)js";

// Runs the command in the editor that has the keyboard focus; false when none has.
QString focusedCommandScript(const char* command)
{
    // The command goes into a quoted JavaScript string without escaping, so it must be a plain
    // action id such as "undo".
    return QStringLiteral("(function () { var eds = (window.monaco && monaco.editor.getEditors()) || [];"
                          " for (var i = 0; i < eds.length; ++i) if (eds[i].hasTextFocus()) { eds[i].trigger('qv', '%1', null); return true; }"
                          " return false; })()")
        .arg(QLatin1String(command));
}

// The editor's English texts by the index its scripts look them up with, as the build wrote them;
// read once found.
QStringList monacoEnglishTexts()
{
    // Filled only after a successful read; a failed one leaves it empty, and the next call tries
    // the file again.
    static std::optional<QStringList> texts;
    if (texts)
        return *texts;
    const QString path = appAssetPath(QStringLiteral("assets/monaco/editor_texts.json"));
    // An empty path or an unreadable file ends in the same check as a damaged table, so a missing
    // asset costs the translation and not the editor.
    const std::optional<Json> table = path.isEmpty() ? std::nullopt : tryParseJson(readFileBytes(path).value_or(QByteArray()));
    if (!table || !table->is_array()) {
        qDebug().noquote() << QStringLiteral("[monaco] the editor's texts table is missing: its own words stay English");
        return {};
    }
    texts.emplace();
    for (const Json& t : *table)
        *texts << (t.is_string() ? t.get<QString>() : QString());
    return *texts;
}

bool darkApplication()
{
    // Lightness runs from 0 to 255, so a window colour of 127 counts as dark and 128 as light.
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

} // namespace

QString ThemedMonacoEditor::buildMonacoContextMenuScript()
{
    Json labels = Json::object();
    for (const MenuLabel& m : kMenuLabels)
        labels[m.id] = I(QString::fromUtf8(m.label));
    // The labels go in after the Latin-1 conversion, so they may hold any script. As JSON text
    // they are also a valid JavaScript object, with quotes already escaped. On later runs the
    // patched menu reads the new labels from the window object, without being patched twice.
    return QString::fromLatin1(kContextMenuScript).replace(QLatin1String("__QV_MENU_LABELS__"), toJsonText(labels));
}

QString ThemedMonacoEditor::buildMonacoTextsScript()
{
    // An index without an entry keeps the editor's English.
    Json table = Json::array();
    bool any = false;
    for (const QString& english : monacoEnglishTexts()) {
        // Empty entries are not looked up; they count as unchanged and become null below.
        const QString shown = english.isEmpty() ? english : I18n::message(english);
        if (shown != english) {
            table.push_back(shown);
            any = true;
        } else {
            // The null holds the index: if just the third of three texts is translated, the table
            // is [null, null, "..."].
            table.push_back(nullptr);
        }
    }
    // With nothing translated the result is an empty string, which also lets the language watcher
    // see that two languages give the same editor texts.
    return any ? QStringLiteral("globalThis._VSCODE_NLS_MESSAGES = %1;").arg(toJsonText(table)) : QString();
}

ThemedMonacoEditor::ThemedMonacoEditor(StateContainer& container, Options options, QWidget* parent)
    : QWidget(parent), container_(container), options_(std::move(options))
{
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    // The theme is worked out before the page exists so that the editor can start with fitting
    // colours; without an initial theme, the application's palette picks one of Monaco's two base
    // themes.
    const ResolvedEditorTheme theme = resolveEditorTheme(container.read(userSettingsEditorThemeProvider).value(), darkApplication());
    const bool rich = options_.richHighlighting;
    Json editorOptions{{"value", options_.initialText},
                       {"language", options_.language},
                       {"theme", theme.initialTheme.value_or(darkApplication() ? QStringLiteral("vs-dark") : QStringLiteral("vs"))},
                       {"fontSize", container.read(userSettingsEditorFontSizeProvider).value()},
                       {"fontFamily", container.read(userSettingsEditorFontFamilyProvider).value()},
                       {"fontLigatures", container.read(userSettingsEditorFontLigaturesProvider).value()},
                       {"readOnly", options_.readOnly},
                       {"selectionHighlight", rich},
                       {"occurrencesHighlight", rich ? "singleFile" : "off"},
                       {"minimap", {{"enabled", false}}}};
    try {
        textsScript_ = buildMonacoTextsScript();
        // The texts are passed in when the page is made, because the editor reads them while it
        // loads and ignores later changes.
        page_ = createCodeEditorPage(this, textsScript_);
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("[monaco] editor page unavailable: ") + QString::fromUtf8(e.what());
        auto* label = plainLabel(I(QStringLiteral("The code editor is not available")), this);
        label->setObjectName(QStringLiteral("codeEditorUnavailable"));
        label->setAlignment(Qt::AlignCenter);
        box->addWidget(label);
        // Leaves page_, controller_ and gestures_ unset and connects no setting, so the widget
        // stays a plain label. The other methods have to allow for this state.
        return;
    }
    box->addWidget(page_->widget());
    connect(page_.get(), &CodeEditorPage::loadFailed, this, [this, box](const QString& error) {
        qDebug().noquote() << QStringLiteral("[monaco] editor page failed: ") + error;
        auto* label = plainLabel(I(QStringLiteral("The code editor is not available")), this);
        label->setObjectName(QStringLiteral("codeEditorUnavailable"));
        label->setAlignment(Qt::AlignCenter);
        // The page is hidden and not destroyed, since this handler runs inside a signal that the
        // page itself emits.
        page_->widget()->hide();
        box->addWidget(label);
    });
    // Takes the options by move, so editorOptions must not be used after this. The controller
    // works on the page through a plain pointer, which sets the order in the destructor.
    controller_ = new CodeEditorController(page_.get(), std::move(editorOptions), options_.showStatusBar, this);
    gestures_ = new MonacoGestureBridge(controller_, this);
    connect(controller_, &CodeEditorController::ready, this, &ThemedMonacoEditor::onReady);

    connect(&container.read(userSettingsEditorThemeProvider), &NotifierBase::changed, this, &ThemedMonacoEditor::applyTheme);
    connect(&container.read(userSettingsEditorFontSizeProvider), &NotifierBase::changed, this, &ThemedMonacoEditor::applyFonts);
    connect(&container.read(userSettingsEditorFontFamilyProvider), &NotifierBase::changed, this, &ThemedMonacoEditor::applyFonts);
    connect(&container.read(userSettingsEditorFontLigaturesProvider), &NotifierBase::changed, this, &ThemedMonacoEditor::applyFonts);
    watchI18n(this, [this] {
        // The editor reads its own texts once, as it loads: another language loads it again,
        // and the host opens its documents again with what was typed.
        if (QString texts = buildMonacoTextsScript(); page_ && texts != textsScript_) {
            // Stored before the task starts, so a second notice for the same language finds no
            // difference and starts no second reload.
            textsScript_ = std::move(texts);
            scope_.spawn([this]() -> Task<void> {
                // The host is asked to save its state only if the editor is ready; before that
                // there is nothing typed to keep.
                if (options_.beforeReload && controller_ && controller_->isReady()) {
                    try {
                        co_await options_.beforeReload();
                    } catch (const CancelledError&) {
                        // Cancellation has to pass through: caught as an ordinary error, it would
                        // be logged and the reload would go on in a scope that is shutting down.
                        throw;
                    } catch (const std::exception& e) {
                        qDebug().noquote() << QStringLiteral("[monaco] before reload: ") + QString::fromUtf8(e.what());
                    }
                }
                // Checked again because the page may have gone while the host's step was awaited.
                if (!page_)
                    co_return;
                // Must come before the reload, which is when the script takes effect. Reading the
                // member here rather than a captured copy means that the latest language wins if
                // it changed during the wait.
                page_->setStartScript(textsScript_);
                page_->reload();
            }, "editor language reload");
            // The menu is not refreshed on this path, as onReady rebuilds it once the page has
            // loaded again.
            return;
        }
        if (controller_ && controller_->isReady() && options_.interactive)
            customizeContextMenu();
    });
}

// The order matters. Command targets go first so that no command reaches a dying editor, and the
// gestures are disposed while their controller still exists. The controller is deleted by hand
// before the page it points to; left to Qt's parent ownership, it would outlive page_, because
// members are destroyed before the base class deletes its children.
ThemedMonacoEditor::~ThemedMonacoEditor()
{
    clearEditTargets();
    if (gestures_)
        gestures_->dispose();
    delete controller_.data();
    page_.reset();
}

// Runs for the first load and again after a reload, when the new document has lost the scripts,
// styles and options applied to the old one.
void ThemedMonacoEditor::onReady()
{
    if (!controller_)
        return;
    if (!options_.richHighlighting) {
        scope_.spawn([this]() -> Task<void> {
            try {
                auto awaited49 = controller_->evaluate(QString::fromLatin1(kQuietScript));
                co_await std::move(awaited49);
            } catch (const std::exception& e) {
                qDebug().noquote() << QStringLiteral("[monaco] quiet editor options failed: ") + QString::fromUtf8(e.what());
            }
        }, "quiet editor");
    }
    if (options_.interactive)
        customizeContextMenu();
    else
        scope_.spawn([this]() -> Task<void> {
            try {
                auto awaited50 = controller_->evaluate(QString::fromLatin1(kInertScript));
                // A failure here is ignored: the editor still shows its text, and there is no
                // result to report.
                co_await std::move(awaited50);
            } catch (...) {
            }
        }, "inert editor");
    // Also picks up a theme change made while the page was loading, which applyTheme dropped
    // because the controller was not ready.
    applyTheme();
    applyFonts(); // a reloaded page starts from the options it was first made with
    registerEditTargets();
    gestures_->installGestures();
    // Called last, but the tasks started above may still be running, so the host can't rely on the
    // theme, fonts or menu being in place yet.
    if (options_.onReady)
        options_.onReady(controller_);
}

void ThemedMonacoEditor::applyTheme()
{
    if (!controller_ || !controller_->isReady())
        return;
    const ResolvedEditorTheme theme = resolveEditorTheme(container_.read(userSettingsEditorThemeProvider).value(), darkApplication());
    // The theme is captured by value because the task can outlive this call, and with it the local
    // variable.
    scope_.spawn([this, theme]() -> Task<void> {
        try {
            auto awaited51 = applyResolvedEditorTheme(*controller_, theme);
            co_await std::move(awaited51);
        } catch (...) {
        }
    }, "editor theme");
}

void ThemedMonacoEditor::applyFonts()
{
    if (!controller_ || !controller_->isReady())
        return;
    // One handler serves three settings, so the current value of each is read and sent whichever
    // of them changed.
    Json o{{"fontSize", container_.read(userSettingsEditorFontSizeProvider).value()},
           {"fontFamily", container_.read(userSettingsEditorFontFamilyProvider).value()},
           {"fontLigatures", container_.read(userSettingsEditorFontLigaturesProvider).value()}};
    scope_.spawn([this, o]() -> Task<void> {
        try {
            auto awaited52 = controller_->updateOptions(o);
            co_await std::move(awaited52);
        } catch (...) {
        }
    }, "editor fonts");
}

void ThemedMonacoEditor::customizeContextMenu()
{
    scope_.spawn([this]() -> Task<void> {
        try {
            auto filtering = controller_->evaluateBool(buildMonacoContextMenuScript());
            // The script returns false when no editor had the menu function it wraps. The menu
            // then keeps Monaco's own entries and labels, and the log line is the only sign of it.
            if (!co_await std::move(filtering))
                qDebug().noquote() << QStringLiteral("[monaco] context-menu filter not applied (editor.contrib.contextmenu internals changed?)");
        } catch (const std::exception& e) {
            qDebug().noquote() << QStringLiteral("[monaco] context-menu filter failed: ") + QString::fromUtf8(e.what());
        }
    }, "editor context menu");
}

void ThemedMonacoEditor::registerEditTargets()
{
    // Drops the targets of the previous load first; otherwise each reload would add another pair.
    clearEditTargets();
    // The handlers are kept by the application-wide registry, so they hold a guarded pointer that
    // turns null when the controller is deleted, and not this widget.
    QPointer<CodeEditorController> c = controller_;
    for (auto [target, command] : {std::pair{"app.edit.undo.activeEditor", "undo"}, std::pair{"app.edit.redo.activeEditor", "redo"}}) {
        // The script acts on an editor with text focus and otherwise does nothing, so several
        // editors can register the same target without an unfocused one undoing its text.
        const QString script = focusedCommandScript(command);
        targetDisposers_.append(AppCommandTargets::instance().registerTarget(QString::fromLatin1(target), [c, script](std::optional<Json>) -> Task<void> {
            if (c)
                { auto awaited53 = c->evaluate(script); co_await std::move(awaited53); }
        }));
    }
}

void ThemedMonacoEditor::clearEditTargets()
{
    // The list is moved out before it is run, so a disposer that leads back here finds it empty
    // and none is called twice.
    auto disposers = std::move(targetDisposers_);
    targetDisposers_.clear();
    for (auto& d : disposers)
        d();
}

} // namespace tallisk
