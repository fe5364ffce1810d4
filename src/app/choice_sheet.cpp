/*
 * Shows a modal list of choices and turns the outcome into an awaitable value. Opening builds a
 * body widget, wraps it in a dialog shell and a route, and then fills the body again so that its
 * row buttons can close that route with their value. While the sheet is open the rows can be
 * replaced through the same fill step. The result is taken from the route's closing or
 * destruction, whichever ends it, and an invalid value means that nothing was chosen.
 */
#include "app/choice_sheet.h"

#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_elided_label.h"
#include "platform/outside_text.h"
#include "utils/async/completer.h"

#include <QtCore/QPointer>
#include <QtCore/QVariant>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

// Builds one row as a flat button with labels laid out inside it. The button keeps the row's value
// as a property, and the click is connected by the caller.
QPushButton* rowButton(const ChoiceSheetRow& row, QWidget* parent)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(QStringLiteral("choiceSheetRow"));
    button->setProperty("value", row.value);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumHeight(row.subtitle.isEmpty() ? 40 : 52);
    auto* column = new QVBoxLayout(button);
    column->setContentsMargins(10, 6, 10, 6);
    column->setSpacing(2);
    auto* title = new AppElidedLabel(button);
    title->setText(row.title);
    // Lets clicks on the label fall through to the button underneath; the subtitle needs the same.
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    column->addWidget(title);
    if (!row.subtitle.isEmpty()) {
        auto* sub = new AppElidedLabel(button);
        sub->setText(row.subtitle);
        sub->setStyleSheet(QStringLiteral("color: #64748B;"));
        sub->setAttribute(Qt::WA_TransparentForMouseEvents);
        column->addWidget(sub);
    }
    return button;
}

} // namespace

namespace {

// The rows' holder inside the sheet, refilled when the rows change.
class ChoiceSheetBody : public QWidget {
public:
    ChoiceSheetBody(QString emptyText, int listMaxHeight) : emptyText_(std::move(emptyText)), listMaxHeight_(listMaxHeight)
    {
        setObjectName(QStringLiteral("choiceSheetBody"));
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
    }

    // Replaces the whole content, with either the empty text or a scrolling list. Without a route
    // the rows are drawn but do nothing when clicked.
    void fill(const QList<ChoiceSheetRow>& rows, AppDialogRoute* route)
    {
        // Null on the first call, where delete does nothing. Deleting the old content also takes
        // it out of the layout and drops its button connections.
        delete content_;
        content_ = new QWidget(this);
        auto* column = new QVBoxLayout(content_);
        column->setContentsMargins(0, 0, 0, 0);
        if (rows.isEmpty()) {
            auto* empty = plainLabel(emptyText_, content_);
            empty->setObjectName(QStringLiteral("choiceSheetEmpty"));
            empty->setAlignment(Qt::AlignCenter);
            empty->setWordWrap(true);
            empty->setMinimumHeight(60);
            column->addWidget(empty);
        } else {
            auto* scroll = new QScrollArea(content_);
            scroll->setWidgetResizable(true);
            scroll->setFrameShape(QFrame::NoFrame);
            scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            auto* list = new QWidget(scroll);
            auto* listColumn = new QVBoxLayout(list);
            listColumn->setContentsMargins(0, 0, 0, 0);
            listColumn->setSpacing(0);
            for (const ChoiceSheetRow& row : rows) {
                QPushButton* button = rowButton(row, list);
                listColumn->addWidget(button);
                // The route is the connection's context, so the connection ends with it. The value
                // is copied, as the row belongs to the caller's list.
                if (route)
                    QObject::connect(button, &QPushButton::clicked, route, [route, value = row.value] { route->close(value); });
            }
            listColumn->addStretch();
            scroll->setWidget(list);
            // Tall enough for every row up to the limit, so short lists show no scroll bar.
            list->ensurePolished();
            // Polishing and activating the layout make the size hint valid before the list has
            // been shown. A list asking for 120 pixels then gets a minimum of 124, since there is
            // no frame, and one asking for 500 is held at a limit of 360.
            listColumn->activate();
            scroll->setMinimumHeight(std::min(list->sizeHint().height() + 2 * scroll->frameWidth() + 4, listMaxHeight_));
            scroll->setMaximumHeight(listMaxHeight_);
            column->addWidget(scroll);
        }
        layout()->addWidget(content_);
        // A child added to a parent that is already visible stays hidden until shown, which is the
        // case when rows change in an open sheet.
        content_->show();
    }

private:
    QString emptyText_;
    int listMaxHeight_;
    QPointer<QWidget> content_;
};

} // namespace

AppDialogRoute* ChoiceSheet::open(QWidget* context, const Options& options)
{
    auto* body = new ChoiceSheetBody(options.emptyText, options.listMaxHeight);
    // The shell needs its body before the route exists, so this first fill gives it the rows
    // without clicks. The second fill below connects them.
    body->fill(options.rows, nullptr);
    QList<QWidget*> actions;
    AppActionButton* cancel = nullptr;
    if (!options.cancelLabel.isEmpty()) {
        cancel = new AppActionButton(options.cancelLabel, AppActionKind::secondary);
        cancel->setObjectName(QStringLiteral("choiceSheetCancel"));
        actions.append(cancel);
    }
    AppDialogShell::Options shellOptions{.title = options.title, .body = body, .actions = actions, .width = options.width};
    if (!options.subtitle.isEmpty())
        shellOptions.subtitle = options.subtitle;
    auto* shell = new AppDialogShell(shellOptions);
    shell->setObjectName(QStringLiteral("choiceSheet"));
    auto* route = new AppDialogRoute(context->window(), shell);
    if (cancel)
        cancel->onPressed([route] { route->close(); });
    body->fill(options.rows, route);
    return route;
}

void ChoiceSheet::setRows(AppDialogRoute* route, const QList<ChoiceSheetRow>& rows)
{
    // The body is found by the object name its constructor sets, so the two must stay the same. If
    // it is not found, nothing changes.
    if (auto* body = route->findChild<ChoiceSheetBody*>(QStringLiteral("choiceSheetBody")))
        body->fill(rows, route);
}

Task<std::optional<QString>> ChoiceSheet::result(AppDialogRoute* route)
{
    Completer<QVariant> done;
    QObject::connect(route, &AppDialogRoute::closed, route, [done](const QVariant& v) mutable { done.complete(v); });
    // Covers a route destroyed without closing, which would otherwise leave the await below
    // waiting forever.
    QObject::connect(route, &QObject::destroyed, [done]() mutable { done.complete(QVariant()); });
    const QVariant v = co_await done.future();
    // A row whose value is an empty string still gives a valid variant, so it comes back as an
    // empty string and not as no choice.
    if (!v.isValid())
        co_return std::nullopt;
    co_return v.toString();
}

// Leaves the cancel label empty, so this form has no cancel button.
Task<std::optional<QString>> ChoiceSheet::show(QWidget* context, QString title, QList<ChoiceSheetRow> rows, QString emptyText)
{
    AppDialogRoute* route = open(context, Options{.title = title, .rows = rows, .emptyText = emptyText});
    co_return co_await result(route);
}

} // namespace tallisk
