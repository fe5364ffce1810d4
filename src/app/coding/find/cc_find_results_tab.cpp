/*
 * Shows the find state as text in a read-only editor page and opens the file behind the line under
 * the cursor. When the page reports ready, setup installs styles, the double click and the open
 * action, then asks for a render. Changes of the find state or the language ask for one too, and a
 * single loop writes the page until it matches both. The formatted result is kept after each
 * write, because opening a line looks up its target there.
 */
#include "app/coding/find/cc_find_results_tab.h"

#include "app/coding/editor/cc_code_editor_controller.h"
#include "app/coding/editor/cc_code_editor_page.h"
#include "app/coding/tabs/cc_open_in_editor_event.h"
#include "app/coding/editor/cc_themed_monaco_editor.h"
#include "app/components/shown_texts_language.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtCore/QDebug>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

// May run more than once on a page: the style element is found by its id and each editor is
// marked, so neither styles nor mouse handlers pile up. A double click moves the cursor first and
// then runs the same action as Enter, so both open the line through the cursor position.
const char* const kSetUpScript = R"js(
(function () {
  if (!document.getElementById('qv-find-results-style')) {
    var s = document.createElement('style');
    s.id = 'qv-find-results-style';
    s.textContent = '.qv-fr-summary { opacity: 0.65; font-style: italic; }' +
      ' .qv-fr-file { font-weight: 700; background: rgba(128, 128, 128, 0.14); }' +
      ' .qv-fr-lineno { opacity: 0.5; } .qv-fr-context { opacity: 0.7; } .qv-fr-gap { opacity: 0.4; }' +
      ' .qv-fr-match { background: rgba(255, 196, 0, 0.38); border-radius: 2px; outline: 1px solid rgba(255, 150, 0, 0.55); }';
    document.head.appendChild(s);
  }
  var counted = 0;
  ((window.monaco && monaco.editor.getEditors()) || []).forEach(function (ed) {
    counted++;
    if (ed.__qvFindResults) return;
    ed.__qvFindResults = true;
    ed.onMouseDown(function (e) {
      var pos = e.target && e.target.position;
      if (!pos || !e.event.browserEvent || e.event.browserEvent.detail !== 2) return;
      ed.setPosition(pos);
      var a = ed.getAction('cc.findResults.open');
      if (a) a.run();
    });
  });
  return counted > 0;
})()
)js";

// The class names must match the ones the setup script defines, or the decoration is applied
// without any visible style.
QString classOf(FindDecorationKind kind)
{
    switch (kind) {
    case FindDecorationKind::summary: return QStringLiteral("qv-fr-summary");
    case FindDecorationKind::file: return QStringLiteral("qv-fr-file");
    case FindDecorationKind::context: return QStringLiteral("qv-fr-context");
    case FindDecorationKind::gap: return QStringLiteral("qv-fr-gap");
    case FindDecorationKind::match: return QStringLiteral("qv-fr-match");
    case FindDecorationKind::lineNumber: return QStringLiteral("qv-fr-lineno");
    }
    return {};
}

EditorActionSpec openActionSpec()
{
    EditorActionSpec spec;
    // The same id is spelled out in the setup script, for the double click, and in the query in
    // setUp; a change must be made in all three.
    spec.id = QStringLiteral("cc.findResults.open");
    spec.label = I(QStringLiteral("Open Result"));
    spec.keys.append(EditorActionKey{QStringLiteral("Enter"), false, false, false});
    return spec;
}

// A decoration missing either column covers the whole line. With both columns present it is styled
// as a match or, for any other kind, as a line number.
Json toDecoration(const FindDecoration& d)
{
    if (!d.startColumn || !d.endColumn)
        return {{"line", d.line}, {"whole", true}, {"className", classOf(d.kind)}};
    return {{"line", d.line}, {"startColumn", *d.startColumn}, {"endColumn", *d.endColumn},
            {"className", d.kind == FindDecorationKind::match ? QStringLiteral("qv-fr-match") : QStringLiteral("qv-fr-lineno")}};
}

} // namespace

CcFindResultsTab::CcFindResultsTab(StateContainer& container, QWidget* parent) : QWidget(parent), container_(container)
{
    setObjectName(QStringLiteral("findResultsTab"));
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    ThemedMonacoEditor::Options o;
    o.readOnly = true;
    o.showStatusBar = false;
    o.interactive = true;
    o.richHighlighting = false;
    o.onReady = [this](CodeEditorController* c) { onReady(c); };
    editor_ = new ThemedMonacoEditor(container, std::move(o), this);
    box->addWidget(editor_);
    // The state also changes without new results, for example in its status, so a render is asked
    // for only when the revision differs from the one on the page.
    connect(&container.read(findProvider), &NotifierBase::changed, this, [this] {
        const FindState& s = container_.read(findProvider).value();
        if (s.results && (!rendered_ || rendered_->revision != s.results->revision))
            render();
    });
    // The heading, where line and summary stand inside the document, where no walk of the shown
    // widgets reaches: the page is written again in the new language.
    watchI18n(this, [this] { render(); });
}

CcFindResultsTab::~CcFindResultsTab()
{
    // Set first, so that a render loop still under way stops at its next check instead of starting
    // another pass.
    disposed_ = true;
    if (openAction_)
        spawnDetached(openAction_->dispose(), "find results action");
}

// Runs again when the page is reloaded. The new page holds no text and no decorations, so what was
// remembered about the old one is dropped before setup begins.
void CcFindResultsTab::onReady(CodeEditorController* controller)
{
    controller_ = controller;
    hasDecorations_ = false;
    rendered_.reset();
    scope_.spawn([this] { return setUp(); }, "find results setup");
}

Task<void> CcFindResultsTab::setUp()
{
    QPointer<CodeEditorController> c = controller_;
    if (!c)
        co_return;
    try {
        // The render loop refuses to write while this is false.
        hasDecorations_ = true; // the page's collection is made on first use
        auto awaited43 = c->evaluate(QString::fromLatin1(kSetUpScript));
        co_await std::move(awaited43);
        bool live = false;
        // A registration from before a reload does not prove that the current page still has the
        // action, so the page itself is asked; only if it says no is the action added.
        if (openAction_ && c->isReady()) {
            auto asking = c->evaluateBool(QStringLiteral("qv.hasAction('cc.findResults.open')"));
            live = co_await std::move(asking);
        }
        if (!live) {
            try {
                auto awaited44 = c->addAction(openActionSpec(), [this] { scope_.spawn([this] { return openAtCursor(); }, "open result"); });
                openAction_ = co_await std::move(awaited44);
            } catch (const DuplicateEditorActionError&) {
            }
        }
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("[find-results] setup failed: ") + QString::fromUtf8(e.what());
    }
    // Stands outside the try, so results are shown even when the setup failed. Forgetting the
    // rendered snapshot forces a full write, also if a render got through while the setup was
    // waiting.
    rendered_.reset();
    render();
}

// Keeps to one loop at a time: two loops writing text and decorations in turn could leave the
// colours of one result on the text of another.
void CcFindResultsTab::render()
{
    if (rendering_) {
        // The running loop picks the change up, or, if the page goes under it (a reload for a
        // change of language), starts again once it ended.
        renderAgain_ = true;
        return;
    }
    renderAgain_ = false;
    scope_.spawn([this] { return renderLoop(); }, "find results render");
}

Task<void> CcFindResultsTab::renderLoop()
{
    rendering_ = true;
    try {
        for (;;) {
            if (disposed_)
                break;
            // A copy, taken anew on each pass, because the state can change while the page is
            // being written.
            const FindState state = container_.read(findProvider).value();
            if (!state.results || !controller_ || !controller_->isReady() || !hasDecorations_)
                break;
            // The way out once the page is up to date. After each write the loop comes back here,
            // so results published during the write get another pass.
            if (rendered_ && rendered_->revision == state.results->revision && renderedLanguage_ == I18n::revision().value())
                break;
            // Read before the waits below: if the language changes while the page is written, the
            // older number is stored and the check above asks for another pass.
            const int language = I18n::revision().value();
            const FindResultsSnapshot snap = *state.results;
            const auto inTheLanguage = [](const QString& text) { return shownTextInTheLanguage(text).value_or(text); };
            const auto optionalInTheLanguage = [&](const std::optional<QString>& text) { return text ? std::optional<QString>(inTheLanguage(*text)) : text; };
            FormattedResults f = formatFindResults(snap.baseDir, snap.files, optionalInTheLanguage(snap.footer), inTheLanguage(snap.header), optionalInTheLanguage(snap.whereLine));
            QPointer<CodeEditorController> c = controller_;
            // The text goes first, since the decorations refer to line numbers in it.
            auto awaited45 = c->setDocumentText(QString(), f.text);
            co_await std::move(awaited45);
            Json decorations = Json::array();
            for (const FindDecoration& d : f.decorations)
                decorations.push_back(toDecoration(d));
            auto awaited46 = c->setDecorations(std::move(decorations));
            co_await std::move(awaited46);
            // Stored only once the page has taken text and decorations, so a failed write is not
            // remembered as shown.
            formatted_ = std::move(f);
            rendered_ = snap;
            renderedLanguage_ = language;
            Q_EMIT rendered(snap.revision);
        }
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("[find-results] render failed: ") + QString::fromUtf8(e.what());
    }
    // Reached after an exception as well; if the flag stayed set, each later render would only be
    // noted and never run.
    rendering_ = false;
    if (renderAgain_ && !disposed_)
        render();
}

Task<void> CcFindResultsTab::openAtCursor()
{
    if (!controller_ || !formatted_)
        co_return;
    const std::optional<std::pair<int, int>> pos = co_await controller_->position();
    // Checked again because the wait for the position gives other tasks a chance to run.
    if (!pos || !formatted_)
        co_return;
    const int index = pos->first - 1;
    // Header, blank, gap and footer lines have no target, so Enter does nothing there.
    if (index < 0 || index >= formatted_->targets.size() || !formatted_->targets[index])
        co_return;
    const ResultTarget t = *formatted_->targets[index];
    openFileInEditor(container_, t.path, t.line, t.column);
}

} // namespace tallisk
