#pragma once

#include "app/chat_session/chat_state.h"
#include "tools/ask_user_choice_tool.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtWidgets/QFrame>

class QVBoxLayout;

namespace tallisk {

class AppTextController;
class StateContainer;

inline const QString kOtherChoice = QStringLiteral("__other__");

struct QuestionState {
    std::optional<QString> selectedValue;
    QStringList selectedValues;
    QString textInputValue;
    bool operator==(const QuestionState&) const = default;
};

// The answers of one question card and the position in its flow. Answers and states are keyed
// by the question text, so two questions with one text share them.
class QuestionChoiceModel : public QObject {
    Q_OBJECT
public:
    explicit QuestionChoiceModel(QList<ChoiceQuestion> questions, QObject* parent = nullptr);

    const QList<ChoiceQuestion>& questions() const { return questions_; }
    int currentIndex() const { return index_; }
    QHash<QString, QString> answers() const { return answers_; }
    bool hideSubmitTab() const;
    bool allAnswered() const;
    QuestionState stateFor(const QString& question) const { return states_.value(question); }
    QString answerFor(const QString& question) const { return answers_.value(question); }

    void setSingleSelect(const QString& question, const QString& value, bool advance, std::optional<QString> otherText = std::nullopt);
    void toggleMultiSelect(const QString& question, const QString& label);
    void setOtherText(const QString& question, const QString& text);
    void nextQuestion();
    void prevQuestion();
    void goTo(int index);
    Json buildAnnotations() const;

Q_SIGNALS:
    void changed();

private:
    void setAnswer(const QString& question, const QString& answer);

    QList<ChoiceQuestion> questions_;
    int index_ = 0;
    QHash<QString, QString> answers_;
    QHash<QString, QuestionState> states_;
};

// Asks the questions of the pending AskUserQuestion request one at a time, shows a review when
// there are several, and submits the answers to the conversation's controller, or cancels.
class QuestionChoiceCard : public QFrame {
    Q_OBJECT
public:
    QuestionChoiceCard(StateContainer& container, QString conversationId, PendingPermission pending, QWidget* parent = nullptr);

    QuestionChoiceModel& model() { return *model_; }
    bool isBusy() const { return busy_; }

    void select(const QString& value, std::optional<QString> otherText = std::nullopt, bool confirm = true);
    void toggle(const QString& label);
    void submit();
    void dismiss();

private:
    void rebuild();
    QWidget* buildProgress();
    QWidget* buildQuestion(const ChoiceQuestion& q);
    QWidget* buildReview();
    QWidget* cancelButton();
    void setBusy(bool busy);

    StateContainer& container_;
    QString conversationId_;
    PendingPermission pending_;
    QuestionChoiceModel* model_;
    AppTextController* other_;
    QString otherFor_;
    bool busy_ = false;
    QWidget* content_ = nullptr;
    QVBoxLayout* layout_ = nullptr;
};

} // namespace tallisk
