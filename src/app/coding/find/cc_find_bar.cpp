/*
 * Ties the find-in-files fields, toggles and buttons to the shared FindController. Edits and
 * clicks go to the controller, its changed signal runs refresh(), and refresh() writes the state
 * back to the widgets, so the bar holds little state of its own. Menus and replaces run as
 * coroutines in scope_, while a search is started detached and reports through the state. A
 * replace goes through a new search, a question, the writing and a closing toast, with
 * replaceBusy_ set from start to end.
 */
#include "app/coding/find/cc_find_bar.h"

#include "app/coding/find/cc_find_providers.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_toast.h"
#include "platform/outside_text.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/state/state_container.h"
#include "utils/i18n/i18n_composed.h"

#include <QtCore/QPointer>
#include <QtCore/QScopeGuard>
#include <QtCore/QTimer>
#include <QtGui/QFontDatabase>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

CcFindBar::CcFindBar(StateContainer& container, QWidget* parent) : QWidget(parent), container_(container)
{
    setObjectName(QStringLiteral("ccFindBar"));
    FindController& fc = container.read(findProvider);
    const FindState& s = fc.value();
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 6, 8, 6);

    auto* toggleBox = new QHBoxLayout;
    struct ToggleDef {
        const char* tip;
        const char* glyph;
        void (FindController::*action)();
    };
    // The order must match the flags array in refresh(), which pairs buttons with state by index.
    const ToggleDef defs[] = {{I18N_NOOP("Regular expression"), ".*", &FindController::toggleRegex},
                              {I18N_NOOP("Case sensitive"), "Aa", &FindController::toggleCaseSensitive},
                              {I18N_NOOP("Whole word"), "\u201C\u201D", &FindController::toggleWholeWord},
                              {I18N_NOOP("Show context"), "\u2261", &FindController::toggleShowContext}};
    for (const ToggleDef& d : defs) {
        auto* t = new QToolButton(this);
        t->setToolTip(I(QString::fromUtf8(d.tip)));
        t->setText(QString::fromUtf8(d.glyph));
        t->setCheckable(true);
        t->setFixedSize(26, 26);
        t->setStyleSheet(QStringLiteral("QToolButton { border: 1px solid transparent; border-radius: 4px; }"
                                        " QToolButton:hover { background: #F3F4F6; }"
                                        " QToolButton:checked { border: 1px solid #9CA3AF; background: #E5E7EB; font-weight: 700; }"));
        // Copied out of the table because defs is a local array and the lambda runs long after the
        // constructor has returned.
        auto action = d.action;
        // Listens to clicked and not toggled: setChecked() in refresh() emits toggled, which would
        // call the action again and flip the option back.
        connect(t, &QToolButton::clicked, this, [this, action] { (container_.read(findProvider).*action)(); });
        toggles_ << t;
        toggleBox->addWidget(t);
    }
    row->addLayout(toggleBox);

    auto* grid = new QGridLayout;
    grid->setVerticalSpacing(4);
    const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Builds one grid row and hands the new field back through out. The row number doubles as the
    // history selector of historyButton(): 0 is find, 1 is where, 2 is replace. The text comes
    // from the state, so a bar built anew shows what was typed before.
    auto field = [&](int r, const char* label, const char* hint, const QString& text, QLineEdit*& out) {
        auto* l = plainLabel(I(QString::fromUtf8(label)), this);
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        grid->addWidget(l, r, 0);
        out = new QLineEdit(text, this);
        out->setPlaceholderText(I(QString::fromUtf8(hint)));
        out->setFont(mono);
        grid->addWidget(out, r, 1);
        grid->addWidget(historyButton(out, r), r, 2);
    };
    field(0, "Find:", "Search text", s.query, find_);
    field(1, "Where:", "Project  \u00B7  lib, *.dart, -*/build/*", s.where, where_);
    field(2, "Replace:", "Replacement", s.replace, replace_);
    find_->setObjectName(QStringLiteral("findField"));
    where_->setObjectName(QStringLiteral("whereField"));
    replace_->setObjectName(QStringLiteral("replaceField"));
    row->addLayout(grid, 1);
    // textEdited fires for the user's edits only, not for setText(). Code that fills a field must
    // therefore tell the controller itself, as setField() does.
    connect(find_, &QLineEdit::textEdited, this, [this](const QString& t) { container_.read(findProvider).setQuery(t); });
    connect(where_, &QLineEdit::textEdited, this, [this](const QString& t) { container_.read(findProvider).setWhere(t); });
    connect(replace_, &QLineEdit::textEdited, this, [this](const QString& t) { container_.read(findProvider).setReplace(t); });
    connect(find_, &QLineEdit::returnPressed, this, &CcFindBar::find);
    connect(where_, &QLineEdit::returnPressed, this, &CcFindBar::find);
    connect(replace_, &QLineEdit::returnPressed, this, [this] { scope_.spawn([this] { return replaceAll(); }, "replace"); });

    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(4);
    findButton_ = new QPushButton(I(QStringLiteral("Find")), this);
    findButton_->setObjectName(QStringLiteral("findButton"));
    // One button both starts and stops. The choice is made from the state at the moment of the
    // click, with the same condition that refresh() uses for the label.
    connect(findButton_, &QPushButton::clicked, this, [this] {
        const FindState& st = container_.read(findProvider).value();
        if (st.status == FindStatus::searching || st.replaceProgress)
            container_.read(findProvider).cancel();
        else
            find();
    });
    auto* whereButton = new QPushButton(QStringLiteral("..."), this);
    whereButton->setToolTip(I(QStringLiteral("Where options")));
    connect(whereButton, &QPushButton::clicked, this, [this, whereButton] {
        scope_.spawn([this, whereButton]() -> Task<void> {
            QList<AppPopupMenuOption> options;
            for (const char* p : {"<open files>", "<open folders>", "<current file>"}) {
                AppPopupMenuOption o;
                o.value = QString::fromLatin1(p);
                o.label = QString::fromLatin1(p); // typed into the field as it reads
                options << o;
            }
            auto menu = showAppPopupMenu(this, options, whereButton->mapToGlobal(QPoint(0, whereButton->height())));
            const std::optional<QVariant> chosen = co_await std::move(menu);
            // Without a choice the where field stays as it was.
            if (chosen)
                insertWherePlaceholder(chosen->toString());
        }, "where options");
    });
    auto* replaceButton = new QPushButton(I(QStringLiteral("Replace")), this);
    replaceButton_ = replaceButton;
    replaceButton->setObjectName(QStringLiteral("replaceButton"));
    connect(replaceButton, &QPushButton::clicked, this, [this] { scope_.spawn([this] { return replaceAll(); }, "replace"); });
    for (QPushButton* b : {findButton_, whereButton, replaceButton}) {
        b->setFixedWidth(72);
        buttons->addWidget(b);
    }
    progress_ = plainLabel(QString(), this);
    progress_->setObjectName(QStringLiteral("replaceProgress"));
    progress_->hide();
    row->addWidget(progress_);
    row->addLayout(buttons);

    // The signal reports later changes only, so refresh() is called once by hand to take over the
    // present state, including whether the bar shows at all. Both must come after the widgets are
    // built, because refresh() uses them without a null check.
    connect(&fc, &NotifierBase::changed, this, &CcFindBar::refresh);
    refresh();
}

CcFindBar::~CcFindBar() = default;

// Makes the small menu button beside a field. The history is read on each click and not when the
// button is made, so the menu also offers searches made since then.
QToolButton* CcFindBar::historyButton(QLineEdit* field, int which)
{
    auto* b = new QToolButton(this);
    b->setText(QStringLiteral("\u25BE"));
    b->setToolTip(I(QStringLiteral("Recent")));
    b->setAutoRaise(true);
    connect(b, &QToolButton::clicked, this, [this, b, field, which] {
        scope_.spawn([this, b, field, which]() -> Task<void> {
            const FindController& fc = container_.read(findProvider);
            const QStringList history = which == 0 ? fc.queryHistory() : which == 1 ? fc.whereHistory() : fc.replaceHistory();
            QList<AppPopupMenuOption> options;
            for (const QString& h : history) {
                AppPopupMenuOption o;
                o.value = h;
                o.label = h;
                options << o;
            }
            // An empty history gets one disabled row, so the click still shows a menu. The row is
            // given no value, which the check after the menu relies on.
            if (options.isEmpty()) {
                AppPopupMenuOption o;
                o.label = I(QStringLiteral("No recent entries"));
                o.enabled = false;
                options << o;
            }
            auto menu = showAppPopupMenu(this, options, b->mapToGlobal(QPoint(0, b->height())));
            const std::optional<QVariant> chosen = co_await std::move(menu);
            // Two checks: the menu may close without a choice, and a chosen row without a value
            // must not overwrite the field with an empty text.
            if (chosen && chosen->isValid())
                setField(field, chosen->toString());
        }, "find history");
    });
    return b;
}

// Copies the find state to the widgets. It runs on each change of the controller, and replaceAll()
// also calls it when replaceBusy_ changes, since that flag lives in the bar and sends no signal.
void CcFindBar::refresh()
{
    const FindState& s = container_.read(findProvider).value();
    setVisible(s.visible);
    const bool flags[] = {s.isRegex, s.caseSensitive, s.wholeWord, s.showContext};
    for (int i = 0; i < toggles_.size(); ++i)
        toggles_[i]->setChecked(flags[i]);
    findButton_->setText(s.status == FindStatus::searching || s.replaceProgress ? I(QStringLiteral("Stop")) : I(QStringLiteral("Find")));
    // replaceBusy_ covers the search and the question, when there is no progress yet.
    // replaceProgress also covers a replace that was started on the controller without this bar.
    replaceButton_->setEnabled(!replaceBusy_ && !s.replaceProgress);
    if (s.replaceProgress)
        setPlainText(progress_, I(QStringLiteral("Replacing… {done} of {total} files"),
                             {{QStringLiteral("done"), s.replaceProgress->first}, {QStringLiteral("total"), s.replaceProgress->second}}));
    progress_->setVisible(bool(s.replaceProgress));
    // Focus moves only when focusTick has changed. Without this test each state change, even one
    // from typing, would select the whole text and the next key would overwrite it.
    if (s.visible && s.focusTick != lastFocusTick_) {
        lastFocusTick_ = s.focusTick;
        // Waits for the next pass of the event loop, so that the event now being handled is
        // finished before the focus moves. With the bar as context the call is dropped if the bar
        // is destroyed first.
        QTimer::singleShot(0, this, [this] {
            find_->setFocus(Qt::OtherFocusReason);
            find_->selectAll();
        });
    }
}

// Fills a field from code. setText() does not emit textEdited, so the matching controller setter
// is called here, or the next search would still use the old text. A field that is neither find_
// nor where_ is taken to be the replace field.
void CcFindBar::setField(QLineEdit* field, const QString& text)
{
    field->setText(text);
    field->setCursorPosition(int(text.size()));
    FindController& fc = container_.read(findProvider);
    if (field == find_)
        fc.setQuery(text);
    else if (field == where_)
        fc.setWhere(text);
    else
        fc.setReplace(text);
    field->setFocus(Qt::OtherFocusReason);
}

void CcFindBar::insertWherePlaceholder(const QString& placeholder)
{
    const QString current = where_->text().trimmed();
    // Entries are joined with a comma: "src" becomes "src, <current file>". A field of spaces
    // trims to empty and takes the placeholder alone, without a leading comma.
    setField(where_, current.isEmpty() ? placeholder : current + QStringLiteral(", ") + placeholder);
}

void CcFindBar::find()
{
    // An empty query starts no search but puts the cursor where text is needed. The text is not
    // trimmed, so a query of spaces is searched for.
    if (find_->text().isEmpty()) {
        find_->setFocus(Qt::OtherFocusReason);
        return;
    }
    // Nothing here waits for the result. The controller publishes it through its state, and
    // refresh() then turns the button back from Stop to Find.
    spawnDetached(container_.read(findProvider).search(), "find in files");
}

// Runs a whole replace: search, ask, write, report. No file is written before the user confirms,
// and each way out before that ends the run without changing files.
Task<void> CcFindBar::replaceAll()
{
    if (find_->text().isEmpty()) {
        find_->setFocus(Qt::OtherFocusReason);
        co_return;
    }
    FindController& fc = container_.read(findProvider);
    // No suspension lies between this test and setting the flag, so two quick presses cannot both
    // get through. The second returns at once without a dialog.
    if (replaceBusy_ || fc.value().replaceProgress)
        co_return;
    replaceBusy_ = true;
    refresh();
    QPointer<CcFindBar> self(this);
    // Clears the flag on each way out of the coroutine, early returns included, and refreshes so
    // that the button works again. The coroutine may end after the bar is gone, so the guard goes
    // through the QPointer.
    const auto release = qScopeGuard([self] {
        if (self) {
            self->replaceBusy_ = false;
            self->refresh();
        }
    });
    auto searching = fc.search(); // the replace works on fresh results
    const std::optional<TextSearchSummary> summary = co_await std::move(searching);
    // A search that was refused, failed or was stopped gives no complete result to replace in, so
    // the run ends here without a question.
    if (!summary || summary->error || summary->cancelled)
        co_return;
    if (summary->matchCount == 0) {
        AppToast::info(this, I(QStringLiteral("No matches to replace")));
        co_return;
    }
    // This one list feeds both the note in the dialog and the skip set given to the controller, so
    // the number the user reads is the number asked to be skipped.
    const QStringList dirty = fc.dirtyOpenFilesInResults();
    const FindState state = fc.value();
    QStringList detail;
    detail << QLatin1Char('"') + state.query + QStringLiteral("\"  \u2192  \"") + state.replace + QLatin1Char('"');
    detail << I(QStringLiteral("This rewrites the files on disk and cannot be undone."));
    // A search that hit its limit knows only part of the matches. The counts in the title are then
    // too low for the whole tree, and the user is told before agreeing.
    if (summary->limitHit)
        detail << I(QStringLiteral("The search stopped at its limit, so some files are not included."));
    if (!dirty.isEmpty())
        detail << ICount(dirty.size(), QStringLiteral("1 open file with unsaved changes will be skipped."),
                         QStringLiteral("{count} open files with unsaved changes will be skipped."));
    AppConfirmDialogOptions options;
    options.detail = IJoined(detail, QLatin1Char('\n'));
    options.destructive = true;
    const QString title = I(QStringLiteral("Replace {matches} in {files}?"),
                            {{QStringLiteral("matches"), findMatchCount(summary->matchCount)}, {QStringLiteral("files"), findFileCount(summary->fileCount)}});
    auto asking = AppConfirmDialog::show(this, I(QStringLiteral("Replace")), title, options);
    const std::optional<ConfirmResult> answer = co_await std::move(asking);
    // Closing the dialog without an answer counts as a refusal.
    if (!answer || !answer->confirmed)
        co_return;
    QSet<QString> skip(dirty.begin(), dirty.end());
    auto replacing = fc.replaceInResults(std::move(skip));
    const std::optional<ReplaceReport> report = co_await std::move(replacing);
    if (!report)
        co_return;
    // Writing many files takes time and the bar may be destroyed meanwhile. The toasts below need
    // it as their widget.
    if (!self)
        co_return;
    const int notDone = int(report->skipped.size() + report->failed.size());
    const QString baseDir = fc.value().results ? fc.value().results->baseDir.value_or(QString()) : QString();
    // The lambda holds its own copies and so does not depend on the locals of this coroutine. With
    // one file replaced and b.txt skipped it gives "Replaced 1 match in 1 file (1 skipped or
    // failed)" and, on the next line, "b.txt: unsaved changes in editor".
    const QString text = IComposed([r = *report, baseDir, notDone]() -> QString {
        QString t = replacedText(r.matchesReplaced, r.filesChanged);
        if (notDone)
            t += I(QStringLiteral(" ({count} skipped or failed)"), {{QStringLiteral("count"), notDone}});
        if (r.notReached)
            t += I(QStringLiteral(" (stopped, {files} left as they were)"), {{QStringLiteral("files"), findFileCount(r.notReached)}});
        if (notDone)
            t += u'\n' + notReplacedText(r, baseDir);
        return t;
    });
    // The worst outcome decides the kind of toast. A failed file makes it an error, a run with
    // nothing skipped or left is a success, and the rest are warnings. A run stopped halfway
    // without failures thus warns, because notReached is above zero.
    if (!report->failed.isEmpty())
        AppToast::error(this, text);
    else if (notDone == 0 && !report->notReached)
        AppToast::success(this, text);
    else
        AppToast::warning(this, text);
}

void CcFindBar::keyPressEvent(QKeyEvent* event)
{
    // The fields do not consume Escape, so it travels up to the bar. Hiding goes through the
    // controller, whose change then makes refresh() hide the widget; the typed text stays.
    // Accepting the event keeps the parent from acting on the same key.
    if (event->key() == Qt::Key_Escape) {
        container_.read(findProvider).hide();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace tallisk
