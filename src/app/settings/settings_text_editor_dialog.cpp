/*
 * Shows a multi-line text with Cancel and Save and runs the caller's asynchronous save on it. Save
 * goes through save(), which starts runSave() in scope_; success closes the route with the text as
 * its result, failure leaves the dialog open for another try. saving_ and error_ hold the state
 * and sync() copies them to the widgets, so a change that should show needs a sync() after it.
 */
#include "app/settings/settings_text_editor_dialog.h"

#include "app/components/account_overlays.h"

#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_text_field.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/shown_failure.h"

namespace tallisk {

namespace {
const TypedTextKind settingsTextEditorText("settings-text");
} // namespace

SettingsTextEditorDialog* SettingsTextEditorDialog::open(QWidget* context, const QString& title, const QString& initialValue, Save onSave)
{
    return new SettingsTextEditorDialog(context, title, initialValue, std::move(onSave));
}

SettingsTextEditorDialog::SettingsTextEditorDialog(QWidget* context, const QString& title, const QString& initialValue, Save onSave)
    : onSave_(std::move(onSave))
{
    AppTextFieldOptions fo;
    fo.initialValue = initialValue;
    fo.minLines = 3;
    fo.maxLines = 14;
    fo.keyboardType = AppKeyboardType::multiline;
    field_ = new AppTextField(fo);
    field_->setObjectName(QStringLiteral("settingsTextEditorField"));
    cancel_ = new AppActionButton(I(QStringLiteral("Cancel")), AppActionKind::text);
    cancel_->setObjectName(QStringLiteral("settingsTextEditorCancel"));
    save_ = new AppActionButton(I(QStringLiteral("Save")), AppActionKind::primary);
    save_->setObjectName(QStringLiteral("settingsTextEditorSave"));
    AppDialogShell::Options so;
    so.title = title;
    so.body = field_;
    so.actions = {cancel_, save_};
    so.width = 560;
    so.maxHeight = 620;
    auto* shell = new AppDialogShell(so);
    route_ = new AppDialogRoute(context->window(), shell);
    // The dialog object lives as long as its route.
    setParent(route_);
    keepTypedText(route_, settingsTextEditorText, title);
    // Cancel does nothing during a save, so it cannot close the route under a running write.
    // route_ is a QPointer and turns null once the route is destroyed.
    cancel_->onPressed([this] {
        if (!saving_ && route_)
            route_->close();
    });
    save_->onPressed([this] { save(); });
    route_->show();
    field_->focusInput();
}

void SettingsTextEditorDialog::save()
{
    // save() is public, so disabling the button is not enough to keep a second write from
    // starting.
    if (saving_)
        return;
    saving_ = true;
    error_.reset();
    sync();
    // The text is taken now and passed by value, so the coroutine keeps its own copy after this
    // lambda is gone.
    scope_.spawn([this, text = field_->text()] { return runSave(text); }, "settings text editor save");
}

Task<void> SettingsTextEditorDialog::runSave(QString text)
{
    co_await scope_.enter();
    try {
        co_await onSave_(text);
    } catch (const CancelledError&) {
        // Cancellation is passed on rather than shown as a failure, and no widget is touched on
        // the way.
        throw;
    } catch (...) {
        saving_ = false;
        error_ = shownFailureText(std::current_exception());
        sync();
        co_return;
    }
    // The route may have gone while the save was awaited. saving_ stays true here, so the buttons
    // remain disabled while the dialog closes.
    if (route_)
        route_->close(QVariant(text));
}

void SettingsTextEditorDialog::sync()
{
    field_->setErrorText(error_);
    field_->setFieldEnabled(!saving_);
    save_->setText(saving_ ? I(QStringLiteral("Saving…")) : I(QStringLiteral("Save")));
    save_->setEnabled(!saving_);
    cancel_->setEnabled(!saving_);
}

} // namespace tallisk
