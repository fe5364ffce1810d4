/*
 * Checks the question card from tap to delivered answer, and its model alone. The card tests raise
 * a request with askQuestions and then build the card with card(), which takes the pending
 * request, so that order matters. They act through clicks on the drawn widgets and read the result
 * from the request. The last test calls QuestionChoiceModel directly, without a card.
 */
#include "app/dodedov_chat/cards/question_card.h"

#include "app/components/app_text_field.h"
#include "tests/support/chat_card_fixture.h"

#include <QtTest/QTest>
#include <QtWidgets/QLabel>

using namespace tallisk;
using namespace tallisk::test;

namespace {

Json question(const char* text, const char* header, std::vector<const char*> labels, bool multi = false)
{
    Json options = Json::array();
    for (const char* l : labels)
        options.push_back({{"label", l}, {"description", std::string("about ") + l}});
    return {{"question", text}, {"header", header}, {"options", options}, {"multiSelect", multi}};
}

class QuestionCardTest : public ChatCardFixture {
protected:
    // The same questions go into the permission request and into the tool input, so both describe
    // one call.
    std::shared_ptr<PermissionRequest> askQuestions(std::vector<Json> questions)
    {
        Json input = {{"questions", questions}};
        return ask(PermissionAskChoice{questions}, "AskUserQuestion", input);
    }
    QuestionChoiceCard* card() { return show(new QuestionChoiceCard(*container, id, pending())); }
    // Taps the option row whose label is text.
    void tap(QWidget* card, const QString& text)
    {
        // Events that are still queued run first, so the search sees the rows as they were last
        // built.
        QCoreApplication::processEvents();
        for (QLabel* l : card->findChildren<QLabel*>())
            if (l->isVisible() && l->text() == text) {
                // The click goes to the label's parent, near its top left corner, because the row
                // is what takes the tap.
                QWidget* row = l->parentWidget();
                QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(4, 4));
                QCoreApplication::processEvents();
                // Leaves the loop at once: the tap may have made the card replace its rows, and
                // the remaining pointers in the list could be stale.
                return;
            }
        // Records a failure without stopping the test, so later expectations still run.
        ADD_FAILURE() << "no option " << text.toStdString();
    }
};

TEST_F(QuestionCardTest, ThreeQuestionsAreAnsweredReviewedAndSubmitted)
{
    auto request = askQuestions({question("Which database?", "Database", {"SQLite", "Postgres"}),
                                 question("Which checks?", "Checks", {"lint", "unit", "e2e"}, true),
                                 question("Release name?", "Name", {"alpha", "beta"})});
    QuestionChoiceCard* c = card();
    EXPECT_TRUE(drawn(c).startsWith("1/3 · Database")) << drawn(c).toStdString();
    EXPECT_FALSE(find(c, "question-back"));
    tap(c, "Postgres"); // a single choice moves on
    EXPECT_TRUE(drawn(c).startsWith("2/3 · Checks"));
    // With nothing ticked there is no answer yet, so the way forward stays disabled.
    EXPECT_FALSE(find(c, "question-next")->isEnabled());
    tap(c, "e2e");
    tap(c, "lint");
    tap(c, "unit");
    tap(c, "unit"); // unticked again
    // The options are listed as lint, unit, e2e, yet e2e comes first in the answer: it does not
    // follow the listed order.
    EXPECT_EQ(c->model().answerFor("Which checks?"), "e2e, lint");
    click(find(c, "question-next"));
    tap(c, "Other");
    EXPECT_EQ(c->model().currentIndex(), 2); // an empty Other answers nothing
    auto* other = find<AppTextField>(c, "question-other");
    ASSERT_TRUE(other);
    other->setText("  gamma ✨ ");
    EXPECT_EQ(c->model().currentIndex(), 2); // typing alone does not move on
    // Submitting the field is what confirms the text and leads on to the review.
    Q_EMIT other->submitted(other->text());
    QCoreApplication::processEvents();
    const QString review = drawn(c);
    EXPECT_TRUE(review.startsWith("Review · 3 answers")) << review.toStdString();
    for (const char* t : {"Postgres", "e2e, lint", "gamma ✨"})
        EXPECT_TRUE(review.contains(QString::fromUtf8(t))) << t;
    click(find(c, "question-submit"));
    // An assertion, not an expectation, because the next lines dereference the delivered result.
    ASSERT_TRUE(delivered(request));
    ASSERT_TRUE(request->delivered()->allowed);
    const Json answers = request->delivered()->updatedInput->at("answers");
    // Answers are keyed by question text, and the typed one arrives without its outer spaces: "
    // gamma ✨ " becomes "gamma ✨".
    EXPECT_EQ(answers, (Json{{"Which database?", "Postgres"}, {"Which checks?", "e2e, lint"}, {"Release name?", "gamma ✨"}}));
    // The text typed into Other is the answer itself here, so it is not sent a second time as a
    // note.
    EXPECT_FALSE(request->delivered()->updatedInput->contains("annotations"));
}

TEST_F(QuestionCardTest, OneSingleChoiceSubmitsAtOnceAndCancelRefuses)
{
    {
        auto request = askQuestions({question("Proceed?", "Go", {"Yes", "No"})});
        QuestionChoiceCard* c = card();
        // A lone single-choice question needs neither a next button nor a progress line, since the
        // tap itself submits.
        EXPECT_FALSE(find(c, "question-next"));
        EXPECT_FALSE(find<QLabel>(c, "question-progress"));
        tap(c, "Yes");
        ASSERT_TRUE(delivered(request));
        EXPECT_EQ(request->delivered()->updatedInput->at("answers"), (Json{{"Proceed?", "Yes"}}));
        delete c;
    }
    {
        auto request = askQuestions({question("Pick", "A", {"x", "y"}), question("Pick more", "B", {"z", "w"}, true)});
        QuestionChoiceCard* c = card();
        click(find(c, "question-cancel"));
        ASSERT_TRUE(delivered(request));
        EXPECT_FALSE(request->delivered()->allowed);
        // Cancelling does more than refuse the tool call: it also asks for the turn to stop.
        EXPECT_TRUE(request->delivered()->stopTurn);
        delete c;
    }
}

TEST(QuestionChoiceModelTest, AnswersNotesAndPositions)
{
    auto q = [](const char* text, bool multi) {
        return ChoiceQuestion{text, "h", {ChoiceOption{"a", ""}, ChoiceOption{"b", ""}}, multi};
    };
    // Three questions but only two distinct texts, so two answers are enough to complete the set.
    QuestionChoiceModel m({q("same", false), q("same", false), q("multi", true)});
    EXPECT_FALSE(m.hideSubmitTab());
    m.setSingleSelect("same", "a", true);
    EXPECT_EQ(m.currentIndex(), 1);
    EXPECT_EQ(m.answerFor("same"), "a"); // both questions with this text share it
    m.toggleMultiSelect("multi", "b");
    EXPECT_TRUE(m.allAnswered());
    m.toggleMultiSelect("multi", "b");
    // Unticking the last label takes the answer away again, rather than leaving an empty one that
    // counts.
    EXPECT_FALSE(m.allAnswered());
    // A note typed into Other travels with a listed answer.
    m.setOtherText("same", " prefer a ");
    EXPECT_EQ(m.buildAnnotations(), (Json{{"same", {{"notes", "prefer a"}}}}));
    m.setSingleSelect("same", kOtherChoice, false, QStringLiteral("  "));
    // Choosing Other with blank text clears the earlier answer "a", and the old note goes with it.
    EXPECT_TRUE(m.answerFor("same").isEmpty());
    EXPECT_EQ(m.buildAnnotations(), Json::object());
    // Questions have the indexes 0 to 2; 3 is the position after the last one and is still
    // allowed, while 4 is not reached.
    m.goTo(3);
    EXPECT_EQ(m.currentIndex(), 3);
    m.goTo(4);
    EXPECT_EQ(m.currentIndex(), 3);
    m.nextQuestion();
    EXPECT_EQ(m.currentIndex(), 3);
}

} // namespace
