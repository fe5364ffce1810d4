/*
 * Builds the text-input, confirm and close-window dialogs and the application's file chooser. Each
 * open() creates the widgets, hands them to a shell, puts the shell in a route over the window of
 * the given context, and wires the buttons to close that route with a QVariant. The matching
 * coroutine waits through appDialogResult and decodes the value, an invalid one meaning dismissed.
 * The payload's shape (a string, a list of bools, a list of ints) is agreed only between the two
 * halves, so both must change together. The chooser functions stand apart and keep an open
 * QFileDialog in the interface language.
 */
#include "app/components/app_dialogs.h"
#include "app/components/account_overlays.h"

#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_control_metrics.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_text_field.h"
#include "app/components/shown_texts_language.h"
#include "platform/outside_text.h"
#include "utils/async/completer.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"

#include <QtCore/QFileInfo>
#include <QtCore/QIdentityProxyModel>
#include <QtCore/QVariant>
#include <QtGui/QFileSystemModel>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>

namespace tallisk {

namespace {
const TypedTextKind textInputText("text-input");
} // namespace

using namespace AppColors;

// Turns the route's signals into one awaitable value. Both handlers hold a copy of the completer,
// and a route that closes and then deletes itself reaches both, so this relies on the first
// completion being the one that counts. Call it before the route can close: a later connection
// would miss the result and see only the destruction.
Task<QVariant> appDialogResult(AppDialogRoute* route)
{
    Completer<QVariant> done;
    QObject::connect(route, &AppDialogRoute::closed, route, [done](const QVariant& v) mutable { done.complete(v); });
    // A route that goes with its window without closing counts as dismissed.
    QObject::connect(route, &QObject::destroyed, [done]() mutable { done.complete(QVariant()); });
    const QVariant v = co_await done.future();
    co_return v;
}

namespace {

QWidget* gap(int h)
{
    auto* w = new QWidget;
    w->setFixedHeight(h);
    return w;
}

// A checkbox row that toggles when clicked anywhere on it.
class CheckRow : public QWidget {
public:
    // The label wraps, so the row grows in height with a long text. A style without a colour falls
    // back to ink.
    CheckRow(const QString& label, const AppTextStyle& style)
    {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 2, 0, 2);
        row->setSpacing(6);
        box = new QCheckBox(this);
        // Top alignment keeps the box beside the first line when the label wraps.
        row->addWidget(box, 0, Qt::AlignTop);
        auto* text = plainLabel(label, this);
        text->setWordWrap(true);
        text->setFont(AppControlStyles::resolve(style).font());
        QPalette p = text->palette();
        p.setColor(QPalette::WindowText, style.color.value_or(color(ink)));
        text->setPalette(p);
        row->addWidget(text, 1);
        setCursor(Qt::PointingHandCursor);
    }
    // Public because the dialogs read its state at the moment a button closes them.
    QCheckBox* box;

protected:
    // Clicks on the label arrive here because a plain label leaves them to its parent. Left clicks
    // on the box itself are consumed by the box, so one click never toggles twice.
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        if (e->button() == Qt::LeftButton)
            box->toggle();
    }
};

} // namespace

AppDialogRoute* AppTextInputDialog::open(QWidget* context, const QString& message, const QString& title, Options options)
{
    auto* field = new AppTextField({.hint = options.hintText, .initialValue = options.initialText});
    // The defaults are English keys; a caller's own label has no entry and reads as given.
    auto* cancel = new AppActionButton(I(options.cancelLabel), AppActionKind::secondary);
    auto* confirm = new AppActionButton(I(options.confirmLabel), AppActionKind::primary);
    auto* shell = new AppDialogShell({.title = title,
                                      .subtitle = message,
                                      .children = {gap(16), field},
                                      .actions = {cancel, AppDialogShell::hSpacer(8), confirm}});
    auto* route = new AppDialogRoute(context->window(), shell);
    // The string joins title and message, so two prompts that share a title but ask different
    // things pass different strings.
    keepTypedText(route, textInputText, title + u'\n' + message);
    const auto update = [field, confirm] { confirm->setEnabled(!field->text().trimmed().isEmpty()); };
    // Run once by hand, as the button has to match the initial text before any edit: an initial
    // text of three spaces trims to nothing and starts with the button disabled.
    update();
    // Shared by the button and the field's Enter. Enter does not pass through the button's enabled
    // state, so the blank check is repeated here; a blank text leaves the dialog open.
    const auto accept = [route, field] {
        const QString t = field->text().trimmed();
        if (!t.isEmpty())
            route->close(t);
    };
    QObject::connect(field, &AppTextField::changed, confirm, update);
    QObject::connect(field, &AppTextField::submitted, route, accept);
    confirm->onPressed(accept);
    cancel->onPressed([route] { route->close(); });
    return route;
}

// The strings are taken by value so that the coroutine's frame owns them across the suspension. An
// empty string is never returned, since open() refuses to close with blank text.
Task<std::optional<QString>> AppTextInputDialog::show(QWidget* context, QString message, QString title, Options options)
{
    AppDialogRoute* route = open(context, message, title, std::move(options));
    const QVariant v = co_await appDialogResult(route);
    co_return v.isValid() ? std::optional<QString>(v.toString()) : std::nullopt;
}

AppDialogRoute* AppConfirmDialog::open(QWidget* context, const QString& confirmLabel, const QString& title, Options options)
{
    QList<QWidget*> children;
    // Stays null without a checkbox label; the confirm handler tests it before reading the box.
    CheckRow* check = nullptr;
    if (options.checkboxLabel) {
        check = new CheckRow(*options.checkboxLabel, {.size = 12, .weight = 400, .lineHeight = 1.4, .color = color(muted)});
        children = {gap(8), check};
    }
    auto* cancel = new AppActionButton(I(options.cancelLabel), AppActionKind::secondary);
    // Unlike the cancel label, this one is not looked up in the catalog, so callers pass it
    // already translated.
    auto* confirm = new AppActionButton(confirmLabel, AppActionKind::primary);
    confirm->setDestructive(options.destructive);
    auto* shell = new AppDialogShell({.title = title,
                                      .subtitle = options.detail,
                                      .children = children,
                                      .actions = {cancel, AppDialogShell::hSpacer(8), confirm}});
    auto* route = new AppDialogRoute(context->window(), shell);
    // The buttons live inside the route, so their actions never outlive it.
    cancel->onPressed([route] { route->close(QVariant::fromValue(QList<bool>{false, false})); });
    // The list holds confirmed, then checked. Cancel sends false for both whatever the box shows,
    // so a tick counts only together with a confirmation.
    confirm->onPressed([route, check] {
        route->close(QVariant::fromValue(QList<bool>{true, check && check->box->isChecked()}));
    });
    return route;
}

// Tells two refusals apart: Cancel yields a result with confirmed false, while a dismissed route
// yields nothing. Callers that treat them alike must check for both.
Task<std::optional<ConfirmResult>> AppConfirmDialog::result(AppDialogRoute* route)
{
    const QVariant v = co_await appDialogResult(route);
    if (!v.isValid())
        co_return std::nullopt;
    // value() gives false for a missing entry, so a payload of another shape reads as not
    // confirmed.
    const auto pair = v.value<QList<bool>>();
    co_return ConfirmResult{pair.value(0), pair.value(1)};
}

Task<std::optional<ConfirmResult>> AppConfirmDialog::show(QWidget* context, QString confirmLabel, QString title,
                                                          Options options)
{
    // Without the box the checked flag is always false here; a caller who needs it uses open() and
    // then result().
    options.checkboxLabel.reset();
    AppDialogRoute* route = open(context, confirmLabel, title, std::move(options));
    co_return co_await result(route);
}

// Puts its heading among the children instead of the shell's title, so that it can have its own
// font and spacing. With toTray false only the wording changes: the middle button still reports
// minimizeToTray, and the caller has to act on it as a plain minimise.
AppDialogRoute* CloseWindowDialog::open(QWidget* context, bool toTray, int waitingPrompts)
{
    QWidget* win = context->window();
    auto* title = plainLabel(I(QStringLiteral("Close Window")));
    title->setFont(AppControlStyles::resolve({.size = 12, .weight = 900, .lineHeight = 1.4}).font());
    auto* question = plainLabel(toTray ? I(QStringLiteral("Quit the app, or minimize it to the system tray and keep it running in the background?"))
                                       : I(QStringLiteral("Quit the app, or minimize the window?")));
    question->setWordWrap(true);
    question->setFont(AppControlStyles::resolve({.size = 12, .lineHeight = 1.4}).font());
    QPalette qp = question->palette();
    qp.setColor(QPalette::WindowText, color(slate));
    question->setPalette(qp);
    QPalette tp = title->palette();
    tp.setColor(QPalette::WindowText, color(ink));
    title->setPalette(tp);
    QList<QWidget*> body{title, gap(6), question, gap(6)};
    if (waitingPrompts > 0) {
        auto* waiting = plainLabel(ICount(waitingPrompts, QStringLiteral("1 queued prompt has not been sent. It stays in its conversation and is sent when you send again there."),
                                          QStringLiteral("{count} queued prompts have not been sent. They stay in their conversations and are sent when you send again there.")));
        waiting->setObjectName(QStringLiteral("closeWindowWaitingPrompts"));
        waiting->setWordWrap(true);
        waiting->setFont(question->font());
        waiting->setPalette(qp);
        body << waiting << gap(6);
    }
    auto* remember = new CheckRow(I(QStringLiteral("Remember my choice")), {.size = 12, .color = color(ink)});
    body << remember;
    auto* cancel = new AppActionButton(I(QStringLiteral("Cancel")), AppActionKind::secondary);
    auto* tray = new AppActionButton(toTray ? I(QStringLiteral("Minimize to tray")) : I(QStringLiteral("Minimize")), AppActionKind::secondary);
    auto* quit = new AppActionButton(I(QStringLiteral("Quit the app")), AppActionKind::primary);
    quit->setDestructive(true);
    // As wide as the content needs, at least 380 and at most half the window; the lower
    // bound wins on narrow windows.
    const int natural = cancel->sizeHint().width() + tray->sizeHint().width() + quit->sizeHint().width() + 16 + 40;
    // With buttons adding up to 300, natural is 356: a 1000 px window gives min(356, 500) = 356,
    // raised to 380. With buttons adding up to 500, natural is 556 and the same window caps it at
    // 500. In a 600 px window the cap of 300 loses to 380.
    const int width = std::max(380, std::min(natural, win->width() / 2));
    auto* shell = new AppDialogShell({.children = body,
                                      .actions = {cancel, tray, quit},
                                      .width = width,
                                      .actionsGap = 6});
    auto* route = new AppDialogRoute(win, shell);
    // Cancel closes without a value here, so it reads the same as a click outside, unlike in the
    // confirm dialog.
    cancel->onPressed([route] { route->close(); });
    // The list holds the behaviour as a number, then the tick as 0 or 1: minimising with the box
    // ticked sends {1, 1}. The numbers follow the order of CloseBehavior and are cast back in
    // show().
    tray->onPressed([route, remember] {
        route->close(QVariant::fromValue(QList<int>{int(CloseBehavior::minimizeToTray), remember->box->isChecked()}));
    });
    quit->onPressed([route, remember] {
        route->close(QVariant::fromValue(QList<int>{int(CloseBehavior::quit), remember->box->isChecked()}));
    });
    return route;
}

Task<std::optional<CloseWindowChoice>> CloseWindowDialog::show(QWidget* context, bool toTray, int waitingPrompts)
{
    AppDialogRoute* route = open(context, toTray, waitingPrompts);
    const QVariant v = co_await appDialogResult(route);
    if (!v.isValid())
        co_return std::nullopt;
    const auto pair = v.value<QList<int>>();
    co_return CloseWindowChoice{CloseBehavior(pair.value(0)), pair.value(1) != 0};
}

namespace {

// The kind and date columns of the chooser's list in the interface language: the toolkit's own
// translations leave the kind in English, and it writes dates in the system's locale.
class InterfaceLanguageProxy : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;
    // Replaces only the display text of columns 2 and 3. Everything else, including a source that
    // is not a file system model, goes through the base class, which does its own index mapping.
    QVariant data(const QModelIndex& index, int role) const override
    {
        auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
        if (role != Qt::DisplayRole || !files || (index.column() != 2 && index.column() != 3))
            return QIdentityProxyModel::data(index, role);
        // The file system model understands only its own indexes, so the proxy's index is mapped
        // before it is asked.
        const QModelIndex at = mapToSource(index);
        if (index.column() == 3) {
            const QDateTime when = files->lastModified(at);
            return when.isValid() ? QLocale().toString(when, QLocale::ShortFormat) : QString();
        }
        const QFileInfo info = files->fileInfo(at);
        // Folders are tested before suffixes, so a folder called "a.b" still reads as a folder.
        // For files only the last suffix counts: "x.tar.gz" gives "gz".
        if (info.isDir())
            return I(QStringLiteral("Folder"));
        if (!info.suffix().isEmpty())
            return I(QStringLiteral("{suffix} File"), {{QStringLiteral("suffix"), info.suffix()}});
        return I(QStringLiteral("File"));
    }
};

// The filters as they were given, beside the chooser that parses them into strings of its own.
constexpr const char* kGivenFiltersProperty = "tallisk.givenNameFilters";

// At a change of the language the chooser's filters are set again from the catalog texts they
// were given as, the one chosen staying chosen, and its places list is built anew, so that it
// names the computer in the new language too.
void followTheLanguage(QFileDialog* dialog)
{
    watchI18n(dialog, [dialog] {
        const QStringList given = dialog->property(kGivenFiltersProperty).toStringList();
        if (!given.isEmpty()) {
            // The position has to be read before the list is replaced, as the selected text exists
            // only in the old language. A selection that is not found gives -1, which is raised to
            // the first filter.
            const qsizetype chosen = std::max<qsizetype>(0, dialog->nameFilters().indexOf(dialog->selectedNameFilter()));
            QStringList now;
            // Each change starts from the filters as first given, not from the previous
            // translation. One that has no catalog text is kept unchanged.
            for (const QString& filter : given)
                now << shownTextInTheLanguage(filter).value_or(filter);
            dialog->setNameFilters(now);
            dialog->selectNameFilter(now.value(chosen));
        }
        // Setting the urls it already has looks idle, but it is what makes the list rebuild its
        // entries. It runs for choosers without filters too.
        dialog->setSidebarUrls(dialog->sidebarUrls());
    });
}

} // namespace

// The proxy is a child of the dialog and goes with it. An empty filter records nothing, so a
// language change then leaves the chooser's filters alone.
QFileDialog* newFileDialog(QWidget* parent, const QString& caption, const QString& directory, const QString& filter)
{
    auto* dialog = new QFileDialog(parent, caption, directory);
    dialog->setProxyModel(new InterfaceLanguageProxy(dialog));
    if (!filter.isEmpty())
        setFileDialogNameFilters(dialog, {filter});
    followTheLanguage(dialog);
    return dialog;
}

// Change filters through here, not on the dialog directly: the next language change restores the
// recorded list and would undo a direct change.
void setFileDialogNameFilters(QFileDialog* dialog, const QStringList& filters)
{
    dialog->setProperty(kGivenFiltersProperty, filters);
    dialog->setNameFilters(filters);
}

} // namespace tallisk
