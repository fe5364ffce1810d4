/*
 * Builds the form for one manual care task and saves what it holds. The constructor fills the
 * controls from the given task or with defaults, while repeatEveryDays_ and treeId_ hold the two
 * combo box choices, so a value that a box cannot show still reaches the save. submit() checks the
 * title and hands copies of the values to runSave(), a coroutine that updates or creates the task
 * and reports back through a callback. That callback asks for the form to be closed, or unlocks it
 * with an error text. show() places the form in a modal sheet.
 */
#include "plugins/orchard/plant_care/presentation/manual_task_editor_sheet.h"
#include "plugins/orchard/plant_library/types/tree_display.h"

#include "app/friend_chat/friend_modal.h"
#include "app/components/account_overlays.h"
#include "app/components/app_colors.h"
#include "plugins/orchard/plant_care/application/plant_care_providers.h"
#include "plugins/orchard/plant_care/presentation/care_sheet.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "utils/failures.h"
#include "utils/state/state_container.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QPointer>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDateEdit>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

const TypedTextKind manualTaskText("manual-task");

// label is the untranslated text, passed through I() when the box is filled; days is empty for a
// task that does not repeat.
struct RepeatChoice {
    const char* label;
    std::optional<qint64> days;
};
// The order here is the order of the box's rows, and the chosen row indexes this table directly.
// "Monthly" and "Quarterly" are fixed counts of 30 and 90 days, not calendar months.
const RepeatChoice kRepeatChoices[] = {{I18N_NOOP("Does not repeat"), std::nullopt}, {I18N_NOOP("Daily"), 1},     {I18N_NOOP("Every 3 days"), 3},
                                       {I18N_NOOP("Weekly"), 7},                    {I18N_NOOP("Every two weeks"), 14}, {I18N_NOOP("Monthly"), 30},
                                       {I18N_NOOP("Quarterly"), 90}};

// A labelled line of the form: the label 80 wide, the control in the rest.
QWidget* formRow(const QString& label, QWidget* control, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    QLabel* l = careLabel(label, 13, AppColors::muted, row);
    l->setFixedWidth(80);
    layout->addWidget(l);
    // The layout makes the control a child of the row, whatever parent it was built with.
    layout->addWidget(control, 1);
    return row;
}

// The save outlives a closed sheet; only a sheet still shown hears how it went.
Task<void> runSave(QPointer<ManualTaskEditorSheet> sheet, std::shared_ptr<CareScheduleRepository> repository,
                   std::optional<ManualCareTask> edited, QDateTime due, std::optional<QString> notes, std::optional<qint64> repeat,
                   QString title, std::optional<QString> treeId, std::function<void(std::exception_ptr)> done)
{
    // The parameters are taken by value because they live in the coroutine's frame: the save can
    // finish, and the repository stays alive, after the sheet is destroyed.
    std::exception_ptr error;
    try {
        if (edited) {
            // Starts from the loaded task so that the fields the form does not show, such as id,
            // source and aiBatchId, go back unchanged.
            ManualCareTask t = *edited;
            t.title = title;
            t.notes = notes;
            t.dueDate = due;
            t.repeatEveryDays = repeat;
            t.treeId = treeId;
            auto updating = repository->updateManualTask(t);
            co_await std::move(updating);
        } else {
            auto creating = repository->createManualTask(due, notes, repeat, title, treeId);
            co_await std::move(creating);
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (sheet)
        done(error);
}

} // namespace

ManualTaskEditorSheet::ManualTaskEditorSheet(StateContainer& container, std::optional<ManualCareTask> initial, QWidget* parent)
    : QWidget(parent), container_(container), initial_(std::move(initial))
{
    setObjectName(QStringLiteral("ManualTaskEditorSheet"));
    // From here on initial has been moved from, so the body reads initial_.
    repeatEveryDays_ = initial_ ? initial_->repeatEveryDays : std::nullopt;
    treeId_ = initial_ ? initial_->treeId : std::nullopt;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* head = new QHBoxLayout;
    head->addWidget(careLabel(initial_ ? I(QStringLiteral("Edit task")) : I(QStringLiteral("New task")), 18, AppColors::ink, this, true));
    head->addStretch();
    auto* close = new QPushButton(QStringLiteral("✕"), this);
    close->setObjectName(QStringLiteral("close"));
    close->setFlat(true);
    connect(close, &QPushButton::clicked, this, &ManualTaskEditorSheet::closeRequested);
    head->addWidget(close);
    column->addLayout(head);

    column->addWidget(careLabel(I(QStringLiteral("Task title")), 13, AppColors::slate, this));
    title_ = new QLineEdit(initial_ ? initial_->title : QString(), this);
    title_->setPlaceholderText(I(QStringLiteral("e.g. Repot the jaboticaba")));
    column->addWidget(title_);
    error_ = careLabel(QString(), 12, AppColors::danger, this);
    error_->setObjectName(QStringLiteral("error"));
    error_->hide();
    column->addWidget(error_);
    // textEdited comes only from the user's typing, not from setText(). The first edit also clears
    // a save error, not just the one about an empty title.
    connect(title_, &QLineEdit::textEdited, this, [this] {
        if (!error_->text().isEmpty())
            setError(QString());
    });

    column->addWidget(careLabel(I(QStringLiteral("Notes (optional)")), 13, AppColors::slate, this));
    notes_ = new QPlainTextEdit(initial_ ? initial_->notes.value_or(QString()) : QString(), this);
    // Tab moves on to the next control instead of being typed into the notes.
    notes_->setTabChangesFocus(true);
    notes_->setFixedHeight(notes_->fontMetrics().lineSpacing() * 2 + 16);
    column->addWidget(notes_);
    connect(title_, &QLineEdit::returnPressed, notes_, [this] { notes_->setFocus(); });

    const QDate today = QDate::currentDate();
    // Converted to local time before the date is taken: 16:00 UTC on 3 May is already 4 May at
    // UTC+8.
    due_ = new QDateEdit(initial_ ? initial_->dueDate.toLocalTime().date() : today, this);
    due_->setCalendarPopup(true);
    due_->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    // The range stretches to include the task's own date, since QDateEdit moves a date outside its
    // range to the nearest limit. With today 1 June the limit would be 2 May; a task due 1 March
    // lowers it to 1 March, so opening and saving leaves that date alone.
    due_->setMinimumDate(std::min(today.addDays(-30), due_->date()));
    due_->setMaximumDate(std::max(today.addDays(1095), due_->date()));
    due_->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgba(AppColors::deepGreen).name()));
    column->addWidget(formRow(I(QStringLiteral("Due date")), due_, this));

    repeat_ = new QComboBox(this);
    for (const RepeatChoice& c : kRepeatChoices)
        repeat_->addItem(I(QString::fromUtf8(c.label)));
    // Two empty values compare equal, so a task without repeat finds row 0; 14 days finds row 4.
    int chosen = -1;
    for (int i = 0; i < int(std::size(kRepeatChoices)); ++i)
        if (kRepeatChoices[i].days == repeatEveryDays_)
            chosen = i;
    // An interval none of the choices names (an AI task's 10 days) shows no choice and is kept.
    repeat_->setCurrentIndex(chosen);
    // activated comes only from a user's choice, so the setCurrentIndex() above cannot overwrite
    // the kept interval.
    connect(repeat_, &QComboBox::activated, this, [this](int i) { repeatEveryDays_ = kRepeatChoices[i].days; });
    column->addWidget(formRow(I(QStringLiteral("Repeat")), repeat_, this));

    tree_ = new QComboBox(this);
    // The first row carries no item data, which reads back as an invalid QVariant and clears the
    // link.
    connect(tree_, &QComboBox::activated, this, [this](int i) {
        const QVariant v = tree_->itemData(i);
        treeId_ = v.isValid() ? std::optional<QString>(v.toString()) : std::nullopt;
    });
    column->addWidget(formRow(I(QStringLiteral("Plant")), tree_, this));
    fillTrees();
    watchIfBuilt(container_, allTreesStreamProvider, this, [this] { fillTrees(); });

    submit_ = new QPushButton(initial_ ? I(QStringLiteral("Save")) : I(QStringLiteral("Create")), this);
    submit_->setObjectName(QStringLiteral("submit"));
    submit_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border-radius: 8px; padding: 10px; }"
                                          "QPushButton:disabled { background: %2; }")
                               .arg(QColor::fromRgba(AppColors::primaryGreen).name(), QColor::fromRgba(AppColors::lightGreen).name()));
    connect(submit_, &QPushButton::clicked, this, &ManualTaskEditorSheet::submit);
    column->addWidget(submit_);
}

// Can run again at any time: it rebuilds the rows and restores the selection from treeId_, which
// it never changes.
void ManualTaskEditorSheet::fillTrees()
{
    tree_->clear();
    tree_->addItem(I(QStringLiteral("None (a general reminder)")));
    const auto* trees = readIfBuilt(container_, allTreesStreamProvider);
    // Row 0 is right only without a linked tree. For a link to the second of two trees, the box
    // has three rows once that tree is added, so chosen becomes 2.
    int chosen = treeId_ ? -1 : 0;
    if (trees && trees->value().value)
        for (const TreeEntity& t : *trees->value().value) {
            // The label prefers a non-empty cultivar name, then a linked species, then a dash.
            // Labels may repeat; the id stored with the row tells the trees apart.
            const QString label = t.cultivarName && !t.cultivarName->isEmpty() ? shownPlantName(*t.cultivarName)
                                  : t.speciesId                                 ? I(QStringLiteral("(species linked)"))
                                                                                : QStringLiteral("—");
            tree_->addItem(label, t.id);
            if (treeId_ == t.id)
                chosen = tree_->count() - 1;
        }
    // A tree no longer listed shows no choice; the task keeps its link.
    tree_->setCurrentIndex(chosen);
}

// Empty text hides the label, and the title's edit handler takes empty text to mean that no error
// is shown.
void ManualTaskEditorSheet::setError(const QString& text)
{
    error_->setText(text);
    error_->setVisible(!text.isEmpty());
}

void ManualTaskEditorSheet::submit()
{
    // The disabled button stops only clicks; this also stops a direct call while a save is
    // running.
    if (saving_)
        return;
    const QString title = title_->text().trimmed();
    if (title.isEmpty()) {
        setError(I(QStringLiteral("Enter a task title")));
        return;
    }
    saving_ = true;
    submit_->setEnabled(false);
    setError(QString());
    const QString notesText = notes_->toPlainText().trimmed();
    // Blank notes are saved as absent, so clearing the field of an existing task removes its
    // notes.
    const std::optional<QString> notes = notesText.isEmpty() ? std::nullopt : std::optional<QString>(notesText);
    std::shared_ptr<CareScheduleRepository> repository;
    try {
        repository = container_.read(careScheduleRepositoryProvider);
    } catch (...) {
        // runSave() has not started on this path, so its callback will not unlock the form; it has
        // to happen here.
        saving_ = false;
        submit_->setEnabled(true);
        setError(I(QStringLiteral("Save failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}));
        return;
    }
    QPointer<ManualTaskEditorSheet> self(this);
    // initial_ decides between update and create. The picked day is sent as its local midnight.
    spawnDetached(runSave(self, repository, initial_, localMidnight(due_->date()), notes, repeatEveryDays_, title, treeId_,
                          [self](std::exception_ptr error) {
                              if (!self)
                                  return;
                              if (!error) {
                                  // saving_ stays true after a success, so a form that is closing
                                  // cannot save twice.
                                  Q_EMIT self->closeRequested();
                                  return;
                              }
                              // After a failure the fields keep their contents, and the user can
                              // submit again.
                              self->saving_ = false;
                              self->submit_->setEnabled(true);
                              self->setError(I(QStringLiteral("Save failed: {error}"), {{QStringLiteral("error"), shownFailureText(error)}}));
                          }),
                  "manual task save");
}

// The editor is a child of the sheet's card and is deleted with it; the caller gets a pointer it
// does not own.
ManualTaskEditorSheet* ManualTaskEditorSheet::show(QWidget* context, StateContainer& container, std::optional<ManualCareTask> initial)
{
    FriendModal* sheet = openCareSheet(context);
    auto* editor = new ManualTaskEditorSheet(container, std::move(initial), sheet->card());
    sheet->cardLayout()->addWidget(editor);
    // The static show() hides QWidget's, so the base class has to be named.
    editor->QWidget::show();
    connect(editor, &ManualTaskEditorSheet::closeRequested, sheet, &QWidget::close);
    sheet->relayout();
    // Reads the id from editor->initial_, because initial was moved into the constructor above.
    keepTypedText(sheet, manualTaskText, editor->initial_ ? editor->initial_->id : QString());
    editor->titleField()->setFocus();
    return editor;
}

} // namespace tallisk
