/*
 * Tests the text field and the form focus scope by driving real widgets with simulated keys and
 * reading back texts, colours, hints and focus. The cases follow the field's main paths: state to
 * border colour, validator to shown error, typed text through formatters to controller and
 * signals, and Enter to submission. Tests that depend on focus place their widgets in a window and
 * show them first, and let queued focus requests run with processEvents() where needed. The last
 * test looks at the form field alone and how it displays an error text it was given.
 */
#include "app/components/app_colors.h"
#include "app/components/app_form_field.h"
#include "app/components/app_text_field.h"
#include "app/components/test_window.h"
#include "tests/support/hostile_content.h"

#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <gtest/gtest.h>

namespace tallisk {
namespace {

using namespace AppColors;

// Runs one table of states through a fresh field each, so no focus or error carries over from one
// row to the next.
TEST(AppTextFieldTest, BorderAndGlowFollowState)
{
    auto win = test::makeWindow();
    struct Row {
        const char* name;
        AppTextFieldOptions options;
        bool focus;
        QColor border;
        bool glow;
    };
    // The combined rows fix the priority: an error beats the focus, and disabled beats both. The
    // glow is expected in just one row, the focused field without an error.
    const Row rows[] = {
        {"idle", {}, false, color(hairline, 0.75), false},
        {"focused", {}, true, color(primaryGreen), true},
        {"error", {.errorText = QStringLiteral("Required")}, false, color(danger), false},
        {"focused with error", {.errorText = QStringLiteral("Required")}, true, color(danger), false},
        {"disabled", {.enabled = false}, true, color(hairline, 0.4), false},
        {"disabled with error", {.errorText = QStringLiteral("x"), .enabled = false}, true, color(hairline, 0.4), false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        AppTextField field(r.options, win.get());
        field.show();
        if (r.focus) {
            // Asks for the focus in both ways, on the editor directly and through focusInput(). In
            // the disabled rows neither may succeed, so the faint border has to remain.
            field.input()->setFocus();
            field.focusInput();
        }
        EXPECT_EQ(field.borderColor(), r.border);
        EXPECT_EQ(field.hasGlow(), r.glow);
    }
}

TEST(AppTextFieldTest, ErrorsHelpersAndValidation)
{
    // Helper and error share one note line, and the error takes it when both are given.
    AppTextField both({.errorText = QStringLiteral("Bad"), .helperText = QStringLiteral("Help")});
    EXPECT_EQ(both.formField()->noteView()->text(), QStringLiteral("Bad"));

    AppTextField helper({.helperText = QStringLiteral("Help")});
    EXPECT_EQ(helper.formField()->noteView()->text(), QStringLiteral("Help"));
    EXPECT_EQ(helper.formField()->noteView()->palette().color(QPalette::WindowText), color(muted));

    const auto required = [](const QString& t) -> std::optional<QString> {
        return t.isEmpty() ? std::optional<QString>(QStringLiteral("Required")) : std::nullopt;
    };
    AppTextField validated({.validator = required});
    EXPECT_FALSE(validated.showsError()); // nothing shown before validation
    EXPECT_FALSE(validated.validate());
    EXPECT_EQ(validated.shownError(), std::optional<QString>(QStringLiteral("Required")));
    // New text alone doesn't remove the old validation error; the next validate() does.
    validated.setText(QStringLiteral("x"));
    EXPECT_TRUE(validated.validate());
    EXPECT_FALSE(validated.showsError());

    // The field is empty, so the validator fails with "Required", yet the error set by the caller
    // is the one shown.
    AppTextField callerWins({.errorText = QStringLiteral("Taken"), .validator = required});
    callerWins.validate();
    EXPECT_EQ(callerWins.shownError(), std::optional<QString>(QStringLiteral("Taken")));
}

TEST(AppTextFieldTest, CompactnessInputKindAndSubmit)
{
    auto win = test::makeWindow();
    AppTextField single({.maxLength = 3}, win.get());
    // Differs from the default field by minLines alone, which is enough to lose the compact height
    // although it has one line.
    AppTextField singleMin1({.minLines = 1}, win.get());
    AppTextField multi({.maxLines = 4}, win.get());
    EXPECT_TRUE(single.isCompact());
    EXPECT_FALSE(singleMin1.isCompact());
    EXPECT_EQ(single.box()->minimumHeight() - 6, 34); // 3 px glow room on each side
    EXPECT_EQ(singleMin1.box()->minimumHeight() - 6, 44);
    EXPECT_NE(qobject_cast<QPlainTextEdit*>(multi.input()), nullptr);

    single.show();
    QString submitted;
    QObject::connect(&single, &AppTextField::submitted, [&](const QString& t) { submitted = t; });
    // Six keys go in and three stay, because the line editor refuses input beyond maxLength.
    QTest::keyClicks(single.input(), QStringLiteral("abcdef"));
    EXPECT_EQ(single.text(), QStringLiteral("abc")); // at most maxLength, and no counter shown
    EXPECT_TRUE(single.findChildren<QLabel*>().isEmpty() ||
                !single.formField()->noteView()->isVisible());
    // No input action is set: a single-line field reports Enter all the same.
    QTest::keyClick(single.input(), Qt::Key_Return);
    EXPECT_EQ(submitted, QStringLiteral("abc"));
}

TEST(AppFormFocusScopeTest, TabMovesInReadingOrder)
{
    auto win = test::makeWindow();
    auto* scope = new AppFormFocusScope(win.get());
    auto* grid = new QGridLayout(scope);
    // Created out of reading order on purpose.
    auto* bottomRight = new AppTextField({.hint = QStringLiteral("4")});
    auto* topLeft = new AppTextField({.hint = QStringLiteral("1")});
    // A multi-line field sits in the middle of the order to show that Tab moves past it and isn't
    // typed into it.
    auto* bottomLeft = new AppTextField({.maxLines = 3});
    auto* topRight = new AppTextField({.hint = QStringLiteral("2")});
    // Placed in the last row, so it would come at the end of the order if disabled fields weren't
    // skipped.
    auto* disabled = new AppTextField({.enabled = false});
    grid->addWidget(bottomRight, 1, 1);
    grid->addWidget(topLeft, 0, 0);
    grid->addWidget(bottomLeft, 1, 0);
    grid->addWidget(topRight, 0, 1);
    grid->addWidget(disabled, 2, 0);
    scope->resize(600, 400);
    scope->show();
    // The scope requests its first focus through a queued call, which needs the event loop to run
    // once.
    QApplication::processEvents();
    ASSERT_TRUE(scope->hasFocus()); // the scope holds the focus when first shown

    const QList<QWidget*> expected{topLeft->input(), topRight->input(), bottomLeft->input(), bottomRight->input()};
    EXPECT_EQ(scope->traversalOrder(), expected);
    for (QWidget* w : expected) {
        // Keys go to whichever widget has the focus at that moment: the scope itself in the first
        // round, then the field reached in the round before.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), w);
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab); // wraps
    EXPECT_EQ(QApplication::focusWidget(), topLeft->input());
    // From the first field, going back wraps to the last one.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), bottomRight->input());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), bottomLeft->input()); // multi-line fields pass Tab on
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), bottomRight->input());
}

// A caller's controller and focus node drive the field, and the field reports back to them.
TEST(AppTextFieldTest, ExternalControllerAndFocusNode)
{
    auto win = test::makeWindow();
    AppTextController controller(QStringLiteral("from controller"));
    AppFocusNode node;
    // Collects each changed() signal, so a report that is missing or sent twice shows up in the
    // final comparison.
    QStringList changes;
    {
        // The inner block destroys the field before the controller and the node, which the lines
        // after it rely on.
        AppTextField field({.controller = &controller, .focusNode = &node, .initialValue = QStringLiteral("ignored")},
                           win.get());
        QObject::connect(&field, &AppTextField::changed, [&](const QString& t) { changes << t; });
        field.show();
        EXPECT_EQ(field.text(), QStringLiteral("from controller"));
        // This direction passes from the controller into the editor and is reported by changed()
        // as well.
        controller.setText(QStringLiteral("set by caller"));
        EXPECT_EQ(field.text(), QStringLiteral("set by caller"));

        node.requestFocus();
        EXPECT_TRUE(field.inputHasFocus());
        EXPECT_TRUE(node.hasFocus());
        EXPECT_EQ(field.borderColor(), color(primaryGreen));
        // Setting the text left the cursor at the end, so the typed character is appended; it then
        // has to reach the controller.
        QTest::keyClicks(field.input(), QStringLiteral("!"));
        EXPECT_EQ(controller.text(), QStringLiteral("set by caller!"));
        node.unfocus();
        EXPECT_FALSE(node.hasFocus());
        EXPECT_FALSE(field.inputHasFocus());
    }
    // The caller's objects outlive the field and stay usable.
    controller.setText(QStringLiteral("after"));
    // With the field gone its connections are gone too, so these calls find no receiver.
    node.requestFocus();
    // Two entries and no more: one change by the caller and one typed. "after" is missing because
    // the field no longer existed.
    EXPECT_EQ(changes, (QStringList{QStringLiteral("set by caller"), QStringLiteral("set by caller!")}));
}

TEST(AppTextFieldTest, StyleIconActionKindFormattersAndAutofill)
{
    auto win = test::makeWindow();
    const auto digitsOnly = [](const QString& previous, const QString& edited) {
        // One character that isn't a digit rejects the whole edit by giving back the earlier text,
        // which works because formatters receive the text before the edit.
        for (QChar c : edited)
            if (!c.isDigit())
                return previous;
        return edited;
    };
    const auto upper = [](const QString&, const QString& edited) { return edited.toUpper(); };
    auto* first = new AppTextField({.label = QStringLiteral("Code"),
                                    .labelIcon = AppGlyph::infoCircle,
                                    .style = AppTextStyle{.size = 18, .weight = 700, .color = color(danger)},
                                    .keyboardType = AppKeyboardType::number,
                                    .textInputAction = AppTextInputAction::next,
                                    .inputFormatters = {digitsOnly}},
                                   win.get());
    // Not obscured and without a keyboard kind, so the sensitive hint checked further down can
    // come from the autofill hint alone.
    auto* second = new AppTextField({.textInputAction = AppTextInputAction::done, .inputFormatters = {upper},
                                     .autofillHints = {QStringLiteral("password")}},
                                    win.get());
    auto* notes = new AppTextField({.maxLines = 3, .textInputAction = AppTextInputAction::send}, win.get());
    auto* plainNotes = new AppTextField({.maxLines = 3}, win.get());
    // The fields have no layout, so fixed positions keep them from lying on top of each other.
    first->move(10, 10);
    second->move(10, 120);
    notes->move(10, 220);
    plainNotes->move(10, 340);
    for (auto* f : {first, second, notes, plainNotes})
        f->show();
    QApplication::processEvents();

    // The icon sits before the label, 18 px, 8 px from it.
    QWidget* icon = first->formField()->labelIconView();
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->size(), QSize(18, 18));
    // QRect::right() is the last pixel inside the icon, one less than its outer edge, hence the
    // extra - 1. An icon at 0 that is 18 px wide has right() 17, and a label at 26 gives 26 - 17 -
    // 1 = 8.
    EXPECT_EQ(first->formField()->labelView()->x() - icon->geometry().right() - 1, 8);
    EXPECT_EQ(second->formField()->labelIconView(), nullptr);
    EXPECT_EQ(first->input()->font().pixelSize(), 18);
    EXPECT_EQ(first->input()->font().weight(), QFont::Bold);
    EXPECT_EQ(first->input()->palette().color(QPalette::Text), color(danger));

    struct Kind {
        AppTextField* field;
        AppKeyboardType kind;
        Qt::InputMethodHints hints;
    };
    for (const Kind& k : {Kind{first, AppKeyboardType::number, Qt::ImhFormattedNumbersOnly},
                          Kind{second, AppKeyboardType::text, Qt::ImhSensitiveData},
                          Kind{plainNotes, AppKeyboardType::multiline, Qt::ImhMultiLine}}) {
        EXPECT_EQ(k.field->keyboardType(), k.kind);
        // Tests for the one expected flag and lets others be set, since the password field carries
        // more than one.
        EXPECT_TRUE(k.field->input()->inputMethodHints() & k.hints) << int(k.kind);
    }
    EXPECT_EQ(second->autofillHints(), QStringList{QStringLiteral("password")});

    // Formatters see every edit; "next" moves on after submitting.
    first->focusInput();
    // Typing runs through "1", "12" and "12a"; the last is turned back into "12" with the cursor
    // still at the end, so the 3 makes "123".
    QTest::keyClicks(first->input(), QStringLiteral("12a3"));
    EXPECT_EQ(first->text(), QStringLiteral("123"));
    QString submitted;
    QObject::connect(first, &AppTextField::submitted, [&](const QString& t) { submitted = t; });
    QTest::keyClick(first->input(), Qt::Key_Return);
    EXPECT_EQ(submitted, QStringLiteral("123"));
    // submitted() comes first, then the Tab press sent by submit() moves the focus to the second
    // field.
    EXPECT_EQ(QApplication::focusWidget(), second->input());
    // The cursor has to stay behind the rewritten "A", or the second letter would land in front of
    // it.
    QTest::keyClicks(second->input(), QStringLiteral("ab"));
    EXPECT_EQ(second->text(), QStringLiteral("AB"));
    QTest::keyClick(second->input(), Qt::Key_Return); // "done" keeps the focus
    EXPECT_EQ(QApplication::focusWidget(), second->input());

    // Enter in a multi-line field with an action submits; without one it breaks the line.
    int sent = 0;
    QObject::connect(notes, &AppTextField::submitted, [&] { ++sent; });
    notes->focusInput();
    QTest::keyClicks(notes->input(), QStringLiteral("hi"));
    QTest::keyClick(notes->input(), Qt::Key_Return);
    EXPECT_EQ(sent, 1);
    // Enter was consumed by the submission, so no line break got into the text.
    EXPECT_EQ(notes->text(), QStringLiteral("hi"));
    // Without an input action the event filter leaves Enter to the editor.
    plainNotes->focusInput();
    QTest::keyClicks(plainNotes->input(), QStringLiteral("a"));
    QTest::keyClick(plainNotes->input(), Qt::Key_Return);
    QTest::keyClicks(plainNotes->input(), QStringLiteral("b"));
    EXPECT_EQ(plainNotes->text(), QStringLiteral("a\nb"));
}

// An error shown under a field is outside text: it shows as it is and loads nothing.
TEST(AppFormFieldOutsideText, TheNoteShowsTheErrorAsItIs)
{
    test::HostileTexts hostile;
    // Stops here if the sample texts couldn't be set up, since the checks below would mean nothing
    // without them.
    ASSERT_TRUE(hostile.ready());
    QWidget window;
    window.resize(800, 200);
    auto* field = new AppFormField(new QWidget, {.label = QStringLiteral("Name")}, &window);
    field->setGeometry(0, 0, 780, 180);
    window.show();
    for (const QString& text : hostile.texts()) {
        // No helper is passed, so the note line has the error text alone to show.
        field->setHelperAndError(std::nullopt, text);
        // Both helpers return a list, and an empty one is expected for each text, so a failure
        // names what went wrong.
        EXPECT_EQ(test::placesReadingMarkup(field, {text}), QStringList());
        EXPECT_EQ(test::textsNotDrawn(field, {text}), QStringList());
    }
    // Asked once after the loop, so it covers all the texts shown before.
    EXPECT_FALSE(hostile.fifoTouched());
}

} // namespace
} // namespace tallisk
