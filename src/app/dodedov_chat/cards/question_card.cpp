/*
 * Shows a set of choice questions page by page and sends the answers back to the chat session. The
 * model keeps the answers, the input state of each question and the page index, where an index
 * equal to the number of questions means the review page. Presses change the model, its changed
 * signal makes the card rebuild its whole content, and the new widgets read the model again.
 * Submitting or dismissing marks the card busy, passes the request id to the session controller
 * and frees the card afterwards if that same request still waits.
 */
#include "app/dodedov_chat/cards/question_card.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_glyph_view.h"
#include "app/components/app_text_field.h"
#include "app/dodedov_chat/cards/chat_card_parts.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/state/state_container.h"

#include <QtCore/QTimer>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

QuestionChoiceModel::QuestionChoiceModel(QList<ChoiceQuestion> questions, QObject* parent) : QObject(parent), questions_(std::move(questions)) {}

// True for a lone single-choice question. It needs no Next button and no review: confirming an
// answer sends it at once.
bool QuestionChoiceModel::hideSubmitTab() const { return questions_.size() == 1 && !questions_.first().multiSelect; }

// A question counts as answered only with non-empty text; a missing entry reads as an empty string
// here.
bool QuestionChoiceModel::allAnswered() const
{
    for (const ChoiceQuestion& q : questions_)
        if (answers_.value(q.question).isEmpty())
            return false;
    return true;
}

// Keeps the rule that the map holds no empty answers: clearing an answer removes its entry.
// Entries are keyed by the question's text, so the questions of one request need different texts.
void QuestionChoiceModel::setAnswer(const QString& question, const QString& answer)
{
    if (answer.isEmpty())
        answers_.remove(question);
    else
        answers_.insert(question, answer);
}

// Records the choice and, if asked to, moves on. For the Other choice the answer is the trimmed
// text, not the marker value. With no text yet the answer stays empty and the page doesn't
// advance, which leaves the user on the page where the field appears.
void QuestionChoiceModel::setSingleSelect(const QString& question, const QString& value, bool advance, std::optional<QString> otherText)
{
    QuestionState s = stateFor(question);
    s.selectedValue = value;
    if (otherText)
        s.textInputValue = *otherText;
    states_.insert(question, s);
    const QString answer = value == kOtherChoice ? otherText.value_or(QString()).trimmed() : value;
    setAnswer(question, answer);
    // The index may reach the number of questions, the review page, but not pass it: with 3
    // questions it goes from 2 to 3 and stays there.
    if (advance && !answer.isEmpty())
        index_ = std::min(index_ + 1, int(questions_.size()));
    Q_EMIT changed();
}

// Labels are joined in the order they were picked: choosing B and then A gives "B, A". Taking B
// away leaves "A", and taking the last one away removes the answer altogether.
void QuestionChoiceModel::toggleMultiSelect(const QString& question, const QString& label)
{
    QuestionState s = stateFor(question);
    if (s.selectedValues.contains(label))
        s.selectedValues.removeAll(label);
    else
        s.selectedValues << label;
    states_.insert(question, s);
    setAnswer(question, s.selectedValues.join(QStringLiteral(", ")));
    Q_EMIT changed();
}

// The text is kept even while a listed option is chosen, but it becomes the answer only when Other
// is selected.
void QuestionChoiceModel::setOtherText(const QString& question, const QString& text)
{
    QuestionState s = stateFor(question);
    s.textInputValue = text;
    states_.insert(question, s);
    if (s.selectedValue == kOtherChoice)
        setAnswer(question, text.trimmed());
    Q_EMIT changed();
}

void QuestionChoiceModel::nextQuestion()
{
    if (index_ < questions_.size()) {
        ++index_;
        Q_EMIT changed();
    }
}

void QuestionChoiceModel::prevQuestion()
{
    if (index_ > 0) {
        --index_;
        Q_EMIT changed();
    }
}

void QuestionChoiceModel::goTo(int index)
{
    if (index >= 0 && index <= questions_.size() && index != index_) {
        index_ = index;
        Q_EMIT changed();
    }
}

// Collects text that was typed under Other and then left behind for a listed option. Typing
// "later" and then choosing "Blue" gives the answer "Blue" and the note "later". Where Other is
// still chosen the text is already the answer, so it isn't repeated as a note.
Json QuestionChoiceModel::buildAnnotations() const
{
    Json notes = Json::object();
    for (const ChoiceQuestion& q : questions_) {
        const QuestionState s = stateFor(q.question);
        const QString note = s.textInputValue.trimmed();
        if (note.isEmpty() || s.selectedValue == kOtherChoice || !s.selectedValues.isEmpty())
            continue;
        if (!answers_.value(q.question).isEmpty())
            notes[q.question.toStdString()] = Json{{"notes", note.toStdString()}};
    }
    return notes;
}

namespace {

// The 3 px bar of the progress header.
class ProgressBar : public QWidget {
public:
    explicit ProgressBar(double value) : value_(value) { setFixedHeight(3); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), QColor::fromRgba(AppColors::fill));
        // The value is a share from 0 to 1: at 0.5 a bar 200 px wide is filled for 100 px.
        p.fillRect(QRectF(0, 0, width() * value_, height()), QColor::fromRgba(AppColors::primaryGreen));
    }

private:
    double value_;
};

// One option: radio or checkbox glyph, the label (bold when chosen) and its description.
class OptionRow : public QWidget {
public:
    OptionRow(const QString& label, const QString& description, bool multi, bool selected, bool enabled, std::function<void()> tap)
        : tap_(std::move(tap)), enabled_(enabled)
    {
        auto* l = new QHBoxLayout(this);
        l->setContentsMargins(4, 4, 4, 4);
        l->setSpacing(8);
        const QRgb color = selected ? AppColors::deepGreen : AppColors::muted;
        l->addWidget(new AppGlyphView(selected ? AppGlyph::checkCircle : multi ? AppGlyph::check : AppGlyph::infoCircle, 18,
                                      QColor::fromRgba(color)),
                     0, Qt::AlignTop);
        auto* col = new QVBoxLayout;
        col->setSpacing(2);
        col->addWidget(cardText(label, 13, AppColors::ink, selected ? QFont::Bold : QFont::Normal));
        if (!description.isEmpty())
            col->addWidget(cardText(description, 12, AppColors::muted));
        l->addLayout(col, 1);
        setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
        setProperty("selected", selected);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        // The choice is made on release and only inside the row, so a press can still be taken
        // back by dragging off it.
        if (enabled_ && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
            tap_();
    }

private:
    std::function<void()> tap_;
    bool enabled_;
};

} // namespace

QuestionChoiceCard::QuestionChoiceCard(StateContainer& container, QString conversationId, PendingPermission pending, QWidget* parent)
    : QFrame(parent), container_(container), conversationId_(std::move(conversationId)), pending_(std::move(pending)),
      other_(new AppTextController({}, this))
{
    QList<ChoiceQuestion> questions;
    for (const Json& j : pending_.questions) {
        try {
            // An entry that can't be read as a question throws and is left out; the others are
            // still asked.
            questions << ChoiceQuestion::fromJson(j);
        } catch (...) {
        }
    }
    model_ = new QuestionChoiceModel(questions, this);
    setObjectName(QStringLiteral("question-card"));
    setStyleSheet(QStringLiteral("#question-card { background: white; border: 1px solid rgba(34,197,94,115); border-radius: 12px; }"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(12, 12, 12, 12);
    connect(model_, &QuestionChoiceModel::changed, this, &QuestionChoiceCard::rebuild);
    rebuild();
}

// Handlers are attached while the widgets are built, depending on the busy flag, so a change of
// the flag has to rebuild the content to take effect.
void QuestionChoiceCard::setBusy(bool busy)
{
    if (busy_ != busy) {
        busy_ = busy;
        rebuild();
    }
}

void QuestionChoiceCard::select(const QString& value, std::optional<QString> otherText, bool confirm)
{
    // On the review page the index is one past the last question, so there is no question to
    // answer.
    if (busy_ || model_->currentIndex() >= model_->questions().size())
        return;
    const ChoiceQuestion& q = model_->questions().at(model_->currentIndex());
    // The question is held by reference across this call, although the page may change: the model
    // moves its index but leaves the list of questions alone.
    model_->setSingleSelect(q.question, value, confirm && !q.multiSelect, otherText);
    // An empty answer, such as Other without text, isn't sent even for a lone question.
    if (confirm && model_->hideSubmitTab() && !model_->answerFor(q.question).isEmpty())
        submit();
}

void QuestionChoiceCard::toggle(const QString& label)
{
    if (busy_ || model_->currentIndex() >= model_->questions().size())
        return;
    model_->toggleMultiSelect(model_->questions().at(model_->currentIndex()).question, label);
}

// Sends only when each question has an answer. The busy flag is set before the controller is
// called, so a second press during the call returns at the top.
void QuestionChoiceCard::submit()
{
    if (busy_ || !model_->allAnswered())
        return;
    std::shared_ptr<DodedovChatSessionController> chat = container_.read(chatStateProvider(conversationId_));
    if (!chat)
        return;
    setBusy(true);
    // In the order asked, so the model reads the answers as the questions went.
    Json answers = Json::object();
    for (const ChoiceQuestion& q : model_->questions())
        answers[q.question.toStdString()] = model_->answerFor(q.question).toStdString();
    chat->submitChoice(answers, pending_.requestId, model_->buildAnnotations());
    // The card goes with the request; a request settled elsewhere leaves it usable again.
    QTimer::singleShot(0, this, [this, chat] {
        // The ids are compared because another request may be waiting by now; that one must not
        // make this card usable. The timer is bound to the card, so nothing runs if the card is
        // already gone.
        if (chat->state().pendingPermission && chat->state().pendingPermission->requestId == pending_.requestId)
            setBusy(false);
    });
}

// Ends the request without answers, so unlike submit it doesn't ask whether all questions are
// answered. The busy flag is released in the same way.
void QuestionChoiceCard::dismiss()
{
    if (busy_)
        return;
    std::shared_ptr<DodedovChatSessionController> chat = container_.read(chatStateProvider(conversationId_));
    if (!chat)
        return;
    setBusy(true);
    chat->dismissChoice(pending_.requestId);
    QTimer::singleShot(0, this, [this, chat] {
        if (chat->state().pendingPermission && chat->state().pendingPermission->requestId == pending_.requestId)
            setBusy(false);
    });
}

void QuestionChoiceCard::rebuild()
{
    // Has to be asked before the old content is hidden, because hiding a widget takes the focus
    // away from it.
    const bool otherHadFocus = content_ && content_->findChild<AppTextField*>() && content_->findChild<AppTextField*>()->inputHasFocus();
    if (content_) {
        // Rebuilding often starts in a press or keystroke of one of these very widgets, so they
        // are deleted later, once their handler has returned. Hiding them now keeps old and new
        // content from showing together until then.
        content_->hide();
        content_->deleteLater();
    }
    content_ = new QWidget;
    auto* l = new QVBoxLayout(content_);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(0);
    if (model_->questions().size() > 1) {
        l->addWidget(buildProgress());
        l->addSpacing(8);
    }
    const int i = model_->currentIndex();
    l->addWidget(i < model_->questions().size() ? buildQuestion(model_->questions().at(i)) : buildReview());
    layout_->addWidget(content_);
    layout_->activate();
    // Each keystroke in the Other field changes the model and so replaces the field; without this
    // the user would lose the focus after one letter.
    if (otherHadFocus)
        if (auto* f = content_->findChild<AppTextField*>())
            f->focusInput();
}

// Used only with more than one question, so the division below never meets zero. On the second of
// 4 questions the label starts with "2/4" and the bar is half full; on the review page it is full.
QWidget* QuestionChoiceCard::buildProgress()
{
    const int n = model_->questions().size();
    const int i = model_->currentIndex();
    // The header is filled in last, so a "%1" inside it is left as it stands.
    const QString label = i < n ? QStringLiteral("%1/%2 · %3").arg(i + 1).arg(n).arg(model_->questions().at(i).header)
                                : ICount(n, QStringLiteral("Review · 1 answer"), QStringLiteral("Review · {count} answers"));
    auto* w = new QWidget;
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(4);
    QLabel* t = cardText(label, 12, AppColors::slate);
    t->setObjectName(QStringLiteral("question-progress"));
    l->addWidget(t);
    l->addWidget(new ProgressBar(i < n ? double(i + 1) / n : 1.0));
    return w;
}

QWidget* QuestionChoiceCard::buildQuestion(const ChoiceQuestion& q)
{
    const QuestionState s = model_->stateFor(q.question);
    // The Other field starts from what was typed for this question.
    if (otherFor_ != q.question) {
        // One text controller serves the Other field of all questions and outlives each rebuild.
        // It is reloaded only when another question comes up, so rebuilding in the middle of
        // typing doesn't write over it.
        otherFor_ = q.question;
        other_->setText(s.textInputValue);
    }
    auto* w = new QWidget;
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(4);
    l->addWidget(cardText(q.question, 13, AppColors::ink, QFont::Bold));
    for (const ChoiceOption& o : q.options) {
        const bool selected = q.multiSelect ? s.selectedValues.contains(o.label) : s.selectedValue == o.label;
        // The handler keeps its own copies of the question and the label. The enabled state is
        // fixed here as well, which is why a busy card needs new rows.
        l->addWidget(new OptionRow(o.label, o.description, q.multiSelect, selected, !busy_, [this, q, label = o.label] {
            if (q.multiSelect)
                toggle(label);
            else
                select(label);
        }));
    }
    if (!q.multiSelect) {
        const bool otherSelected = s.selectedValue == kOtherChoice;
        // Passes the text already in the field, so coming back to Other after another option makes
        // the earlier text the answer again.
        l->addWidget(new OptionRow(I(QStringLiteral("Other")), {}, false, otherSelected, !busy_, [this] { select(kOtherChoice, other_->text()); }));
        if (otherSelected) {
            AppTextField* field = cardField(other_, I(QStringLiteral("Type your answer…")), 1, 3, !busy_, AppTextInputAction::done,
                                            QStringLiteral("question-other"));
            // Typing keeps the answer current; Enter confirms it, so a single question is not
            // sent on its first keystroke.
            connect(field, &AppTextField::changed, this, [this, question = q.question](const QString& t) {
                model_->setOtherText(question, t);
                select(kOtherChoice, t, false);
            });
            connect(field, &AppTextField::submitted, this, [this](const QString& t) { select(kOtherChoice, t); });
            l->addWidget(field);
        }
    }
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(cancelButton());
    row->addStretch();
    if (model_->currentIndex() >= 1) {
        auto* back = new AppActionButton(I(QStringLiteral("Back")), AppActionKind::secondary);
        back->setObjectName(QStringLiteral("question-back"));
        back->setToolTip(I(QStringLiteral("Back")));
        if (!busy_)
            back->onPressed([this] { model_->prevQuestion(); });
        row->addWidget(back);
    }
    // Only a lone single-choice question goes without this button. The others get it, but it acts
    // only once the question has an answer; a multiple choice needs it because picking options
    // never moves the page on.
    if (!model_->hideSubmitTab()) {
        auto* next = new AppActionButton(I(QStringLiteral("Next")), AppActionKind::primary);
        next->setObjectName(QStringLiteral("question-next"));
        next->setToolTip(I(QStringLiteral("Next")));
        if (!busy_ && !model_->answerFor(q.question).isEmpty())
            next->onPressed([this] { model_->nextQuestion(); });
        row->addWidget(next);
    }
    l->addSpacing(4);
    l->addLayout(row);
    return w;
}

QWidget* QuestionChoiceCard::cancelButton()
{
    auto* cancel = new AppActionButton(I(QStringLiteral("Cancel")), AppActionKind::text);
    cancel->setObjectName(QStringLiteral("question-cancel"));
    if (!busy_)
        cancel->onPressed([this] { dismiss(); });
    return cancel;
}

// Lists the questions with their answers before sending. Next can't pass an unanswered question,
// but goTo can reach this page whatever is answered, so a missing answer has its own text and
// Submit gets its handler only when all are there.
QWidget* QuestionChoiceCard::buildReview()
{
    auto* w = new QWidget;
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(6);
    l->addWidget(cardText(I(QStringLiteral("Review your answers")), 13, AppColors::ink, QFont::Bold));
    const QList<ChoiceQuestion>& qs = model_->questions();
    for (int i = 0; i < qs.size(); ++i) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        row->addWidget(cardText(QStringLiteral("%1.").arg(i + 1), 13, AppColors::ink), 0, Qt::AlignTop);
        auto* col = new QVBoxLayout;
        col->setSpacing(2);
        col->addWidget(cardText(qs[i].header, 11, AppColors::muted));
        const QString answer = model_->answerFor(qs[i].question);
        QLabel* a = answer.isEmpty() ? cardText(I(QStringLiteral("(not answered)")), 13, AppColors::muted) : cardText(answer, 13, AppColors::ink);
        a->setObjectName(QStringLiteral("question-review-answer"));
        col->addWidget(a);
        row->addLayout(col, 1);
        if (!busy_) {
            auto* edit = new AppGlyphButton(AppGlyph::note, 14, QColor::fromRgba(AppColors::slate));
            edit->setObjectName(QStringLiteral("question-review-edit"));
            // Goes back to that question with its answer kept; the index is copied because the
            // loop has ended by the time of the click.
            connect(edit, &QAbstractButton::clicked, this, [this, i] { model_->goTo(i); });
            row->addWidget(edit, 0, Qt::AlignTop);
        }
        l->addLayout(row);
    }
    auto* row = new QHBoxLayout;
    row->addWidget(cancelButton());
    row->addStretch();
    auto* submitButton = new AppActionButton(I(QStringLiteral("Submit")), AppActionKind::primary);
    submitButton->setObjectName(QStringLiteral("question-submit"));
    if (!busy_ && model_->allAnswered())
        submitButton->onPressed([this] { submit(); });
    submitButton->setLoading(busy_);
    row->addWidget(submitButton);
    l->addLayout(row);
    return w;
}

} // namespace tallisk
