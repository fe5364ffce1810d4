/*
 * Builds the form for adding or changing a bookmark or folder and runs its save. The container's
 * library controller supplies the folder choices and carries out the change; the form keeps the
 * chosen folder in parentId_, apart from the select widget, which is rebuilt whenever the library
 * changes. A save locks the fields through saving_, then either emits saved(), which closes the
 * dialog, or unlocks them and shows the error. The action buttons are made outside the form and
 * must be handed over with attach().
 */
#include "app/coding/browser/cc_browser_bookmark_editor.h"
#include "app/components/account_overlays.h"
#include "platform/outside_text.h"

#include "app/coding/browser/cc_browser_library_providers.h"
#include "app/coding/browser/cc_browser_search.h"
#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_label.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_select.h"
#include "app/components/app_text_field.h"
#include "services/browser/browser_library_repository.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"
#include "utils/shown_failure.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {
const TypedTextKind bookmarkEditorText("bookmark-editor");
} // namespace

using namespace AppColors;

CcBrowserBookmarkEditor::CcBrowserBookmarkEditor(StateContainer& container, BrowserBookmarkEditArgs args, QWidget* parent)
    : QWidget(parent), container_(container), args_(std::move(args))
{
    setObjectName(QStringLiteral("bookmarkEditor"));
    // An existing bookmark decides by its own kind; args_.folder counts only when something new is
    // made.
    folder_ = args_.bookmark ? args_.bookmark->isFolder() : args_.folder;
    controller_ = &container.read(browserLibraryProvider);
    // An edited entry keeps its own parent. Without one, the caller's parentId is used, and if
    // that is empty too the choice is the Bookmarks Bar.
    parentId_ = args_.bookmark && args_.bookmark->parentId ? args_.bookmark->parentId : args_.parentId;
    titleText_ = new AppTextController(args_.bookmark ? args_.bookmark->title.unshownText() : args_.title.value_or(QString()), this);
    urlText_ = new AppTextController(args_.bookmark ? args_.bookmark->url.value_or(QString()) : args_.url.value_or(QString()), this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    AppTextFieldOptions name;
    name.controller = titleText_;
    name.label = I(QStringLiteral("Name"));
    name.autofocus = true;
    name.validator = [](const QString& text) -> std::optional<QString> {
        if (text.trimmed().isEmpty())
            return I(QStringLiteral("Enter a name"));
        return std::nullopt;
    };
    name_ = new AppTextField(name);
    name_->setObjectName(QStringLiteral("bookmarkName"));
    layout->addWidget(name_);
    // Enter in the name saves a folder; a page still needs its address.
    connect(name_, &AppTextField::submitted, this, [this] {
        if (folder_)
            spawnDetached(save(), "bookmark editor save");
    });
    if (!folder_) {
        AppTextFieldOptions url;
        url.controller = urlText_;
        url.label = I(QStringLiteral("URL"));
        url.keyboardType = AppKeyboardType::url;
        // Normalizes the text just as save() does, so the address checked here is the address
        // sent. The result of browserBookmarkUrl is only tested for presence.
        url.validator = [](const QString& text) -> std::optional<QString> {
            const QString trimmed = text.trimmed();
            if (trimmed.isEmpty() || !browserBookmarkUrl(normalizeNavigableUrl(trimmed)))
                return I(QStringLiteral("Enter an HTTP or HTTPS address"));
            return std::nullopt;
        };
        url_ = new AppTextField(url);
        url_->setObjectName(QStringLiteral("bookmarkUrl"));
        layout->addWidget(url_);
        connect(url_, &AppTextField::submitted, this, [this] { spawnDetached(save(), "bookmark editor save"); });
    }
    // A fixed place in the layout: each rebuilt select goes in here and so stays between the
    // address and the error line.
    selectSlot_ = new QWidget;
    auto* slot = new QVBoxLayout(selectSlot_);
    slot->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(selectSlot_);
    errorLabel_ = appLabel({}, 12, color(danger));
    errorLabel_->setObjectName(QStringLiteral("bookmarkEditorError"));
    errorLabel_->setWordWrap(true);
    errorLabel_->setTextFormat(Qt::PlainText);
    errorLabel_->hide();
    layout->addWidget(errorLabel_);
    rebuildFolders();
    container.watch(browserLibraryProvider, this, [this] { rebuildFolders(); });
}

CcBrowserBookmarkEditor::~CcBrowserBookmarkEditor() = default;

QString CcBrowserBookmarkEditor::heading() const
{
    if (args_.bookmark)
        return folder_ ? I(QStringLiteral("Edit Folder")) : I(QStringLiteral("Edit Bookmark"));
    return folder_ ? I(QStringLiteral("Add Folder")) : I(QStringLiteral("Add Bookmark"));
}

// Replaces the folder select with one that lists the library's current folders. The user's choice
// survives because it is read back from parentId_, not from the old widget.
void CcBrowserBookmarkEditor::rebuildFolders()
{
    // Watching may outlive the account's controller; a replaced one closes the dialog.
    if (!controller_ || controller_->isDisposed())
        return;
    const auto& state = controller_->value();
    // While the library reloads, a value it still holds is used. In the error state, or before the
    // first load, only the Bookmarks Bar is offered.
    const BrowserLibrarySnapshot* snapshot =
        state.kind != AsyncValue<BrowserLibrarySnapshot>::Kind::error && state.value ? &*state.value : nullptr;
    QList<AppSelectOption> options{{QString(), I(QStringLiteral("Bookmarks Bar"))}};
    if (snapshot) {
        // A folder never goes into itself or below itself.
        const QSet<QString> excluded = args_.bookmark ? snapshot->descendantsOf(args_.bookmark->id) : QSet<QString>();
        for (const BrowserBookmark& b : snapshot->bookmarks())
            if (b.isFolder() && !excluded.contains(b.id))
                options << AppSelectOption{b.id, snapshot->folderPath(b.id, I(QStringLiteral("Bookmarks Bar")))};
    }
    // The old select leaves the layout at once but is deleted later, so a handler of its own that
    // is still running can finish.
    if (select_) {
        select_->hide();
        select_->setParent(nullptr);
        select_->deleteLater();
    }
    AppSelect::Options o;
    o.value = parentId_.value_or(QString());
    o.options = options;
    o.label = I(QStringLiteral("Folder"));
    o.enabled = !saving_;
    o.appearance = AppSelectAppearance::outlined;
    select_ = new AppSelect(o);
    select_->setObjectName(QStringLiteral("bookmarkFolder"));
    // The Bookmarks Bar has the empty id in the list, which is turned back into "no parent" here.
    connect(select_, &AppSelect::changed, this, [this](const QVariant& v) {
        const QString id = v.toString();
        parentId_ = id.isEmpty() ? std::nullopt : std::optional<QString>(id);
    });
    selectSlot_->layout()->addWidget(select_);
}

// Until this call both buttons are null and refresh() passes over them; the refresh here brings
// them in line with the current state.
void CcBrowserBookmarkEditor::attach(AppActionButton* cancel, AppActionButton* save)
{
    cancel_ = cancel;
    save_ = save;
    refresh();
}

// Carries saving_ and error_ over to the widgets. Nothing else does so, hence every change to
// either must be followed by this call.
void CcBrowserBookmarkEditor::refresh()
{
    name_->setFieldEnabled(!saving_);
    if (url_)
        url_->setFieldEnabled(!saving_);
    if (select_)
        select_->setSelectEnabled(!saving_);
    setPlainText(errorLabel_, error_.value_or(QString()));
    errorLabel_->setVisible(error_.has_value());
    if (cancel_)
        cancel_->setEnabled(!saving_);
    if (save_) {
        save_->setEnabled(!saving_);
        save_->setText(saving_ ? I(QStringLiteral("Saving…")) : I(QStringLiteral("Save")));
        // The two captions differ in width, so the layout has to ask for the size again.
        save_->updateGeometry();
    }
}

// Checks the fields, sends the change through the controller and reports the outcome. Enter in a
// field and the Save button both lead here, so a call during a running save returns without doing
// anything.
Task<void> CcBrowserBookmarkEditor::save()
{
    QPointer<BrowserLibraryController> controller = controller_;
    if (!controller || controller->isDisposed() || saving_)
        co_return;
    bool valid = name_->validate();
    // validate() stands before "&& valid" so that it runs even when the name has failed, and both
    // fields show their errors together.
    if (url_)
        valid = url_->validate() && valid;
    if (!valid)
        co_return;
    // No id asks the repository for a new entry; an id changes the existing one.
    const std::optional<QString> id = args_.bookmark ? std::optional<QString>(args_.bookmark->id) : std::nullopt;
    const QString title = titleText_->text();
    const std::optional<QString> url = folder_ ? std::nullopt : std::optional<QString>(normalizeNavigableUrl(urlText_->text().trimmed()));
    const std::optional<QString> parent = parentId_;
    saving_ = true;
    error_.reset();
    refresh();
    // The dialog can be closed while the save runs, so no member may be touched after the wait
    // until this pointer has been checked. The action itself captures copies and does not need the
    // form.
    QPointer<CcBrowserBookmarkEditor> alive(this);
    std::optional<QString> failure;
    try {
        auto work = controller->mutate(
            [id, parent, title, url](BrowserLibraryRepository& r) { return r.saveBookmark(id, parent, title, url); });
        co_await std::move(work);
    } catch (...) {
        failure = shownFailureText(std::current_exception());
    }
    if (!alive)
        co_return;
    if (failure) {
        saving_ = false;
        error_ = failure;
        refresh();
        co_return;
    }
    // saving_ stays true after a success, so no second save can start while the dialog is closing.
    Q_EMIT saved();
}

// The shell needs the buttons and the heading when it is built, so the editor comes first and
// receives its buttons afterwards. Cancel closes the route without a value, a save closes it with
// true.
AppDialogRoute* openBrowserBookmarkEditor(QWidget* context, StateContainer& container, BrowserBookmarkEditArgs args)
{
    auto* editor = new CcBrowserBookmarkEditor(container, std::move(args));
    auto* cancel = new AppActionButton(I(QStringLiteral("Cancel")), AppActionKind::secondary);
    cancel->setObjectName(QStringLiteral("bookmarkEditorCancel"));
    auto* save = new AppActionButton(I(QStringLiteral("Save")), AppActionKind::primary);
    save->setObjectName(QStringLiteral("bookmarkEditorSave"));
    AppDialogShell::Options options;
    options.title = editor->heading();
    options.body = editor;
    options.actions = {cancel, AppDialogShell::hSpacer(8), save};
    options.width = 420;
    options.maxHeight = 620;
    auto* route = new AppDialogRoute(context->window(), new AppDialogShell(options));
    editor->attach(cancel, save);
    keepTypedText(route, bookmarkEditorText);
    cancel->onPressed([route] { route->close(); });
    save->onPressed([editor] { spawnDetached(editor->save(), "bookmark editor save"); });
    QObject::connect(editor, &CcBrowserBookmarkEditor::saved, route, [route] { route->close(true); });
    // The form is tied to one controller; when the account's library is replaced, the dialog
    // closes rather than saving into another.
    closeWhenBrowserLibraryReplaced(route, container, &container.read(browserLibraryProvider));
    return route;
}

// Finishes when the dialog closes, whichever way that happens; the result is dropped, so callers
// cannot tell a save from a cancel.
Task<void> editBrowserBookmark(QWidget* context, StateContainer& container, BrowserBookmarkEditArgs args)
{
    if (!context)
        co_return;
    AppDialogRoute* route = openBrowserBookmarkEditor(context, container, std::move(args));
    auto closing = appDialogResult(route);
    co_await std::move(closing);
}

} // namespace tallisk
