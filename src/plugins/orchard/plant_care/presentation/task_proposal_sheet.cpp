/*
 * Shows the tasks a model proposes for one tree, lets the user select and edit them, and commits
 * them as one batch that can be undone from a toast. The sheet's state is the optional list of
 * proposals, the error and the committing flag; the methods change these and then call rebuild,
 * which redraws everything from them. Generation starts in the constructor and runs as a detached
 * coroutine, so its answer may come after the sheet is gone or after a newer run, and both cases
 * are checked. Committing is detached as well and hands its toast to an overlay that does not
 * belong to the sheet.
 */
#include "plugins/orchard/plant_care/presentation/task_proposal_sheet.h"

#include "app/components/account_overlays.h"
#include "app/components/app_colors.h"
#include "app/components/app_toast.h"
#include "app/components/shown_texts_language.h"
#include "app/friend_chat/friend_modal.h"
#include "plugins/orchard/plant_care/application/task_proposal_generator.h"
#include "plugins/orchard/plant_care/presentation/care_sheet.h"
#include "utils/failures.h"
#include "utils/state/state_container.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_composed.h"
#include "utils/i18n/i18n_count.h"

#include <QtCore/QLocale>
#include <QtCore/QPointer>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QDateEdit>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QStackedLayout>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

namespace tallisk {

namespace {

// The %1 and %2 marks take the normal and the disabled background. QColor::name gives #rrggbb, so
// an alpha value in the colour is dropped.
QString greenButtonStyle()
{
    return QStringLiteral("QPushButton { background: %1; color: white; border-radius: 8px; padding: 8px 14px; }"
                          "QPushButton:disabled { background: %2; }")
        .arg(QColor::fromRgba(AppColors::primaryGreen).name(), QColor::fromRgba(AppColors::lightGreen).name());
}

// Builds the card of one proposal as it is now. A tile is not updated later: each change goes
// through the two callbacks to the sheet, which replaces all tiles.
QWidget* proposalTile(const TaskProposal& p, std::function<void()> toggle, std::function<void()> edit, QWidget* parent)
{
    auto* tile = new QWidget(parent);
    tile->setObjectName(QStringLiteral("proposalTile"));
    tile->setAttribute(Qt::WA_StyledBackground);
    // The rule names the tile by its object name, so the border and background do not spread to
    // the labels and buttons inside it.
    tile->setStyleSheet(p.selected ? QStringLiteral("#proposalTile { background: white; border: 1px solid #22C55E; border-radius: 12px; }")
                                   : QStringLiteral("#proposalTile { background: #F8F8F8; border: 1px solid #DADCE0; border-radius: 12px; }"));
    auto* row = new QHBoxLayout(tile);
    row->setContentsMargins(10, 10, 10, 10);
    auto* check = new QCheckBox(tile);
    check->setChecked(p.selected);
    // clicked reports user action and not setChecked, so setting the initial state cannot trigger
    // a toggle. With the tile as context the connection ends together with it.
    QObject::connect(check, &QCheckBox::clicked, tile, [toggle] { toggle(); });
    row->addWidget(check, 0, Qt::AlignTop);
    // Proposals that do not come from a recipe get a pin in place of the recipe's emoji.
    row->addWidget(careLabel(p.sourceRecipeKind ? recipeKindEmoji(*p.sourceRecipeKind) : QStringLiteral("📌"), 18, AppColors::ink, tile), 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(3);
    QLabel* title = careLabel(p.title, 14, p.selected ? AppColors::ink : AppColors::muted, tile, true);
    title->setObjectName(QStringLiteral("title"));
    // A deselected proposal stays listed, struck through and muted, so it can be selected again.
    if (!p.selected) {
        QFont f = title->font();
        f.setStrikeOut(true);
        title->setFont(f);
    }
    column->addWidget(title);
    auto* dateLine = new QHBoxLayout;
    const QDate due = p.dueDate.toLocalTime().date();
    // The line is composed by a function that looks up the locale when it runs, while the dates it
    // uses are captured when the tile is built.
    QLabel* date = careLabel(IComposed([due, at = p.dueDate, today = QDate::currentDate()]() -> QString {
                                    return QLocale(I18n::locale()).toString(due, I(QStringLiteral("MMM d"))) + QStringLiteral(" · ") + proposalRelativeDueLabel(at, today);
                                }),
                                12,
                             p.selected ? AppColors::deepGreen : AppColors::muted, tile);
    date->setObjectName(QStringLiteral("due"));
    dateLine->addWidget(date);
    if (p.repeatEveryDays) {
        // An interval of 1 reads Every day, and 7 reads Every 7 days. A proposal without an
        // interval gets no chip.
        QLabel* chip = careLabel(ICount(*p.repeatEveryDays, QStringLiteral("Every day"), QStringLiteral("Every {count} days")), 11, AppColors::infoBlue, tile);
        chip->setObjectName(QStringLiteral("repeat"));
        // Appended to the existing style, because replacing it would lose the font and colour
        // careLabel has set.
        chip->setStyleSheet(chip->styleSheet() + QStringLiteral("background: #DBEAFE; border-radius: 6px; padding: 0 5px;"));
        dateLine->addWidget(chip);
    }
    dateLine->addStretch();
    column->addLayout(dateLine);
    if (p.notes && !p.notes->isEmpty()) {
        QLabel* notes = careLabel(*p.notes, 12, AppColors::slate, tile);
        notes->setObjectName(QStringLiteral("notes"));
        notes->setWordWrap(true);
        // Limits long notes to two lines. With a line spacing of 17, for example, the limit is 17
        // * 2 + 2 = 36.
        notes->setMaximumHeight(notes->fontMetrics().lineSpacing() * 2 + 2);
        column->addWidget(notes);
    }
    row->addLayout(column, 1);
    auto* editButton = new QPushButton(QStringLiteral("✎"), tile);
    editButton->setObjectName(QStringLiteral("edit"));
    editButton->setToolTip(I(QStringLiteral("Edit")));
    editButton->setFlat(true);
    QObject::connect(editButton, &QPushButton::clicked, tile, [edit] { edit(); });
    row->addWidget(editButton, 0, Qt::AlignTop);
    return tile;
}

// Runs one generation and reports either a list or an error. The controller and the tree id are
// parameters taken by value, so they live in the coroutine and stay valid if the sheet is
// destroyed meanwhile.
Task<void> runGenerate(QPointer<TaskProposalSheet> sheet, std::shared_ptr<TaskProposalController> controller, QString treeId,
                       std::function<void(std::optional<QList<TaskProposal>>, std::exception_ptr)> done)
{
    std::optional<QList<TaskProposal>> out;
    std::exception_ptr error;
    try {
        auto generating = controller->generate(treeId);
        out = co_await std::move(generating);
    } catch (...) {
        // The exception is kept as a pointer, so the sheet can show its text later and nothing
        // escapes from the detached task.
        error = std::current_exception();
    }
    // The sheet can be destroyed during the wait. The guarded pointer is null then, and the answer
    // is dropped.
    if (sheet)
        done(std::move(out), error);
}

} // namespace

// Words the distance in local calendar days between today and the due date, so the time of day has
// no influence.
QString proposalRelativeDueLabel(const QDateTime& due, const QDate& today)
{
    const qint64 d = today.daysTo(due.toLocalTime().date());
    // Dates in the past also read Today, because a proposal that is already due should be done
    // now.
    if (d < 1)
        return I(QStringLiteral("Today"));
    if (d == 1)
        return I(QStringLiteral("Tomorrow"));
    if (d < 7)
        return I(QStringLiteral("in {count} days"), {{QStringLiteral("count"), d}});
    // Dividing by 7.0 keeps the fraction for rounding: 11 days are 1.57 weeks and give 2, where
    // whole-number division would give 1. The range 7 to 29 yields 1 to 4 weeks.
    if (d < 30)
        return ICount(std::lround(d / 7.0), QStringLiteral("in 1 week"), QStringLiteral("in {count} weeks"));
    // Starts at 30 days, so the result is at least 1. For 45 days 1.5 is rounded up to 2 months.
    return ICount(std::lround(d / 30.0), QStringLiteral("in 1 month"), QStringLiteral("in {count} months"));
}

// Builds the fixed frame of header, body and footer once. Texts and visibility that depend on the
// state are left to rebuild.
TaskProposalSheet::TaskProposalSheet(StateContainer& container, QString treeId, QWidget* parent)
    : QWidget(parent), container_(container), treeId_(std::move(treeId))
{
    setObjectName(QStringLiteral("TaskProposalSheet"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* head = new QHBoxLayout;
    head->addWidget(careLabel(QStringLiteral("⚡"), 18, AppColors::warningAmber, this));
    head->addWidget(careLabel(I(QStringLiteral("Tasks the AI suggests")), 17, AppColors::ink, this, true));
    head->addStretch();
    selectAll_ = new QPushButton(this);
    selectAll_->setObjectName(QStringLiteral("selectAll"));
    selectAll_->setFlat(true);
    connect(selectAll_, &QPushButton::clicked, this, &TaskProposalSheet::toggleAll);
    head->addWidget(selectAll_);
    auto* close = new QPushButton(QStringLiteral("✕"), this);
    close->setFlat(true);
    connect(close, &QPushButton::clicked, this, &TaskProposalSheet::closeRequested);
    head->addWidget(close);
    column->addLayout(head);

    auto* body = new QWidget(this);
    // The body has two pages, and rebuild picks them by index: 0 is the message with the retry
    // button, 1 the scrolling list. The order of the addWidget calls below sets these numbers.
    body_ = new QStackedLayout(body);
    auto* textPage = new QWidget(body);
    auto* textColumn = new QVBoxLayout(textPage);
    textColumn->addStretch();
    bodyText_ = careLabel(QString(), 14, AppColors::slate, textPage);
    bodyText_->setObjectName(QStringLiteral("bodyText"));
    bodyText_->setAlignment(Qt::AlignCenter);
    bodyText_->setWordWrap(true);
    textColumn->addWidget(bodyText_);
    retry_ = new QPushButton(I(QStringLiteral("⟳ Retry")), textPage);
    retry_->setObjectName(QStringLiteral("retry"));
    connect(retry_, &QPushButton::clicked, this, &TaskProposalSheet::generate);
    textColumn->addWidget(retry_, 0, Qt::AlignHCenter);
    textColumn->addStretch();
    auto* scroll = new QScrollArea(body);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: white; }"));
    // Created without a parent, since setWidget below hands the widget to the scroll area, which
    // owns it from then on.
    tiles_ = new QWidget;
    tiles_->setObjectName(QStringLiteral("tiles"));
    tiles_->setStyleSheet(QStringLiteral("#tiles { background: white; }"));
    tileColumn_ = new QVBoxLayout(tiles_);
    tileColumn_->setSpacing(8);
    scroll->setWidget(tiles_);
    body_->addWidget(textPage);
    body_->addWidget(scroll);
    column->addWidget(body, 1);

    footer_ = new QWidget(this);
    auto* foot = new QHBoxLayout(footer_);
    foot->setContentsMargins(0, 8, 0, 0);
    count_ = careLabel(QString(), 13, AppColors::slate, footer_);
    count_->setObjectName(QStringLiteral("count"));
    foot->addWidget(count_);
    foot->addStretch();
    cancel_ = new QPushButton(I(QStringLiteral("Cancel")), footer_);
    cancel_->setFlat(true);
    connect(cancel_, &QPushButton::clicked, this, &TaskProposalSheet::closeRequested);
    foot->addWidget(cancel_);
    // Gets its text from rebuild, which switches between the normal wording and the one shown
    // while tasks are being written.
    commit_ = new QPushButton(footer_);
    commit_->setObjectName(QStringLiteral("commit"));
    commit_->setStyleSheet(greenButtonStyle());
    connect(commit_, &QPushButton::clicked, this, &TaskProposalSheet::commitAll);
    foot->addWidget(commit_);
    column->addWidget(footer_);
    // Has to come last: generate calls rebuild, which touches all the widgets created above.
    generate();
}

// Starts a generation, both on opening and on a retry. Clearing the list and the error first makes
// rebuild show the waiting text.
void TaskProposalSheet::generate()
{
    proposals_.reset();
    error_ = nullptr;
    rebuild();
    // Numbers this run. If a second run starts while the first is pending, the first one's answer
    // finds 1 where generation_ is 2 and is ignored.
    const quint64 run = ++generation_;
    QPointer<TaskProposalSheet> self(this);
    std::shared_ptr<TaskProposalController> controller = container_.read(taskProposalControllerProvider);
    spawnDetached(runGenerate(self, controller, treeId_,
                              [self, run](std::optional<QList<TaskProposal>> out, std::exception_ptr error) {
                                  // The sheet is tested before its counter is read, since the
                                  // counter belongs to the sheet.
                                  if (!self || run != self->generation_)
                                      return;
                                  self->proposals_ = std::move(out);
                                  self->error_ = error;
                                  self->rebuild();
                              }),
                  "task proposal generation");
}

// Flips one proposal. An index outside the list, or a call before any list has arrived, does
// nothing.
void TaskProposalSheet::toggle(int index)
{
    if (!proposals_ || index < 0 || index >= proposals_->size())
        return;
    (*proposals_)[index].selected = !(*proposals_)[index].selected;
    // A full rebuild is needed because the selection also affects the count, the select-all button
    // and whether committing is allowed.
    rebuild();
}

void TaskProposalSheet::toggleAll()
{
    if (!proposals_)
        return;
    // If all are selected, the click clears them; otherwise it selects all. With 2 of 3 selected,
    // the result is 3 of 3.
    const bool all = std::all_of(proposals_->begin(), proposals_->end(), [](const TaskProposal& p) { return p.selected; });
    for (TaskProposal& p : *proposals_)
        p.selected = !all;
    rebuild();
}

// Puts an edited proposal back. The index is checked again here, because the list may have changed
// while the editor was open.
void TaskProposalSheet::replace(int index, TaskProposal proposal)
{
    if (!proposals_ || index < 0 || index >= proposals_->size())
        return;
    (*proposals_)[index] = std::move(proposal);
    rebuild();
}

// Opens a second modal with the fields of one proposal. Nothing is written to the list until OK is
// pressed; closing or cancelling leaves it as it was.
void TaskProposalSheet::editProposal(int index)
{
    if (!proposals_ || index < 0 || index >= proposals_->size())
        return;
    // A copy, not a reference: the editor stays open after this method returns, and the list may
    // be replaced during that time.
    const TaskProposal original = (*proposals_)[index];
    FriendModal* sheet = openCareSheet(this);
    auto* editor = new QWidget(sheet->card());
    auto* column = new QVBoxLayout(editor);
    column->setContentsMargins(0, 0, 0, 0);
    auto* head = new QHBoxLayout;
    head->addWidget(careLabel(I(QStringLiteral("Edit task")), 17, AppColors::ink, editor, true));
    head->addStretch();
    auto* close = new QPushButton(QStringLiteral("✕"), editor);
    close->setFlat(true);
    connect(close, &QPushButton::clicked, sheet, &QWidget::close);
    head->addWidget(close);
    column->addLayout(head);
    column->addWidget(careLabel(I(QStringLiteral("Title")), 13, AppColors::slate, editor));
    auto* title = new QLineEdit(original.title, editor);
    title->setObjectName(QStringLiteral("title"));
    column->addWidget(title);
    auto* date = new QDateEdit(original.dueDate.toLocalTime().date(), editor);
    date->setObjectName(QStringLiteral("date"));
    date->setCalendarPopup(true);
    setShownDateFormat(date, I(QStringLiteral("📅 MMM d, yyyy")));
    const QDateTime now = QDateTime::currentDateTime();
    // QDateEdit forces its value into the allowed range. The limits are widened to include the
    // proposal's own date, so a date five days ago is kept instead of moving to yesterday.
    date->setMinimumDate(std::min(now.addDays(-1).date(), date->date()));
    date->setMaximumDate(std::max(now.addDays(365).date(), date->date()));
    column->addWidget(date);
    column->addWidget(careLabel(I(QStringLiteral("Remarks")), 13, AppColors::slate, editor));
    auto* notes = new QPlainTextEdit(original.notes.value_or(QString()), editor);
    notes->setObjectName(QStringLiteral("notes"));
    notes->setTabChangesFocus(true);
    notes->setFixedHeight(notes->fontMetrics().lineSpacing() * 3 + 16);
    column->addWidget(notes);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(I(QStringLiteral("Cancel")), editor);
    cancel->setFlat(true);
    connect(cancel, &QPushButton::clicked, sheet, &QWidget::close);
    buttons->addWidget(cancel);
    auto* ok = new QPushButton(I(QStringLiteral("OK")), editor);
    ok->setObjectName(QStringLiteral("confirm"));
    ok->setStyleSheet(greenButtonStyle());
    QPointer<TaskProposalSheet> self(this);
    // Everything is captured by value, and the modal is the context, so the handler is
    // disconnected when the modal and its fields are destroyed.
    connect(ok, &QPushButton::clicked, sheet, [=] {
        // Starting from the original keeps the fields that the editor does not show, such as the
        // repeat interval, the recipe kind and the selection.
        TaskProposal edited = original;
        const QString t = title->text().trimmed();
        // An emptied title is ignored and the old one stays, so an edit cannot leave a proposal
        // without a title.
        if (!t.isEmpty())
            edited.title = t;
        const QString n = notes->toPlainText().trimmed();
        // Blank notes become none, not an empty text.
        edited.notes = n.isEmpty() ? std::nullopt : std::optional<QString>(n);
        // Stores the start of the chosen local day, so a time of day in the original due date is
        // not kept.
        edited.dueDate = localMidnight(date->date());
        sheet->close();
        // The editor does not keep the proposal sheet alive, so the sheet is checked before the
        // edit is handed over.
        if (self)
            self->replace(index, edited);
    });
    buttons->addWidget(ok);
    column->addLayout(buttons);
    sheet->cardLayout()->addWidget(editor);
    // A proposal lives only in this sheet, which goes with the account: an edit of it has
    // nothing to come back to.
    neverKeepTypedText(title);
    neverKeepTypedText(notes);
    editor->show();
    sheet->setObjectName(QStringLiteral("proposalEditor"));
    sheet->relayout();
}

// Writes the selected proposals and offers an undo. The flag blocks a second commit while one is
// running, and it is cleared only on failure, because success closes the sheet.
void TaskProposalSheet::commitAll()
{
    if (!proposals_ || committing_)
        return;
    committing_ = true;
    rebuild();
    // The toasts and the undo outlive the sheet.
    QPointer<QWidget> overlay = AppToast::captureOverlay(this);
    // The undo action can run after the sheet is gone and so cannot go through this. It uses the
    // container directly, which has to outlive that action.
    StateContainer* container = &container_;
    QPointer<TaskProposalSheet> self(this);
    std::shared_ptr<TaskProposalController> controller = container_.read(taskProposalControllerProvider);
    // The lambda captures nothing and receives all it needs as parameters. Parameters are copied
    // into the coroutine, whereas captures would be lost with the temporary lambda at the first
    // suspension.
    spawnDetached(
        [](QPointer<TaskProposalSheet> self, std::shared_ptr<TaskProposalController> controller, QList<TaskProposal> proposals,
           QPointer<QWidget> overlay, StateContainer* container) -> Task<void> {
            CommitResult result;
            try {
                // The complete list is passed on, deselected proposals included; the selected flag
                // in each tells them apart.
                auto committing = controller->commit(std::move(proposals));
                result = co_await std::move(committing);
            } catch (...) {
                const std::exception_ptr error = std::current_exception();
                if (self) {
                    // Makes the buttons usable again, so the user can retry with the same
                    // selection.
                    self->committing_ = false;
                    self->rebuild();
                    AppToast::error(self, I(QStringLiteral("Write failed: {error}"), {{QStringLiteral("error"), shownFailureText(error)}}));
                }
                co_return;
            }
            // If the sheet was closed during the write, no toast follows, though the commit has
            // already finished.
            if (!self)
                co_return;
            // Closing may destroy the sheet, so from here on only the overlay and the local values
            // are used.
            Q_EMIT self->closeRequested();
            if (!overlay)
                co_return;
            // Nothing was added, so there is no batch to undo and the toast has no action.
            if (result.tasks.isEmpty()) {
                AppToast::showOnOverlay(overlay, I(QStringLiteral("No task is checked")), {AppToastType::info});
                co_return;
            }
            AppToastOptions options;
            options.type = AppToastType::success;
            options.actionLabel = I(QStringLiteral("Undo"));
            const QString batch = result.batchId;
            // Holds copies of the batch id and the guarded overlay. The controller is read when
            // Undo is pressed, not kept from the commit.
            options.onAction = [overlay, container, batch] {
                std::shared_ptr<TaskProposalController> undo = container->read(taskProposalControllerProvider);
                spawnDetached(
                    [](std::shared_ptr<TaskProposalController> undo, QString batch, QPointer<QWidget> overlay) -> Task<void> {
                        auto undoing = undo->undoBatch(batch);
                        co_await std::move(undoing);
                        // The overlay may have gone while the undo ran; the undo itself is
                        // complete either way.
                        if (overlay)
                            AppToast::showOnOverlay(overlay, I(QStringLiteral("Undone")), {AppToastType::info});
                    }(undo, batch, overlay),
                    "task proposal undo");
            };
            AppToast::showOnOverlay(overlay, ICount(result.tasks.size(), QStringLiteral("1 task added"), QStringLiteral("{count} tasks added")), options);
        }(self, controller, *proposals_, overlay, container),
        "task proposal commit");
}

// Redraws the sheet from proposals_, error_ and committing_, and is called after each change to
// them. The error is tested first, then a missing list, then an empty one, and only after that are
// tiles built.
void TaskProposalSheet::rebuild()
{
    // A tile may be the one whose check is being clicked: it goes once that click is done.
    while (QLayoutItem* item = tileColumn_->takeAt(0)) {
        // The stretch at the end of the column is an item without a widget, so just the item is
        // deleted for it.
        if (QWidget* w = item->widget()) {
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        // takeAt hands the layout item to the caller, and deleting it does not delete the widget
        // it held.
        delete item;
    }
    const bool listed = proposals_ && !error_;
    const bool hasAny = listed && !proposals_->isEmpty();
    const int selected = hasAny ? int(std::count_if(proposals_->begin(), proposals_->end(), [](const TaskProposal& p) { return p.selected; })) : 0;
    selectAll_->setVisible(hasAny);
    // Select none is offered only when all are selected; a partial selection still offers Select
    // all.
    selectAll_->setText(hasAny && selected == proposals_->size() ? I(QStringLiteral("Select none")) : I(QStringLiteral("Select all")));
    footer_->setVisible(hasAny);
    retry_->setVisible(bool(error_));
    // Has to precede the check for a missing list: after a failure the list is missing too and
    // would read as still being analysed.
    if (error_) {
        bodyText_->setText(I(QStringLiteral("Generation failed: {error}"), {{QStringLiteral("error"), shownFailureText(error_)}}));
        bodyText_->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgba(AppColors::danger).name()));
        bodyText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        body_->setCurrentIndex(0);
        return;
    }
    bodyText_->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgba(AppColors::slate).name()));
    // No list means that the answer is still awaited, while an empty list further down is a
    // finished answer without suggestions.
    if (!proposals_) {
        bodyText_->setText(I(QStringLiteral("The AI is analysing…")));
        body_->setCurrentIndex(0);
        return;
    }
    if (proposals_->isEmpty()) {
        bodyText_->setText(I(QStringLiteral("The AI suggests no new tasks\n(perhaps they were done lately, or it is not the season for feeding or pruning)")));
        body_->setCurrentIndex(0);
        return;
    }
    // Each tile remembers its index. That holds because a change to the list leads to new tiles.
    for (int i = 0; i < proposals_->size(); ++i)
        tileColumn_->addWidget(proposalTile((*proposals_)[i], [this, i] { toggle(i); }, [this, i] { editProposal(i); }, tiles_));
    // Takes up the spare height, so a few tiles stay together at the top.
    tileColumn_->addStretch();
    body_->setCurrentIndex(1);
    count_->setText(I(QStringLiteral("{selected} / {total} selected"), {{QStringLiteral("selected"), selected}, {QStringLiteral("total"), proposals_->size()}}));
    cancel_->setEnabled(!committing_);
    commit_->setText(committing_ ? I(QStringLiteral("Adding…")) : I(QStringLiteral("✓ Add all")));
    // Committing needs at least one selected proposal and no write in progress.
    commit_->setEnabled(!committing_ && selected > 0);
}

// Places a new sheet in a modal and returns it. The sheet is a child of the modal's card, so a
// caller that keeps the pointer should guard it.
TaskProposalSheet* TaskProposalSheet::open(QWidget* context, StateContainer& container, QString treeId)
{
    FriendModal* sheet = openCareSheet(context);
    auto* content = new TaskProposalSheet(container, std::move(treeId), sheet->card());
    // 85 % of the window, less the card's own margins.
    const QMargins m = sheet->cardLayout()->contentsMargins();
    // A window 800 high gives 680. With card margins of 20 at the top and bottom, for example, the
    // content gets at least 640.
    content->setMinimumHeight(int(context->window()->height() * 0.85) - m.top() - m.bottom());
    sheet->cardLayout()->addWidget(content);
    content->QWidget::show();
    // The sheet merely asks to be closed; this connection makes the modal do it, for its own
    // buttons and after a commit alike.
    connect(content, &TaskProposalSheet::closeRequested, sheet, &QWidget::close);
    sheet->relayout();
    return content;
}

} // namespace tallisk
