/*
 * Routes an edit command to the first receiver that can take it: the explorer's undo step, the
 * active editor's command target, or a method of the focused widget found by name. Focus inside a
 * text field skips the first two, so the field's own editing wins there. The explorer's
 * registration lives in one process-wide slot, whose serial ties each release operation to the
 * registration it came from. Asynchronous steps are started detached, so the dispatching caller
 * never sees their outcome.
 */
#include "keybindings/app_edit_intent.h"

#include "app/components/app_toast.h"
#include "keybindings/app_command.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QPointer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QTextEdit>

#include <memory>

namespace tallisk {

namespace {

struct ExplorerSlot {
    // Grows by one with each registration and is left unchanged on release, so an old release
    // operation cannot match a later registration.
    quint64 serial = 0;
    std::shared_ptr<AppEditExplorerUndo> registration;
};

ExplorerSlot& explorerSlot()
{
    static ExplorerSlot slot;
    return slot;
}

bool isTextField(QWidget* w)
{
    // A widget nested inside a text field counts as the field; a null widget gives false.
    for (; w; w = w->parentWidget())
        if (qobject_cast<QLineEdit*>(w) || qobject_cast<QTextEdit*>(w) || qobject_cast<QPlainTextEdit*>(w))
            return true;
    return false;
}

const char* slotName(AppEditIntent intent)
{
    switch (intent) {
    case AppEditIntent::undo: return "undo";
    case AppEditIntent::redo: return "redo";
    case AppEditIntent::cut: return "cut";
    case AppEditIntent::copy: return "copy";
    case AppEditIntent::paste: return "paste";
    case AppEditIntent::selectAll: return "selectAll";
    }
    return "";
}

// Takes the pointer by value, so the coroutine keeps the registration alive even when the slot is
// emptied or replaced while the step is suspended.
Task<void> runExplorerUndo(std::shared_ptr<AppEditExplorerUndo> registration, bool redo)
{
    // Captured first: the explorer may close while the step runs.
    QPointer<QWidget> overlay = AppToast::captureOverlay(QApplication::activeWindow());
    const QStringList errors = co_await registration->perform(redo);
    // The overlay pointer turns null if its widget is destroyed during the step; the errors are
    // then dropped.
    if (errors.isEmpty() || !overlay)
        co_return;
    const QString joined = errors.join(QStringLiteral(", "));
    AppToast::showOnOverlay(overlay,
                            redo ? I(QStringLiteral("Redo failed: {errors}"), {{QStringLiteral("errors"), joined}})
                                 : I(QStringLiteral("Undo failed: {errors}"), {{QStringLiteral("errors"), joined}}),
                            {AppToastType::error});
}

// The id is taken by value because the caller's string is a local that may be gone when the
// coroutine resumes.
Task<void> invokeTarget(QString id)
{
    co_await AppCommandTargets::instance().invoke(id);
}

} // namespace

std::function<void()> registerAppEditExplorerUndo(AppEditExplorerUndo registration)
{
    ExplorerSlot& slot = explorerSlot();
    // If A registers with serial 1 and B with serial 2, A's release later compares 1 with 2 and
    // leaves B in place.
    slot = {slot.serial + 1, std::make_shared<AppEditExplorerUndo>(std::move(registration))};
    return [serial = slot.serial] {
        if (explorerSlot().serial == serial)
            explorerSlot().registration.reset();
    };
}

void dispatchAppEditIntent(AppEditIntent intent)
{
    QWidget* focus = QApplication::focusWidget();
    const bool inTextField = isTextField(focus);
    auto& targets = AppCommandTargets::instance();
    if (intent == AppEditIntent::copy && !inTextField) {
        const QString id = QStringLiteral("app.edit.copy.activeEditor");
        if (targets.hasTarget(id)) {
            spawnDetached(invokeTarget(id), "edit copy");
            return;
        }
    }
    if ((intent == AppEditIntent::undo || intent == AppEditIntent::redo) && !inTextField) {
        const bool redo = intent == AppEditIntent::redo;
        // Both functions are tested first, since calling an empty std::function throws. When
        // canHandle declines, the command falls through to the active editor.
        if (auto registration = explorerSlot().registration;
            registration && registration->canHandle && registration->perform && registration->canHandle(redo)) {
            spawnDetached(runExplorerUndo(registration, redo), "explorer undo");
            return;
        }
        const QString id = redo ? QStringLiteral("app.edit.redo.activeEditor") : QStringLiteral("app.edit.undo.activeEditor");
        if (targets.hasTarget(id)) {
            spawnDetached(invokeTarget(id), "edit undo");
            return;
        }
    }
    // The focused control's own action, where it has one.
    const QByteArray signature = QByteArray(slotName(intent)) + "()";
    // The lookup needs the full signature, such as "copy()", while the invocation takes the bare
    // name. A control without that method is left alone.
    if (focus && focus->metaObject()->indexOfMethod(signature.constData()) >= 0)
        QMetaObject::invokeMethod(focus, slotName(intent));
}

} // namespace tallisk
