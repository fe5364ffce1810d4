/*
 * Connects the modifier-click gesture and plain clicks inside the editor page to the application's
 * hubs. A script put into the page underlines the word under the pointer and posts events; the
 * controller passes these on as pageEvent, and onEvent hands them to the hub concerned. In the
 * other direction, a watcher registered with ViewClickHub switches click reports on and off in the
 * page.
 */
#include "app/coding/editor/cc_monaco_key_bridge.h"

#include "app/coding/editor/cc_code_editor_controller.h"

#include <QtCore/QDebug>

namespace tallisk {

namespace {

// Running it again in the same page changes nothing, as flags on the window and on each editor
// stop a second hook. hookAll retries every 300 ms until an editor exists. Losing focus clears the
// pointer cursor, because the key's release may then never reach the page. Document listeners run
// in the capture phase, before handlers deeper in the page can stop the event.
const char* const kGestureScript = R"js(
(function () {
  if (window.__qvGestureHooked) return true;
  window.__qvGestureHooked = true;
  var metaOnly = false;
  function modifierHeld(e) { return metaOnly ? !!e.metaKey : !!(e.metaKey || e.ctrlKey); }
  function isModifierKey(key) { return key === 'Meta' || (!metaOnly && key === 'Control'); }
  var style = document.createElement('style');
  style.textContent = 'body.qv-cmd-hover-cursor .monaco-editor .view-lines { cursor: pointer !important; }' +
    ' .qv-def-underline { text-decoration: underline; text-decoration-thickness: 1px; text-underline-offset: 2px; }';
  document.head.appendChild(style);
  document.addEventListener('keydown', function (e) { if (isModifierKey(e.key)) document.body.classList.add('qv-cmd-hover-cursor'); }, true);
  document.addEventListener('keyup', function (e) { if (isModifierKey(e.key)) document.body.classList.remove('qv-cmd-hover-cursor'); }, true);
  window.addEventListener('blur', function () { document.body.classList.remove('qv-cmd-hover-cursor'); });
  function hook(ed) {
    if (ed.__qvGestureHooked) return;
    ed.__qvGestureHooked = true;
    var deco = ed.createDecorationsCollection();
    ed.onMouseMove(function (ev) {
      var pos = ev.target && ev.target.position;
      var model = ed.getModel();
      if (!modifierHeld(ev.event) || !pos || !model) { deco.clear(); return; }
      var word = model.getWordAtPosition(pos);
      if (!word) { deco.clear(); return; }
      deco.set([{ range: new monaco.Range(pos.lineNumber, word.startColumn, pos.lineNumber, word.endColumn),
                  options: { inlineClassName: 'qv-def-underline', stickiness: 1 } }]);
    });
    ed.onMouseLeave(function () { deco.clear(); });
    ed.onMouseDown(function (ev) {
      var pos = ev.target && ev.target.position;
      if (!ev.event.leftButton || !modifierHeld(ev.event) || !pos) return;
      deco.clear();
      window.__qvPost('qvGoToDefinition', { line: pos.lineNumber, column: pos.column });
    });
  }
  function hookAll() {
    var eds = (window.monaco && monaco.editor.getEditors()) || [];
    if (!eds.length) { setTimeout(hookAll, 300); return; }
    eds.forEach(hook);
  }
  hookAll();
  document.addEventListener('mousedown', function (e) {
    if (window.__qvViewClickWatch && e.button === 0 && !e.metaKey && !e.ctrlKey) window.__qvPost('qvViewClick', {});
  }, true);
  return true;
})()
)js";

} // namespace

// The controller must not be null here. It is not owned, and the script goes in only when
// installGestures is called.
MonacoGestureBridge::MonacoGestureBridge(CodeEditorController* controller, QObject* parent) : QObject(parent), controller_(controller)
{
    attached_ = true;
    connect(controller, &CodeEditorController::pageEvent, this, &MonacoGestureBridge::onEvent);
}

MonacoGestureBridge::~MonacoGestureBridge()
{
    dispose();
}

QString MonacoGestureBridge::gestureScript()
{
    // Read as Latin-1, so the script must stay within that set; UTF-8 characters beyond ASCII
    // would come out garbled.
    return QString::fromLatin1(kGestureScript);
}

void MonacoGestureBridge::installGestures()
{
    if (!attached_ || !controller_)
        return;
    scope_.spawn([this]() -> Task<void> {
        try {
            auto awaited47 = controller_->evaluate(gestureScript());
            co_await std::move(awaited47);
        } catch (const std::exception& e) {
            qDebug().noquote() << QStringLiteral("[monaco-gesture] install failed: ") + QString::fromUtf8(e.what());
            co_return;
        }
        // dispose may have run while the script was being evaluated, so the state is checked again
        // before registering.
        if (!attached_ || clickWatcher_)
            co_return;
        QPointer<CodeEditorController> controller = controller_;
        // Holds a guarded pointer to the controller and not the bridge, so a late call finds null
        // once the controller is gone.
        clickWatcher_ = std::make_shared<std::function<void(bool)>>([controller](bool on) {
            if (!controller)
                return;
            CodeEditorController* c = controller;
            // The pointer and flag are passed as parameters because a coroutine copies those into
            // its own frame. Captures would live in this temporary lambda, which is gone once the
            // statement ends.
            spawnDetached([](QPointer<CodeEditorController> c, bool on) -> Task<void> {
                try {
                    if (c)
                        { auto awaited48 = c->evaluate(QStringLiteral("(window.__qvViewClickWatch = %1, true)").arg(on ? "true" : "false")); co_await std::move(awaited48); }
                } catch (...) {
                }
            }(QPointer<CodeEditorController>(c), on), "view click watch");
        });
        ViewClickHub::registerWatcher(clickWatcher_);
    }, "monaco gestures");
}

// Can run more than once: explicitly, and again from the destructor. It is final, since attached_
// is set only in the constructor and installGestures does nothing without it.
void MonacoGestureBridge::dispose()
{
    if (clickWatcher_) {
        // The hub is given the same pointer that was registered, so this comes before the reset.
        ViewClickHub::unregisterWatcher(clickWatcher_);
        clickWatcher_.reset();
    }
    if (controller_)
        disconnect(controller_, nullptr, this, nullptr);
    attached_ = false;
}

void MonacoGestureBridge::onEvent(const QString& name, const Json& data)
{
    if (name == QLatin1String("qvGoToDefinition")) {
        // An event lacking either number is dropped without a call. The cast cuts off fractions,
        // so 12.7 becomes 12.
        if (data.contains("line") && data.contains("column") && data["line"].is_number() && data["column"].is_number()
            && data["line"].get<double>() < 1e9 && data["column"].get<double>() < 1e9)
            MonacoGestureHub::goToDefinition(static_cast<int>(data["line"].get<double>()), static_cast<int>(data["column"].get<double>()));
    } else if (name == QLatin1String("qvViewClick")) {
        ViewClickHub::notifyClick();
    }
}

} // namespace tallisk
