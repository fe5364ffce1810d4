#include "app/components/app_colors.h"
#include "app/components/app_form_field.h"
#include "app/components/app_text_field.h"
#include "app/components/test_window.h"

#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <gtest/gtest.h>

namespace tallisk {
namespace {

using namespace AppColors;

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
            field.input()->setFocus();
            field.focusInput();
        }
        EXPECT_EQ(field.borderColor(), r.border);
        EXPECT_EQ(field.hasGlow(), r.glow);
    }
}

TEST(AppTextFieldTest, ErrorsHelpersAndValidation)
{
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
    validated.setText(QStringLiteral("x"));
    EXPECT_TRUE(validated.validate());
    EXPECT_FALSE(validated.showsError());

    AppTextField callerWins({.errorText = QStringLiteral("Taken"), .validator = required});
    callerWins.validate();
    EXPECT_EQ(callerWins.shownError(), std::optional<QString>(QStringLiteral("Taken")));
}

TEST(AppTextFieldTest, CompactnessInputKindAndSubmit)
{
    auto win = test::makeWindow();
    AppTextField single({.maxLength = 3}, win.get());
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
    QTest::keyClicks(single.input(), QStringLiteral("abcdef"));
    EXPECT_EQ(single.text(), QStringLiteral("abc")); // at most maxLength, and no counter shown
    EXPECT_TRUE(single.findChildren<QLabel*>().isEmpty() ||
                !single.formField()->noteView()->isVisible());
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
    auto* bottomLeft = new AppTextField({.maxLines = 3});
    auto* topRight = new AppTextField({.hint = QStringLiteral("2")});
    auto* disabled = new AppTextField({.enabled = false});
    grid->addWidget(bottomRight, 1, 1);
    grid->addWidget(topLeft, 0, 0);
    grid->addWidget(bottomLeft, 1, 0);
    grid->addWidget(topRight, 0, 1);
    grid->addWidget(disabled, 2, 0);
    scope->resize(600, 400);
    scope->show();
    QApplication::processEvents();
    ASSERT_TRUE(scope->hasFocus()); // the scope holds the focus when first shown

    const QList<QWidget*> expected{topLeft->input(), topRight->input(), bottomLeft->input(), bottomRight->input()};
    EXPECT_EQ(scope->traversalOrder(), expected);
    for (QWidget* w : expected) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), w);
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab); // wraps
    EXPECT_EQ(QApplication::focusWidget(), topLeft->input());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), bottomRight->input());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), bottomLeft->input()); // multi-line fields pass Tab on
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), bottomRight->input());
}

} // namespace
} // namespace tallisk
