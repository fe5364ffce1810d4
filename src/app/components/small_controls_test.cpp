/*
 * Drives small widgets of the kit directly and compares the results with fixed expectations, many
 * of them in tables of rows. Plain calculations run without a window, while the checks on focus,
 * visibility and hover put the widget into one from test::makeWindow(), since a widget that is not
 * shown neither holds the focus nor turns its spinner. Steps inside a test build on each other:
 * counters and picked values carry over from one click to the next, so their order matters.
 */
#include "app/components/app_colors.h"
#include "app/components/app_load_error.h"
#include "app/components/app_selection_list.h"
#include "app/components/app_text_field.h"
#include "app/components/app_tree_tile.h"
#include "app/components/keep_alive_visibility.h"
#include "app/components/spinner_glyph.h"
#include "app/components/test_window.h"
#include "app/components/test_shown_texts.h"
#include "tests/support/hostile_content.h"

#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QVBoxLayout>
#include <gtest/gtest.h>

#include <stdexcept>

namespace tallisk {
namespace {

using namespace AppColors;

TEST(SpinnerGlyphTest, TickOpacities)
{
    struct Row {
        double v;
        int tick;
        double opacity;
    };
    // The expected opacity is 1 - k * 0.85 / 7, where k is how many ticks a tick lies behind the
    // head. At v = 0 the head is tick 0, so tick 7 has k = 1, tick 4 has k = 4, and tick 1 has k =
    // 7 and drops to 0.15. At v = 0.99 the head is floor(7.92) = 7, and 0.125 is exactly where it
    // reaches tick 1.
    const Row rows[] = {
        {0.0, 0, 1.0}, {0.0, 1, 0.15}, {0.0, 7, 1 - 0.85 / 7}, {0.0, 4, 1 - 4 * 0.85 / 7},
        {0.5, 4, 1.0}, {0.5, 5, 0.15}, {0.99, 7, 1.0}, {0.125, 1, 1.0},
    };
    for (const Row& r : rows)
        EXPECT_NEAR(SpinnerGlyph::tickOpacity(r.tick, r.v), r.opacity, 1e-9) << r.v << " " << r.tick;
    // 0.26 * 3.5 is 0.91, so the lower limit of 1 applies; side 15 gives 1.95 and is kept.
    EXPECT_EQ(SpinnerGlyph::strokeWidth(7), 1.0);
    EXPECT_NEAR(SpinnerGlyph::strokeWidth(15), 0.26 * 7.5, 1e-9);
}

TEST(AppLoadErrorTest, DatabaseClosedHasItsOwnText)
{
    struct Row {
        const char* error;
        const char* shown;
    };
    // Both wordings of a closed connection share one message without the original text; another
    // error keeps its text behind a prefix.
    const Row rows[] = {
        {"the connection was closed", "本地数据库连接已断开"},
        {"ConnectionClosedException: x", "本地数据库连接已断开"},
        {"timeout", "加载失败: timeout"},
    };
    // This English expectation has to stand above the switch to Chinese, because the texts
    // compared after it are Chinese.
    EXPECT_EQ(AppLoadError::messageFor(QStringLiteral("timeout")), QStringLiteral("Loading failed: timeout"));
    const auto chinese = test::chineseUntilDone();
    for (const Row& r : rows)
        EXPECT_EQ(AppLoadError::messageFor(QString::fromUtf8(r.error)), QString::fromUtf8(r.shown));
    int retries = 0;
    AppLoadError view(std::make_exception_ptr(std::runtime_error("disk full")), [&] { ++retries; });
    // The reason from the system stays as the detail of a sentence in the interface language.
    EXPECT_EQ(view.message(), QStringLiteral("加载失败: 无法完成此操作（disk full）"));
    QTest::mouseClick(view.findChild<QAbstractButton*>(), Qt::LeftButton);
    EXPECT_EQ(retries, 1);
}

// A load error quotes what failed (a file's name, a server's answer): shown as it is.
TEST(AppLoadErrorTest, TheErrorIsShownAsItIs)
{
    test::HostileTexts hostile;
    ASSERT_TRUE(hostile.ready());
    for (const QString& text : hostile.texts()) {
        SCOPED_TRACE(text.toStdString());
        AppLoadError view(text, [] {});
        view.resize(1400, 300);
        view.show();
        // Both helpers return the offending entries, so an empty list is a pass and a failure
        // prints what was found.
        EXPECT_EQ(test::placesReadingMarkup(&view, {text}), QStringList());
        EXPECT_EQ(test::textsNotDrawn(&view, {text}), QStringList());
    }
    EXPECT_FALSE(hostile.fifoTouched());
}

TEST(KeepAliveVisibilityTest, HiddenChildKeepsStateButNotFocus)
{
    auto win = test::makeWindow();
    auto* content = new QWidget;
    auto* col = new QVBoxLayout(content);
    auto* field = new AppTextField(AppTextFieldOptions{});
    auto* spinner = new SpinnerGlyph(15);
    col->addWidget(field);
    col->addWidget(spinner);
    auto* keep = new KeepAliveVisibility(content, 320, win.get());
    keep->resize(500, 300);
    keep->show();
    field->setText(QStringLiteral("draft"));
    field->focusInput();
    // Stops here if the focus was never gained, since the checks for lost focus below would then
    // pass without proving anything.
    ASSERT_TRUE(field->inputHasFocus());
    EXPECT_TRUE(spinner->isRunning());

    keep->setContentVisible(false);
    EXPECT_FALSE(field->inputHasFocus());
    // SpinnerGlyph never deactivates its own animation, so this holds only if the hiding reached
    // the spinner.
    EXPECT_FALSE(spinner->isRunning());
    // While hidden, the content has the 320 given to the constructor instead of the holder's 500,
    // and the holder asks for no room.
    EXPECT_EQ(content->width(), 320);
    EXPECT_EQ(keep->sizeHint(), QSize(0, 0));
    field->focusInput();
    EXPECT_FALSE(field->inputHasFocus());

    keep->setContentVisible(true);
    EXPECT_EQ(field->text(), QStringLiteral("draft"));
    EXPECT_TRUE(spinner->isRunning());
    EXPECT_EQ(content->width(), 500);
}

TEST(AppTreeTileTest, PaddingAndBackgrounds)
{
    AppTreeTile tile({.indent = 10, .label = QStringLiteral("main.cpp"), .padding = QMargins(12, 5, 12, 5)});
    // The indent takes the place of the left padding and is not added to it: 10 replaces 12, while
    // the other three sides stay.
    EXPECT_EQ(tile.rowPadding(), QMargins(10, 5, 12, 5));
    AppTreeTile plain({.indent = 26, .label = QStringLiteral("x")});
    EXPECT_EQ(plain.rowPadding(), QMargins(26, 2, 8, 2));

    auto win = test::makeWindow();
    AppTreeTile selected({.selected = true, .label = QStringLiteral("a"), .height = 26}, win.get());
    selected.show();
    EXPECT_EQ(selected.height(), 26);
    // A hand-made enter event makes the hover independent of where the real pointer is. No leave
    // event follows, so the hover colour appears once the selection is removed.
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QCoreApplication::sendEvent(&selected, &enter);
    EXPECT_TRUE(selected.isHovered());
    EXPECT_EQ(selected.backgroundColor(), QColor::fromRgba(0xFFDDE6F2)); // selection wins over hover
    selected.setSelected(false);
    EXPECT_EQ(selected.backgroundColor(), QColor::fromRgba(0xFFEEF2F7));

    int taps = 0;
    QPoint secondaryAt;
    selected.onTap([&] { ++taps; }).onSecondaryTap([&](QPoint p) { secondaryAt = p; });
    QTest::mouseClick(&selected, Qt::LeftButton);
    // A press without a release is enough for the secondary tap, which reports global coordinates.
    // It must not count as a normal tap, so taps stays at 1.
    QTest::mousePress(&selected, Qt::RightButton, {}, QPoint(5, 6));
    EXPECT_EQ(taps, 1);
    EXPECT_EQ(secondaryAt, selected.mapToGlobal(QPoint(5, 6)));
    EXPECT_EQ(toString(ImageFormatKind::heic), QStringLiteral("ImageFormatKind.heic"));
}

TEST(AppSelectionListTest, ChecksTapsAndDisabledLook)
{
    // Two options share the value 2 on purpose: rows are checked by value, so selecting 2 marks
    // both, and 9 marks none.
    const QList<AppSelectionOption> options{{.value = 1, .label = QStringLiteral("Fast")},
                                            {.value = 2, .label = QStringLiteral("Careful"), .detail = QStringLiteral("default")},
                                            {.value = 2, .label = QStringLiteral("Careful too")}};
    struct Row {
        QVariant selected;
        QList<bool> checks;
    };
    for (const Row& r : {Row{1, {true, false, false}}, Row{2, {false, true, true}}, Row{9, {false, false, false}}}) {
        AppSelectionList list({.options = options, .selectedValue = r.selected});
        QList<bool> checks;
        for (auto* row : list.rows())
            checks.append(row->isSelected());
        EXPECT_EQ(checks, r.checks);
    }

    auto win = test::makeWindow();
    AppSelectionList list({.options = options, .selectedValue = 1}, win.get());
    list.resize(300, 200);
    list.show();
    QList<QVariant> picked;
    QObject::connect(&list, &AppSelectionList::selected, [&](const QVariant& v) { picked.append(v); });
    QTest::mouseClick(list.rows()[0], Qt::LeftButton); // the current choice again
    QTest::mouseClick(list.rows()[1], Qt::LeftButton);
    // A tap on the row already chosen is reported too, so the picks are 1 and then 2.
    EXPECT_EQ(picked, (QList<QVariant>{1, 2}));
    EXPECT_EQ(list.rows()[0]->height(), 40);

    AppSelectionList off({.options = options, .selectedValue = 1, .enabled = false}, win.get());
    off.resize(300, 200);
    off.show();
    // Feeds the same picks as the enabled list, so a size still at 2 shows that the disabled row
    // reported nothing.
    QObject::connect(&off, &AppSelectionList::selected, [&](const QVariant& v) { picked.append(v); });
    QTest::mouseClick(off.rows()[1], Qt::LeftButton);
    EXPECT_EQ(picked.size(), 2);
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QCoreApplication::sendEvent(off.rows()[1], &enter);
    // Even after the enter event a disabled row keeps its plain background and muted text.
    EXPECT_EQ(off.rows()[1]->backgroundColor(), color(white));
    EXPECT_EQ(off.rows()[1]->textColor(), color(muted));

    AppSelectionList empty({.emptyText = QStringLiteral("No models")});
    EXPECT_TRUE(empty.rows().isEmpty());
}

} // namespace
} // namespace tallisk
