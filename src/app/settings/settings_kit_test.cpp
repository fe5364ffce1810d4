/*
 * Checks the shared building blocks of the settings screens: how rows divide their width, how
 * groups and rows show presses and focus, how a page is left, and how the text dialog and the
 * override section behave. Widgets are placed in a test window, posted events are delivered by
 * hand, and results are read from geometry, accessors or grabbed pixels. Fades, focus changes and
 * saves take time, so they are awaited with waitUntil instead of a fixed sleep. ScaffoldExitTest
 * installs a router as the root navigator and takes it away again after each test.
 */
#include "app/settings/settings_group.h"
#include "app/settings/settings_rows.h"
#include "app/settings/settings_scaffold.h"
#include "app/settings/settings_status.h"
#include "app/settings/settings_override_section.h"
#include "app/settings/settings_text_editor_dialog.h"

#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_text_field.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_window.h"
#include "app/router/app_router.h"
#include "tests/support/async_test.h"
#include "utils/async/completer.h"
#include "utils/error.h"

#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::waitUntil;

namespace settings_kit_tests {

// split() works on plain numbers, so it is checked without building a row. It gives the label
// width first and the control width second, with 12 px between them.
TEST(AppSettingRowSplit, TheControlNeverTakesMoreThanFiftyFivePercent)
{
    struct Case {
        int width, label;
        bool icon, help;
        AppSettingRowSplit expected;
    };
    // At 400 px either side is capped at 55 %, which is 220. A 50 px label would leave 338 for the
    // control, so the control is cut to 220 and the label gets 400 - 12 - 220 = 168. In the fourth
    // case the icon and help add 48 px: the label side takes 150 + 48 = 198 and the control 190.
    // Zero width must give zeros, not a negative control width.
    const Case cases[] = {
        {400, 50, false, false, {168, 220}},  // a short label leaves the control 55 %
        {400, 200, false, false, {200, 188}}, // a middling label keeps its width
        {400, 2000, false, false, {220, 168}}, // a long label is cut; the control keeps 45 % - 12
        {400, 150, true, true, {198, 190}},   // icon and help count towards the label
        {0, 50, false, false, {0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppSettingRow::split(c.width, c.label, c.icon, c.help), c.expected) << c.width << " " << c.label;
}

TEST(AppSettingRowLayout, ALongLabelIsElidedOnOneLineAndTheControlKeepsItsSlot)
{
    auto window = test::makeWindow(400, 100);
    // Both texts are far wider than the row, so this is the long-label case of split(): 220 for
    // the label and 168 for the control.
    auto* control = new QLabel(QString(100, u'x'));
    auto* row = new AppSettingRow({.label = QString(200, u'W'), .child = control}, window.get());
    row->setGeometry(0, 0, 400, 48);
    row->show();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(control->width(), 168);
    // QRect::right() is left + width - 1, so a control flush with the edge of a 400 px row ends at
    // 399.
    EXPECT_EQ(control->geometry().right(), 399);
    EXPECT_LE(row->labelView()->geometry().right(), 400 - 168 - AppSettingRow::kGap);
    // U+2026 is the ellipsis; finding it at the end shows the label was cut, not wrapped or
    // clipped.
    EXPECT_TRUE(row->labelView()->shownText().endsWith(QChar(0x2026))) << row->labelView()->shownText().toStdString();
    EXPECT_GE(row->height(), 48);
}

// Divider i lies between rows i and i + 1, so the middle row of three touches dividers 0 and 1.
// Pressing it must drop the inset of both to 0, and releasing it must bring the inset back.
TEST(SettingsGroupPress, APressedRowRunsBothItsDividersTheFullWidth)
{
    auto window = test::makeWindow(400, 300);
    QList<SettingsNavRow*> rows;
    auto* group = new SettingsGroup({}, window.get());
    for (const char* title : {"One", "Two", "Three"}) {
        auto* r = new SettingsNavRow({.title = QString::fromLatin1(title), .onTap = [] {}});
        rows << r;
        group->addRow(r);
    }
    group->setGeometry(0, 0, 400, 200);
    group->show();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(group->dividerInset(0), SettingsGroup::kDividerInset);
    EXPECT_EQ(group->dividerInset(1), SettingsGroup::kDividerInset);
    QTest::mousePress(rows[1], Qt::LeftButton, {}, rows[1]->rect().center());
    EXPECT_EQ(group->pressedRows(), QSet<int>{1});
    EXPECT_EQ(group->dividerInset(0), 0);
    EXPECT_EQ(group->dividerInset(1), 0);
    QTest::mouseRelease(rows[1], Qt::LeftButton, {}, rows[1]->rect().center());
    EXPECT_TRUE(group->pressedRows().isEmpty());
    EXPECT_EQ(group->dividerInset(0), SettingsGroup::kDividerInset);
}

// The same fade is checked for two owners of the background: a row in a group leaves the painting
// to the group, while a row on its own paints itself.
TEST(SettingsPressFade, PressedBackgroundsFadeInAndOutInsideAndOutsideAGroup)
{
    auto window = test::makeWindow(400, 300);
    auto* column = new QVBoxLayout(window.get());
    auto* group = new SettingsGroup;
    auto* inGroup = new SettingsNavRow({.title = QStringLiteral("In a group"), .onTap = [] {}});
    group->addRow(inGroup);
    auto* alone = new SettingsNavRow({.title = QStringLiteral("Alone"), .onTap = [] {}});
    column->addWidget(group);
    column->addWidget(alone);
    window->show();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);

    // The widget that is clicked and the widget whose pixels are read can differ, so each case
    // names both. The sample point is in the painter's coordinates and is taken after the layout
    // has settled.
    struct Case {
        QWidget* row;
        std::function<double()> level;
        QWidget* painter;
        QPoint at;
    };
    const Case cases[] = {
        {inGroup, [&] { return group->pressLevel(0); }, group, group->rect().center()},
        {alone, [&] { return alone->pressLevel(); }, alone, alone->rect().center()},
    };
    for (const Case& c : cases) {
        QTest::mousePress(c.row, Qt::LeftButton, {}, c.row->rect().center());
        // Pressing starts the fade rather than painting the full colour at once.
        EXPECT_LT(c.level(), 1.0);
        // The comparison is exact on purpose: the fade has to end at 1.0 itself, or the grabbed
        // pixel below would not equal the full pressed colour.
        ASSERT_TRUE(waitUntil([&] { return c.level() == 1.0; }, 2000));
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(c.painter->grab().toImage().pixelColor(c.at).rgb(), SettingsGroup::pressedColor().rgb());
        QTest::mouseRelease(c.row, Qt::LeftButton, {}, c.row->rect().center());
        // Right after the release the level is still above zero, which shows that the background
        // fades out and is not dropped at once.
        EXPECT_GT(c.level(), 0.0);
        ASSERT_TRUE(waitUntil([&] { return c.level() == 0.0; }, 2000));
        EXPECT_NE(c.painter->grab().toImage().pixelColor(c.at).rgb(), SettingsGroup::pressedColor().rgb());
    }
}

// Walks the bar through widths on both sides of each wrapping limit. With 8 px spacing, three
// buttons need 3 * 100 + 2 * 8 = 316 and two need 208, so 316 still fits one line and 315 already
// breaks into two.
TEST(AppActionButtonBarLayout, ButtonsSitRightAlignedAndWrapSpacingApart)
{
    struct Case {
        int width;
        int lines;
    };
    // Three 100 px buttons: one line needs 316 px, two lines fit 208 px, one per line below.
    for (const Case& c : {Case{400, 1}, Case{316, 1}, Case{315, 2}, Case{208, 2}, Case{150, 3}}) {
        auto window = test::makeWindow(c.width, 300);
        QList<QWidget*> buttons;
        for (int i = 0; i < 3; ++i) {
            auto* b = new QWidget;
            b->setFixedSize(100, 32);
            buttons << b;
        }
        // The bar's height depends on its width, so it is given the height it asks for at this
        // width.
        auto* bar = new AppActionButtonBar(buttons, 8, window.get());
        bar->setGeometry(0, 0, c.width, bar->heightForWidth(c.width));
        bar->show();
        QCoreApplication::sendPostedEvents();
        // Every line adds 32 px and every break 8 px: one line is 32 high, two are 72 and three
        // are 112.
        EXPECT_EQ(bar->heightForWidth(c.width), c.lines * 32 + (c.lines - 1) * 8) << c.width;
        // The last button ends at the right edge; buttons on one line are 8 apart.
        EXPECT_EQ(buttons[2]->geometry().right(), c.width - 1) << c.width;
        for (int i = 0; i + 1 < 3; ++i) {
            const QRect a = buttons[i]->geometry(), b = buttons[i + 1]->geometry();
            if (a.top() == b.top())
                EXPECT_EQ(b.left() - a.right() - 1, 8) << c.width;
            else
                EXPECT_EQ(b.top() - a.bottom() - 1, 8) << c.width;
        }
        // Buttons on one line share a top, so the number of distinct tops is the number of lines.
        QSet<int> tops;
        for (QWidget* b : buttons) {
            tops << b->geometry().top();
            EXPECT_LE(b->geometry().right(), c.width - 1) << c.width;
        }
        EXPECT_EQ(tops.size(), c.lines) << c.width;
    }
}

TEST(SettingsNavRowParts, TheChevronNeedsATapAndFollowsTheTrailingView)
{
    auto window = test::makeWindow(400, 300);
    auto* column = new QVBoxLayout(window.get());
    // Asks for a chevron but has no tap handler; the missing handler wins, so nothing suggests
    // that the row opens something.
    auto* inert = new SettingsNavRow({.title = QStringLiteral("Inert"), .showChevron = true});
    auto* trailing = new QLabel(QStringLiteral("Beta"));
    auto* both = new SettingsNavRow({.title = QStringLiteral("Both"), .trailing = trailing, .onTap = [] {}});
    column->addWidget(inert);
    column->addWidget(both);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    EXPECT_FALSE(inert->chevronShown());
    EXPECT_FALSE(inert->hasTap());
    ASSERT_TRUE(both->chevronShown());
    auto* chevron = both->findChild<QWidget*>(QStringLiteral("settingsChevron"));
    ASSERT_TRUE(chevron);
    EXPECT_LT(trailing->geometry().right(), chevron->geometry().left());
    EXPECT_GE(inert->height(), SettingsNavRowBase::kMinHeight);
}

// Focus alone does not decide the ring; how the focus arrived does. Tab focus shows it, a click
// gives focus without it, and a later key press on the focused row brings it back, even for a bare
// Shift.
TEST(SettingsNavRowFocus, TheRingShowsForTheKeyboardAndHidesAfterAClick)
{
    auto window = test::makeWindow(400, 300);
    auto* column = new QVBoxLayout(window.get());
    auto* first = new SettingsNavRow({.title = QStringLiteral("First"), .onTap = [] {}});
    auto* second = new SettingsNavRow({.title = QStringLiteral("Second"), .onTap = [] {}});
    column->addWidget(first);
    column->addWidget(second);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    first->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return first->hasFocus(); }));
    EXPECT_TRUE(first->showsFocusRing());
    QTest::mouseClick(second, Qt::LeftButton, {}, second->rect().center());
    ASSERT_TRUE(waitUntil([&] { return second->hasFocus(); }));
    EXPECT_FALSE(second->showsFocusRing());
    QTest::keyClick(second, Qt::Key_Shift);
    EXPECT_TRUE(second->showsFocusRing());
}

TEST(AppSettingToggleRowSwitch, WithoutAHandlerTheSwitchIsDisabledButLabelled)
{
    auto window = test::makeWindow(400, 200);
    // No onChanged is given, which is how a screen locks a setting: the switch is disabled but
    // still shows its value and label.
    auto* row = new AppSettingToggleRow({.label = QStringLiteral("Locked"), .value = true}, window.get());
    row->setGeometry(0, 0, 400, 48);
    row->show();
    EXPECT_FALSE(row->settingSwitch()->isEnabled());
    EXPECT_TRUE(row->value());
    EXPECT_TRUE(test::drawnText(row).contains(QStringLiteral("Locked")));

    // A switch shows the setting, not the click: it moves only when the screen rebuilds.
    QList<bool> asked;
    auto* live = new AppSettingToggleRow({.label = QStringLiteral("Live"), .value = false, .onChanged = [&](bool v) { asked << v; }},
                                         window.get());
    live->setGeometry(0, 60, 400, 48);
    live->show();
    QTest::mouseClick(live->settingSwitch(), Qt::LeftButton);
    EXPECT_EQ(asked, QList<bool>{true});
    EXPECT_FALSE(live->value());
}

// Pages and router write into the same log, so one list comparison proves the order of the exit
// callback and the navigation. The child route has a parent to return to, while /alone has none.
class ScaffoldExitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PageBuilder plain = [](const RouteState&) -> QWidget* { return new QWidget; };
        PageBuilder scaffold = [this](const RouteState& s) -> QWidget* {
            auto* page = new SettingsScaffold({.title = s.path, .onExit = [this] { log << QStringLiteral("exit"); }});
            page->setObjectName(QStringLiteral("scaffold"));
            return page;
        };
        RouteDef child{QStringLiteral("child"), std::nullopt, scaffold};
        RouteDef parent{QStringLiteral("/parent"), std::nullopt, plain};
        parent.children = {child};
        RouteDef settings{QStringLiteral("/settings"), std::nullopt, plain};
        RouteDef alone{QStringLiteral("/alone"), std::nullopt, scaffold};
        router = std::make_unique<AppRouter>(QList<RouteDef>{parent, settings, alone}, nullptr);
        setRootNavigator(router.get());
        QObject::connect(router.get(), &AppRouter::locationChanged, [this](const QString& l) { log << l; });
    }
    // Runs before the fixture's members are destroyed, so the root navigator does not keep
    // pointing at a dead router.
    void TearDown() override { setRootNavigator(nullptr); }

    // Null when the current page is a plain QWidget, which lets a test assert that navigation
    // reached a scaffold.
    SettingsScaffold* shown() const { return qobject_cast<SettingsScaffold*>(router->currentPage()); }

    std::unique_ptr<AppRouter> router;
    QStringList log;
};

TEST_F(ScaffoldExitTest, OnExitRunsFirstThenPopOrTheFallback)
{
    router->go(QStringLiteral("/parent/child"));
    ASSERT_TRUE(shown());
    // go() has logged its own location change by now; clearing leaves just what the exit causes.
    log.clear();
    shown()->exit();
    EXPECT_EQ(log, (QStringList{QStringLiteral("exit"), QStringLiteral("/parent")}));

    router->go(QStringLiteral("/alone"));
    ASSERT_TRUE(shown());
    log.clear();
    QTest::mouseClick(shown()->leadingButton(), Qt::LeftButton);
    // /alone cannot be popped to a parent, so the scaffold falls back to /settings. Clicking the
    // leading button must take the same path as calling exit().
    EXPECT_EQ(log, (QStringList{QStringLiteral("exit"), QStringLiteral("/settings")}));
}

TEST(SettingsScaffoldBody, ABodyReplacesTheColumnAndItsInsets)
{
    auto window = test::makeWindow(900, 500);
    auto* page = new SettingsScaffold({.title = QStringLiteral("Frame")}, window.get());
    page->setGeometry(window->rect());
    auto* child = new QLabel(QStringLiteral("child"));
    page->setChildren({child});
    page->show();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // The column is 720 wide at most, with 20 px around its children.
    EXPECT_EQ(page->content()->column()->width(), 720);
    EXPECT_EQ(child->width(), 720 - 2 * SettingsPageContent::kInsets);
    auto* body = new QLabel(QStringLiteral("body"));
    page->setBody(body);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    EXPECT_FALSE(page->content()->isVisible());
    // A body gets the full 900 px of the page: neither the 720 px limit nor the insets of the
    // column apply to it.
    EXPECT_EQ(body->width(), 900);
}

TEST(SettingsErrorViewRetry, RetryAppearsOnlyWithAHandler)
{
    int retried = 0;
    SettingsErrorView with(QStringLiteral("Broke"), [&] { ++retried; });
    SettingsErrorView without(QStringLiteral("Broke"));
    ASSERT_TRUE(with.retryButton());
    EXPECT_FALSE(without.retryButton());
    with.retryButton()->click();
    EXPECT_EQ(retried, 1);
    EXPECT_EQ(SettingsNotice::colorOf(SettingsNoticeKind::warning), QColor::fromRgba(0xFFF59E0B));
}

} // namespace settings_kit_tests

namespace settings_kit_tests {

TEST(SettingsTextEditorDialogSave, AFailedSaveKeepsTheDialogOpenWithTheMessage)
{
    auto window = test::makeWindow(900, 700);
    QStringList saved;
    // Holds the save open until the test decides its outcome. Each run of the save callback puts
    // in a fresh completer, because one completer stands for one result.
    std::optional<Completer<void>> gate;
    auto* dialog = SettingsTextEditorDialog::open(window.get(), QStringLiteral("Edit name"), QStringLiteral("old"),
                                                  [&](QString text) -> Task<void> {
                                                      saved << text;
                                                      gate.emplace();
                                                      co_await gate->future();
                                                  });
    // Tells whether the dialog is still open: the pointer turns null once the route is destroyed.
    // After the successful save the test looks at this and no longer touches the dialog.
    QPointer<AppDialogRoute> route = dialog->route();
    dialog->field()->setText(QStringLiteral("taken"));
    dialog->saveButton()->click();
    EXPECT_TRUE(dialog->isSaving());
    EXPECT_FALSE(dialog->cancelButton()->isEnabledByOwner());
    EXPECT_EQ(dialog->saveButton()->text(), QStringLiteral("Saving…"));
    // The gate exists straight after the click, so the save callback ran up to its co_await inside
    // click().
    ASSERT_TRUE(gate);
    gate->completeError(std::make_exception_ptr(Error(ErrorKind::generic, QStringLiteral("That name is taken"))));
    ASSERT_TRUE(waitUntil([&] { return !dialog->isSaving(); }));
    // The failure leaves the route alive, shows the message on the field, keeps the typed text and
    // enables saving again, so the user can correct the text and retry.
    EXPECT_TRUE(route);
    EXPECT_EQ(dialog->field()->shownError(), QStringLiteral("That name is taken"));
    EXPECT_TRUE(dialog->saveButton()->isEnabledByOwner());
    EXPECT_EQ(dialog->field()->text(), QStringLiteral("taken"));

    dialog->field()->setText(QStringLiteral("free"));
    dialog->saveButton()->click();
    // Completes the second gate, which the click above has just created in place of the failed
    // one.
    gate->complete();
    ASSERT_TRUE(waitUntil([&] { return !route; }));
    EXPECT_EQ(saved, (QStringList{QStringLiteral("taken"), QStringLiteral("free")}));
}

TEST(SettingsOverrideSectionLook, ADisabledSectionIsGreyAtFiftyFivePercent)
{
    QImage red(2, 1, QImage::Format_ARGB32);
    red.setPixel(0, 0, qRgba(255, 0, 0, 255));
    red.setPixel(1, 0, qRgba(0, 0, 255, 100));
    const QImage grey = greyedForDisabledSection(red);
    // Grey is weighted by brightness: pure red gives 0.2126 * 255 = 54 in each channel, and the
    // alpha becomes 255 * 0.55 = 140.
    EXPECT_EQ(grey.pixel(0, 0), qRgba(54, 54, 54, 140));
    EXPECT_EQ(qAlpha(grey.pixel(1, 0)), 55);
    // Pure blue gives 0.0722 * 255 = 18. The pixel was translucent, so a value scaled by its alpha
    // of 100 would be about 7 instead.
    EXPECT_EQ(qRed(grey.pixel(1, 0)), 18);

    auto window = test::makeWindow(500, 300);
    auto* content = new QLabel(QStringLiteral("layer"));
    auto* section = new SettingsOverrideSection({.title = QStringLiteral("Global settings"), .content = content, .overridden = true,
                                                 .disabled = true, .initiallyExpanded = true},
                                                window.get());
    section->setGeometry(0, 0, 500, 200);
    section->show();
    EXPECT_TRUE(section->isExpanded());
    EXPECT_TRUE(section->showsOverridden());
    // A disabled section lets the mouse pass through its content, yet the header below must still
    // react, so the section can be folded and read.
    EXPECT_TRUE(content->testAttribute(Qt::WA_TransparentForMouseEvents));
    QTest::mouseClick(section->header(), Qt::LeftButton, {}, QPoint(250, 20));
    EXPECT_FALSE(section->isExpanded());
    EXPECT_FALSE(content->isVisible());
}

} // namespace settings_kit_tests
