/*
 * Drives the dialogs, the file chooser and the action button through real widgets and simulated
 * input. A dialog test usually starts a show() task, finds the route in the window, presses
 * something, and only then runs the task to its end and compares the result. This depends on
 * show() having opened its dialog by the time it returns. Closed routes are deleted through posted
 * events, so loops flush those before the next turn looks for a route. The chooser tests change
 * the process-wide language, and one also the default locale, for the length of their scope.
 */
#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_text_field.h"
#include "app/components/test_english_words.h"
#include "app/components/test_window.h"
#include "tests/support/interface_language.h"

#include "tests/support/async_test.h"
#include "app/state/app_language.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QListView>
#include <QtWidgets/QTreeView>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <gtest/gtest.h>

namespace tallisk {
namespace {

// Gives the last route listed, or null when none is open. A closed route stays listed until its
// deferred deletion has run.
AppDialogRoute* openRoute(QWidget* win)
{
    const auto routes = win->findChildren<AppDialogRoute*>();
    return routes.isEmpty() ? nullptr : routes.last();
}

// Keeps the order of the action row, which the tests index by: 0 is cancel and 1 is confirm, or 1
// minimise and 2 quit in the close-window dialog.
QList<AppActionButton*> buttons(AppDialogRoute* route)
{
    QList<AppActionButton*> result;
    for (QWidget* w : route->shell()->shownActions())
        if (auto* b = qobject_cast<AppActionButton*>(w))
            result.append(b);
    return result;
}

// TearDown runs before the members are destroyed, so pending deletions of closed routes are
// carried out while their window still exists.
class AppDialogsTest : public ::testing::Test {
protected:
    void TearDown() override { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
    std::unique_ptr<QWidget> win = test::makeWindow();
};

// Starts from three spaces, which trim to nothing, so neither the button nor Enter may close the
// dialog. With real text, the outer spaces must be gone from the result.
TEST_F(AppDialogsTest, TextInputConfirmsTrimmedTextOnly)
{
    auto task = AppTextInputDialog::show(win.get(), QStringLiteral("Name the folder"), QStringLiteral("New folder"),
                                         {.initialText = QStringLiteral("   ")});
    AppDialogRoute* route = openRoute(win.get());
    ASSERT_NE(route, nullptr);
    auto* field = route->findChild<AppTextField*>();
    auto* edit = route->findChild<QLineEdit*>();
    const auto actions = buttons(route);
    ASSERT_EQ(actions.size(), 2);
    AppActionButton* confirm = actions[1];
    EXPECT_FALSE(confirm->isEnabled());

    // Enter in a blank field leaves the dialog open.
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_TRUE(route->isVisible());

    field->setText(QStringLiteral("  Reports  "));
    EXPECT_TRUE(confirm->isEnabled());
    QTest::mouseClick(confirm, Qt::LeftButton);
    EXPECT_EQ(test::runTask(std::move(task)), std::optional<QString>(QStringLiteral("Reports")));
}

// Uses an initial text that could be confirmed, so a way out that wrongly submitted it would
// return "x" instead of nothing.
TEST_F(AppDialogsTest, EveryWayOutWithoutConfirmGivesNothing)
{
    enum class Way { cancel, escape, barrier };
    for (Way way : {Way::cancel, Way::escape, Way::barrier}) {
        SCOPED_TRACE(int(way));
        auto task = AppTextInputDialog::show(win.get(), {}, QStringLiteral("Rename"), {.initialText = QStringLiteral("x")});
        AppDialogRoute* route = openRoute(win.get());
        ASSERT_NE(route, nullptr);
        switch (way) {
        case Way::cancel: QTest::mouseClick(buttons(route)[0], Qt::LeftButton); break;
        // Sent to the line edit, not to the route, to check that Escape gets through from the
        // field where the user types.
        case Way::escape: QTest::keyClick(route->findChild<QLineEdit*>(), Qt::Key_Escape); break;
        // The point lies outside the dialog, whose side margin is at least 16, so the click lands
        // on the barrier.
        case Way::barrier: QTest::mouseClick(route, Qt::LeftButton, {}, QPoint(3, 3)); break;
        }
        EXPECT_EQ(test::runTask(std::move(task)), std::nullopt);
        // Removes the route closed in this turn, so that the next openRoute() cannot pick it up.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The box is ticked in both rows, yet the cancelled one expects checked to be false: a tick
// without a confirmation is discarded.
TEST_F(AppDialogsTest, ConfirmReportsCheckboxOnlyWhenConfirmed)
{
    struct Row {
        bool pressConfirm;
        ConfirmResult expected;
    };
    for (const Row& r : {Row{true, {true, true}}, Row{false, {false, false}}}) {
        AppDialogRoute* route = AppConfirmDialog::open(win.get(), QStringLiteral("Delete"), QStringLiteral("Delete file?"),
                                                       {.destructive = true, .checkboxLabel = QStringLiteral("Don't ask again")});
        // The waiting task is made before any click, because it must be connected to the route
        // when the route closes.
        auto task = AppConfirmDialog::result(route);
        route->findChild<QCheckBox*>()->click();
        const auto actions = buttons(route);
        EXPECT_EQ(actions[1]->backgroundColor(), AppColors::color(AppColors::danger));
        QTest::mouseClick(actions[r.pressConfirm ? 1 : 0], Qt::LeftButton);
        EXPECT_EQ(test::runTask(std::move(task)), std::optional(r.expected));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // A confirm dialog from show() has no checkbox and, not being destructive, a green button.
    // Clicking outside gives nothing, where Cancel above gave a result with both flags false.
    auto plain = AppConfirmDialog::show(win.get(), QStringLiteral("Go"), QStringLiteral("Continue?"));
    AppDialogRoute* route = openRoute(win.get());
    EXPECT_EQ(route->findChild<QCheckBox*>(), nullptr);
    EXPECT_EQ(buttons(route)[1]->backgroundColor(), AppColors::color(AppColors::primaryGreen));
    QTest::mouseClick(route, Qt::LeftButton, {}, QPoint(3, 3));
    EXPECT_EQ(test::runTask(std::move(plain)), std::nullopt);
}

// Three actions go in and two come out, but the gap the spacer stood for must still be there on
// screen.
TEST_F(AppDialogsTest, ShellDropsSpacersAndNarrowWindowsGetSmallMargins)
{
    AppDialogRoute* route = AppConfirmDialog::open(win.get(), QStringLiteral("OK"), QStringLiteral("Title"));
    const auto actions = route->shell()->shownActions();
    ASSERT_EQ(actions.size(), 2);
    // QRect's right() is the last pixel inside, hence the extra 1: a button at 100 with width 60
    // has right() 159, and a neighbour at 168 gives 168 - 159 - 1 = 8.
    EXPECT_EQ(actions[1]->geometry().left() - actions[0]->geometry().right() - 1, 8);
    // Right-aligned inside the 20 px padding.
    EXPECT_EQ(actions[1]->mapTo(route->shell(), QPoint(actions[1]->width(), 0)).x(), route->shell()->width() - 20);
    EXPECT_EQ(route->shell()->width(), 420);
    route->close();

    // Checks both sides of the 500 px boundary.
    EXPECT_EQ(AppDialogShell::sideInset(499), 16);
    EXPECT_EQ(AppDialogShell::sideInset(500), 40);
    auto narrow = test::makeWindow(360, 500);
    AppDialogRoute* small = AppConfirmDialog::open(narrow.get(), QStringLiteral("OK"), QStringLiteral("Title"));
    // The preferred width of 420 does not fit into 360, so the dialog shrinks to 360 - 32 = 328,
    // with 16 left on each side.
    EXPECT_EQ(small->shell()->width(), 360 - 2 * 16);
    EXPECT_EQ(small->shell()->x(), 16);
}

TEST_F(AppDialogsTest, TitlesFromOutsideShowAsWrittenNotAsMarkup)
{
    // A server or manifest name that looks like markup must read as its own characters.
    const QString title = QStringLiteral("<b>srv</b><img src=\"/etc/hosts\">");
    AppDialogRoute* route = AppConfirmDialog::open(win.get(), QStringLiteral("OK"), title);
    QLabel* shown = nullptr;
    // Matching the whole string also proves that the title was not escaped or altered on its way
    // to the label.
    for (QLabel* l : route->shell()->findChildren<QLabel*>())
        if (l->text() == title)
            shown = l;
    ASSERT_NE(shown, nullptr);
    // A label left to detect the format itself would take this title for rich text, so plain text
    // has to be set explicitly.
    EXPECT_EQ(shown->textFormat(), Qt::PlainText);
    route->close();
}

TEST_F(AppDialogsTest, CloseWindowChoices)
{
    struct Row {
        // Otherwise an index into the action row: 0 cancel, 1 minimise, 2 quit.
        int button; // -1: barrier
        bool remember;
        std::optional<CloseWindowChoice> expected;
    };
    // The first row ticks the box and then cancels, to show that the remembered choice is not
    // handed over without a decision.
    const Row rows[] = {
        {0, true, std::nullopt},
        {-1, false, std::nullopt},
        {1, true, CloseWindowChoice{CloseBehavior::minimizeToTray, true}},
        {2, false, CloseWindowChoice{CloseBehavior::quit, false}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.button);
        auto task = CloseWindowDialog::show(win.get());
        AppDialogRoute* route = openRoute(win.get());
        EXPECT_GE(route->shell()->width(), 380);
        if (r.remember)
            route->findChild<QCheckBox*>()->click();
        if (r.button < 0)
            QTest::mouseClick(route, Qt::LeftButton, {}, QPoint(3, 3));
        else
            QTest::mouseClick(buttons(route)[r.button], Qt::LeftButton);
        EXPECT_EQ(test::runTask(std::move(task)), r.expected);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// However a dialog goes away, whoever waits for it hears that it was dismissed.
// The file chooser in Chinese: its own words from the toolkit's translations and the dates of its
// list in the interface language's locale, not the system's.
TEST(FileChooserTest, ItsListReadsInTheInterfaceLanguage)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The folder and the file take different branches of the kind column: one is named as a
    // folder, the other by its suffix.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("sub")));
    {
        QFile f(QDir(dir.path()).filePath(QStringLiteral("note.txt")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const std::shared_ptr<void> chinese = test::chineseUntilDone();
    followToolkitTranslations();
    const QLocale before;
    QLocale::setDefault(QLocale(QStringLiteral("zh_CN")));
    // A shared_ptr made from nullptr with a deleter still runs that deleter, so the default locale
    // is restored even when an ASSERT leaves the test early.
    const std::shared_ptr<void> restore(nullptr, [before](void*) { QLocale::setDefault(before); });
    auto window = test::makeWindow(800, 600);
    QFileDialog* dialog = newFileDialog(window.get(), QStringLiteral("x"), dir.path());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The tree view looked up below exists only in the toolkit's own chooser, not in a platform
    // one.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->open();
    auto* tree = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
    ASSERT_NE(tree, nullptr);
    QModelIndex row, file;
    // The file system model reads the directory in the background, so the rows turn up some time
    // after open(). Each poll searches again from the start until both entries are there.
    ASSERT_TRUE(test::waitUntil([&] {
        QAbstractItemModel* m = tree->model();
        for (int i = 0; i < m->rowCount(tree->rootIndex()); ++i) {
            const QModelIndex at = m->index(i, 0, tree->rootIndex());
            if (at.data().toString() == QStringLiteral("sub"))
                row = at;
            if (at.data().toString() == QStringLiteral("note.txt"))
                file = at;
        }
        return row.isValid() && file.isValid();
    }));
    const QString type = row.siblingAtColumn(2).data().toString();
    const QString date = row.siblingAtColumn(3).data().toString();
    // The suffix "txt" is excused, since it is part of the file's name and is not translated.
    EXPECT_EQ(test::englishWordsOnChineseScreen({type, file.siblingAtColumn(2).data().toString()}, {QStringLiteral("txt")}), QStringList()) << type.toStdString();
    const QDateTime when = QFileInfo(QDir(dir.path()).filePath(QStringLiteral("sub"))).lastModified();
    EXPECT_EQ(date, QLocale().toString(when, QLocale::ShortFormat));
    // Guards the check above: if the two locales wrote this date alike, equality would not show
    // which of them was used.
    EXPECT_NE(date, QLocale::c().toString(when, QLocale::ShortFormat));
    dialog->reject();
}

// An open chooser follows a change of the language either way: its filters read in the new
// language with the chosen one still chosen, and its places list names the computer anew.
TEST(FileChooserTest, AnOpenChooserFollowsAChangeOfTheLanguage)
{
    const std::shared_ptr<void> english = test::chineseUntilDone();
    followToolkitTranslations();
    const I18nArgs images{{QStringLiteral("patterns"), QStringLiteral("*.png *.jpg")}};
    const I18nArgs bookmarks{{QStringLiteral("patterns"), QStringLiteral("*.html")}};
    // Builds the expected filters straight from the catalog for a named locale, without changing
    // the current one, so both languages can be compared at any moment.
    const auto filtersIn = [&](const char* locale) {
        const QString l = QString::fromLatin1(locale);
        return QStringList{formatI18nTemplate(I18n::messageIn(l, QStringLiteral("Images ({patterns})")), images),
                           formatI18nTemplate(I18n::messageIn(l, QStringLiteral("Bookmark files ({patterns})")), bookmarks)};
    };
    // Returns an empty list when the sidebar is missing; the assertion on placesBefore catches
    // that case.
    const auto places = [](QFileDialog* dialog) {
        QStringList out;
        if (auto* list = dialog->findChild<QListView*>(QStringLiteral("sidebar")))
            for (int i = 0; i < list->model()->rowCount(); ++i)
                out << list->model()->index(i, 0).data().toString();
        return out;
    };
    // Both directions are run, as a chooser that only worked when leaving one particular language
    // would pass a single one.
    for (const auto& [from, to] : {std::pair{I18n::chinese, I18n::english}, std::pair{I18n::english, I18n::chinese}}) {
        SCOPED_TRACE(std::string(from) + " -> " + to);
        I18n::setLocale(QString::fromLatin1(from));
        auto window = test::makeWindow(800, 600);
        QFileDialog* dialog = newFileDialog(window.get(), QStringLiteral("x"), QDir::tempPath());
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        // Set through the helper, which records the texts as given; without that record the
        // filters would not follow the language.
        setFileDialogNameFilters(dialog, {I(QStringLiteral("Images ({patterns})"), images), I(QStringLiteral("Bookmark files ({patterns})"), bookmarks)});
        // The second filter is chosen because the first is the fallback: a selection lost in the
        // change would show up as index 0.
        dialog->selectNameFilter(filtersIn(from).at(1));
        dialog->open();
        ASSERT_EQ(dialog->nameFilters(), filtersIn(from));
        const QStringList placesBefore = places(dialog);
        I18n::setLocale(QString::fromLatin1(to));
        // Polled, so the test does not depend on the chooser being updated within setLocale().
        EXPECT_TRUE(test::waitUntil([&] { return dialog->nameFilters() == filtersIn(to); })) << dialog->nameFilters().join(u'|').toStdString();
        EXPECT_EQ(dialog->selectedNameFilter(), filtersIn(to).at(1));
        ASSERT_FALSE(placesBefore.isEmpty());
        // Only the first place is compared, the one that names the computer; the other entries
        // need not differ between the languages.
        EXPECT_NE(places(dialog).value(0), placesBefore.value(0)) << "the computer keeps its name of " << from;
        dialog->reject();
    }
}

// Makes its own window instead of using the fixture, because the window has to die while three
// dialogs wait on it. No route closes here, so each task can finish only through the destroyed
// signal, and it must decode the result without touching its route again.
TEST(AppDialogsLifetimeTest, DialogsDestroyedWithTheirWindowCompleteAsDismissed)
{
    auto win = test::makeWindow();
    auto text = AppTextInputDialog::show(win.get(), {}, QStringLiteral("Rename"));
    auto confirm = AppConfirmDialog::show(win.get(), QStringLiteral("Go"), QStringLiteral("Continue?"));
    auto close = CloseWindowDialog::show(win.get());
    EXPECT_EQ(win->findChildren<AppDialogRoute*>().size(), 3);
    win.reset();
    EXPECT_EQ(test::runTask(std::move(text)), std::nullopt);
    EXPECT_EQ(test::runTask(std::move(confirm)), std::nullopt);
    EXPECT_EQ(test::runTask(std::move(close)), std::nullopt);
}

// The same click is sent during and after loading, so the count going from 0 to 1 shows that the
// press was held back by loading and not lost for another reason.
TEST(AppActionButtonTest, LoadingShowsSpinnerAndIgnoresPresses)
{
    int presses = 0;
    AppActionButton b(QStringLiteral("Save"), AppActionKind::primary);
    b.onPressed([&] { ++presses; }).setIcon(AppGlyph::check).setLoading(true);
    b.show();
    QTest::mouseClick(&b, Qt::LeftButton);
    EXPECT_EQ(presses, 0);
    EXPECT_EQ(b.height(), 32);
    b.setLoading(false);
    QTest::mouseClick(&b, Qt::LeftButton);
    EXPECT_EQ(presses, 1);

    AppActionButton plain(QStringLiteral("Save"), AppActionKind::secondary);
    plain.onPressed([] {});
    EXPECT_FALSE(plain.hasLeadingBox());
    // With neither icon nor spinner, nothing is reserved in front of the text: the width is the
    // text's own plus 24.
    EXPECT_EQ(plain.sizeHint().width(), plain.fontMetrics().horizontalAdvance(QStringLiteral("Save")) + 24);
    EXPECT_EQ(toString(AppActionKind::text), QStringLiteral("AppActionKind.text"));
}

// A button is pressable only with an action, enabled by its owner and not loading.
TEST(AppActionButtonTest, EnabledNeedsAnActionTheOwnerAndNoLoading)
{
    int presses = 0;
    AppActionButton none(QStringLiteral("OK"), AppActionKind::primary);
    none.show();
    EXPECT_FALSE(none.isEnabled());
    // An empty function counts as no action, so the button must stay disabled.
    none.onPressed({});
    EXPECT_FALSE(none.isEnabled());
    QTest::mouseClick(&none, Qt::LeftButton); // neither aborts nor reacts
    none.click();
    // These faint ink colours belong to the disabled state, which here comes from the missing
    // action alone.
    EXPECT_EQ(none.backgroundColor(), AppColors::color(AppColors::ink, 0.12));
    EXPECT_EQ(none.foregroundColor(), AppColors::color(AppColors::ink, 0.38));
    none.onPressed([&] { ++presses; });
    EXPECT_TRUE(none.isEnabled());
    QTest::mouseClick(&none, Qt::LeftButton);
    EXPECT_EQ(presses, 1);

    // The owner's "off" survives a load cycle, and loading survives the owner's "on".
    struct Step {
        const char* what;
        std::function<void(AppActionButton&)> apply;
        bool enabled;
    };
    // The steps build on each other on one button, so their order matters. Enabling during a load
    // shows no effect at once but has to be remembered: the button comes on only when that load
    // ends. In the first load cycle the owner had said no, so the end of loading changes nothing.
    const Step steps[] = {
        {"owner disables", [](AppActionButton& b) { b.setEnabled(false); }, false},
        {"loading starts", [](AppActionButton& b) { b.setLoading(true); }, false},
        {"loading ends", [](AppActionButton& b) { b.setLoading(false); }, false},
        {"loading again", [](AppActionButton& b) { b.setLoading(true); }, false},
        {"owner enables while loading", [](AppActionButton& b) { b.setEnabled(true); }, false},
        {"loading ends", [](AppActionButton& b) { b.setLoading(false); }, true},
        {"action removed", [](AppActionButton& b) { b.onPressed(nullptr); }, false},
    };
    AppActionButton ok(QStringLiteral("OK"), AppActionKind::primary);
    ok.onPressed([&] { ++presses; });
    ok.show();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.apply(ok);
        EXPECT_EQ(ok.isEnabled(), step.enabled);
        // The counter is shared with the first half of the test and with earlier steps, so it is
        // cleared before each click.
        presses = 0;
        QTest::mouseClick(&ok, Qt::LeftButton);
        EXPECT_EQ(presses, step.enabled ? 1 : 0);
    }
}

} // namespace
} // namespace tallisk
