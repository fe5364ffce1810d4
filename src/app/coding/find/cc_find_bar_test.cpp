/*
 * Drives the find bar with real key presses and clicks over files on disk, with ripgrep doing the
 * searches. The bar and the tests share one container, so an action in a widget can be checked in
 * the controller's state and a call on the controller can be checked in the widgets. Results are
 * read from field texts, dialogs, toasts and, for replaces, the bytes of the files. Long steps are
 * held as tasks or awaited with waitUntil, because the test has to act while they run.
 */
#include "app/coding/find/cc_find_bar.h"

#include "app/coding/cc_coding_test_fixture.h"
#include "app/coding/find/cc_find_providers.h"
#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_toast.h"
#include "app/components/test_shown_texts.h"
#include "tests/support/required_peer.h"

#include <QtCore/QStandardPaths>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>

using namespace tallisk;
using namespace tallisk::test;

namespace {

class FindBarTest : public CodingFixture {
protected:
    std::unique_ptr<QWidget> window;
    // Owned by the window as its parent, so TearDown does not delete it separately.
    CcFindBar* bar = nullptr;

    void SetUp() override
    {
        // The base class comes first, because the container that the bar and find() use belongs to
        // the fixture.
        CodingFixture::SetUp();
        TALLISK_REQUIRE_PEERS(missingPrograms({QStringLiteral("rg")}));
        restoredTabs();
        find().setExecutableForTests(QStandardPaths::findExecutable(QStringLiteral("rg")));
        window = std::make_unique<QWidget>();
        window->resize(900, 600);
        bar = new CcFindBar(*container, window.get());
        bar->setGeometry(0, 0, 900, 120);
        window->show();
    }
    void TearDown() override
    {
        // Toasts are reached through static calls, so one left over could be taken for the next
        // test's own.
        AppToast::dismiss();
        window.reset();
    }
    FindController& find() { return container->read(findProvider); }
    // Null while no dialog is open. With several routes in the window the last one found is used.
    AppDialogRoute* dialog() const
    {
        const auto routes = window->findChildren<AppDialogRoute*>();
        return routes.isEmpty() ? nullptr : routes.last();
    }
    // Needs an open dialog, since dialog() is not checked for null. The space after "Replace"
    // keeps a label that reads just "Replace" from being taken for the title.
    QString dialogTitle() const
    {
        for (QLabel* l : dialog()->findChildren<QLabel*>())
            if (l->text().startsWith(QStringLiteral("Replace ")))
                return l->text();
        return {};
    }
    // Presses the dialog's confirming action.
    void confirm()
    {
        QList<AppActionButton*> actions;
        for (QWidget* w : dialog()->shell()->shownActions())
            if (auto* button = qobject_cast<AppActionButton*>(w))
                actions << button;
        // The click below relies on exactly two actions, with the confirming one second. A failed
        // ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as
        // well.
        ASSERT_EQ(actions.size(), 2);
        QTest::mouseClick(actions[1], Qt::LeftButton);
    }
    // Sends key events, because only those emit textEdited and so reach the controller. The keys
    // add to what the field holds, which is why tests clear it before typing a new text.
    void typeInto(QLineEdit* field, const QString& text)
    {
        field->setFocus();
        QTest::keyClicks(field, text);
    }
};

TEST_F(FindBarTest, ShowFocusesTheFindFieldAndEscapeHidesTheBarKeepingTheText)
{
    EXPECT_FALSE(bar->isVisible());
    find().show();
    ASSERT_TRUE(bar->isVisible());
    typeInto(bar->findField(), QStringLiteral("word"));
    EXPECT_EQ(find().value().query, QStringLiteral("word"));
    QTest::keyClick(bar->findField(), Qt::Key_Escape);
    EXPECT_FALSE(find().value().visible);
    EXPECT_FALSE(bar->isVisible());
    find().show();
    // The focus is moved in a later pass of the event loop, so it has to be waited for. The
    // selected "word" also shows that hiding kept the text.
    ASSERT_TRUE(waitUntil([&] { return bar->findField()->hasFocus() && bar->findField()->selectedText() == QStringLiteral("word"); }));
}

TEST_F(FindBarTest, WherePlaceholdersJoinWhatIsTyped)
{
    const struct {
        const char* typed;
        const char* result;
    } cases[] = {{"", "<current file>"}, {"   ", "<current file>"}, {"src", "src, <current file>"}};
    find().show();
    for (const auto& c : cases) {
        // setText() does not reach the controller, so the state checked below can only come from
        // insertWherePlaceholder().
        bar->whereField()->setText(QString::fromLatin1(c.typed));
        bar->insertWherePlaceholder(QStringLiteral("<current file>"));
        EXPECT_EQ(bar->whereField()->text(), QString::fromLatin1(c.result));
        EXPECT_EQ(find().value().where, QString::fromLatin1(c.result));
    }
}

TEST_F(FindBarTest, ReplaceAsksWithTheCountsAndReportsWhatItSkipped)
{
    const QString a = writeFile(QStringLiteral("a.txt"), "old\n");
    const QString b = writeFile(QStringLiteral("b.txt"), "old\n");
    // b.txt is open with unsaved changes, and the skip note, the untouched file and the warning
    // below all rest on that.
    tabs().openTab(fileTab(b, true), true);
    find().show();
    typeInto(bar->findField(), QStringLiteral("none-such"));
    // With no matches the replace ends without asking, so it can be run straight to its end.
    runTask(bar->replaceAll());
    EXPECT_EQ(dialog(), nullptr);
    ASSERT_NE(AppToast::current(), nullptr);
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("No matches to replace"));

    bar->findField()->clear();
    typeInto(bar->findField(), QStringLiteral("old"));
    typeInto(bar->replaceField(), QStringLiteral("new"));
    // Kept as a task, because it stops at the question and the test has to answer before it can
    // finish.
    Task<void> replacing = bar->replaceAll();
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }));
    // The counts come from the search and still include b.txt, although that file will be skipped:
    // two matches are announced and one is replaced.
    EXPECT_EQ(dialogTitle(), QStringLiteral("Replace 2 matches in 2 files?"));
    bool mentionsSkip = false;
    for (QLabel* l : dialog()->findChildren<QLabel*>())
        mentionsSkip |= l->text().contains(QStringLiteral("1 open file with unsaved changes will be skipped."));
    EXPECT_TRUE(mentionsSkip);
    ASSERT_NO_FATAL_FAILURE(confirm());
    runTask(std::move(replacing));
    QFile fa(a), fb(b);
    ASSERT_TRUE(fa.open(QIODevice::ReadOnly) && fb.open(QIODevice::ReadOnly));
    EXPECT_EQ(fa.readAll(), "new\n");
    EXPECT_EQ(fb.readAll(), "old\n");
    ASSERT_NE(AppToast::current(), nullptr);
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("Replaced 1 match in 1 file (1 skipped or failed)\nb.txt: unsaved changes in editor"));
    // One file was skipped and none failed, which is neither a success nor an error.
    EXPECT_EQ(AppToast::current()->type(), AppToastType::warning);
}

// A replace over many files shows how far it is, stops between files, and cannot be started
// again while it runs: a second run would find the text the first wrote and replace it again.
TEST_F(FindBarTest, ALongReplaceShowsProgressStopsBetweenFilesAndRefusesASecondRun)
{
    // Enough files that the test can look at the bar and press Stop while the replace is still
    // running.
    const int total = 3000;
    QStringList paths;
    for (int i = 0; i < total; ++i)
        paths << writeFile(QStringLiteral("f%1.txt").arg(i), "foo\n");
    find().show();
    typeInto(bar->findField(), QStringLiteral("foo"));
    // The new text contains the old one, so a file replaced twice would read "foo_bar_bar" and
    // fall into the ADD_FAILURE branch below.
    typeInto(bar->replaceField(), QStringLiteral("foo_bar"));
    Task<void> replacing = bar->replaceAll();
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(confirm());
    // Waiting for three finished files makes sure that the later check for at least one replaced
    // file holds.
    ASSERT_TRUE(waitUntil([&] { return find().value().replaceProgress && find().value().replaceProgress->first >= 3; }));
    EXPECT_TRUE(bar->replaceProgressLabel()->isVisible());
    EXPECT_TRUE(bar->replaceProgressLabel()->text().endsWith(QStringLiteral(" of 3000 files")));
    EXPECT_EQ(bar->findButton()->text(), QStringLiteral("Stop"));
    EXPECT_FALSE(bar->replaceButton()->isEnabled());

    // A second press, Enter in the field, or the controller asked directly: all refused.
    const auto routesBefore = window->findChildren<AppDialogRoute*>().size();
    // Returns at once, because the first run still holds replaceBusy_. The dialogs are compared by
    // number, since the one already answered may still be among the window's children.
    runTask(bar->replaceAll());
    EXPECT_EQ(window->findChildren<AppDialogRoute*>().size(), routesBefore);
    EXPECT_FALSE(runTask(find().replaceInResults({})));
    EXPECT_FALSE(runTask(find().search()));

    // The button reads Stop now, so this click cancels and starts no new search.
    QTest::mouseClick(bar->findButton(), Qt::LeftButton);
    runTask(std::move(replacing));
    EXPECT_FALSE(find().value().replaceProgress);
    EXPECT_FALSE(bar->replaceProgressLabel()->isVisible());
    EXPECT_TRUE(bar->replaceButton()->isEnabled());

    // A stop falls between files, so each file must hold either the old or the new text as a
    // whole, and the two counts must add up to 3000.
    int replaced = 0, untouched = 0;
    for (const QString& path : paths) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        if (bytes == "foo_bar\n")
            ++replaced;
        else if (bytes == "foo\n")
            ++untouched;
        else
            ADD_FAILURE() << path.toStdString() << ": " << bytes.toStdString();
    }
    EXPECT_GT(replaced, 0);
    EXPECT_GT(untouched, 0);
    EXPECT_EQ(replaced + untouched, total);
    ASSERT_NE(AppToast::current(), nullptr);
    // %1 stands for matches and for files alike, because each file holds a single match, and one
    // arg() call fills both places.
    EXPECT_EQ(AppToast::current()->message(),
              QStringLiteral("Replaced %1 matches in %1 files (stopped, %2 files left as they were)").arg(replaced).arg(untouched));
}

TEST_F(FindBarTest, WhileASearchRunsTheFindButtonStopsIt)
{
    for (int i = 0; i < 40; ++i)
        writeFile(QStringLiteral("f%1.txt").arg(i), "needle\n");
    find().show();
    typeInto(bar->findField(), QStringLiteral("needle"));
    QTest::mouseClick(bar->findButton(), Qt::LeftButton);
    // The state changes within the click itself, so it can be checked without waiting. The next
    // click then finds a running search and cancels it.
    EXPECT_EQ(find().value().status, FindStatus::searching);
    EXPECT_EQ(bar->findButton()->text(), QStringLiteral("Stop"));
    QTest::mouseClick(bar->findButton(), Qt::LeftButton);
    // A stopped search also ends as done; only the cancelled flag in the summary sets it apart
    // from a complete one.
    ASSERT_TRUE(waitUntil([&] { return find().value().status == FindStatus::done; }));
    EXPECT_EQ(bar->findButton()->text(), QStringLiteral("Find"));
    ASSERT_TRUE(find().value().summary);
    EXPECT_TRUE(find().value().summary->cancelled);
}

TEST_F(FindBarTest, EachFieldsRecentMenuListsItsEntriesNewestFirstAndAPickFillsTheField)
{
    writeFile(QStringLiteral("src/a.txt"), "alpha beta\n");
    find().show();
    // Two searches with different queries but the same where text. The find menu must then show
    // "beta" before "alpha", and the where menu "src" only once.
    for (const char* query : {"alpha", "beta"}) {
        bar->findField()->clear();
        typeInto(bar->findField(), QString::fromLatin1(query));
        bar->whereField()->clear();
        typeInto(bar->whereField(), QStringLiteral("src"));
        runTask(find().search());
    }
    QList<QToolButton*> recent;
    for (QToolButton* b : bar->findChildren<QToolButton*>())
        if (b->toolTip() == QStringLiteral("Recent"))
            recent << b;
    // The buttons are expected in the order they were made, find, where and replace, so the index
    // also selects the matching case.
    ASSERT_EQ(recent.size(), 3);
    const struct {
        QLineEdit* field;
        QStringList shown;
    } cases[] = {{bar->findField(), {"beta", "alpha"}}, {bar->whereField(), {"src"}}, {bar->replaceField(), {"No recent entries"}}};
    for (int i = 0; i < 3; ++i) {
        const auto& c = cases[i];
        // Closed menus may still be children of the window, so a new one is recognised by the
        // growing number.
        const int menusBefore = window->findChildren<AppPopupMenu*>().size();
        QTest::mouseClick(recent[i], Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return window->findChildren<AppPopupMenu*>().size() > menusBefore; })) << i;
        AppPopupMenu* menu = window->findChildren<AppPopupMenu*>().last();
        QStringList shown;
        for (AppPopupMenuItemBody* row : menu->rows())
            shown << row->options().label;
        EXPECT_EQ(shown, c.shown) << i;
        // A text that no history holds, so a pick that changes nothing cannot pass for one that
        // filled the field.
        c.field->setText(QStringLiteral("typed"));
        if (c.shown == QStringList{"No recent entries"}) {
            EXPECT_FALSE(menu->rows().first()->options().enabled);
            QTest::mouseClick(menu->rows().first(), Qt::LeftButton); // disabled: nothing happens
            EXPECT_TRUE(menu->isVisible());
            QTest::keyClick(menu, Qt::Key_Escape);
            EXPECT_EQ(c.field->text(), QStringLiteral("typed"));
            continue;
        }
        // The last row is the oldest entry, "alpha" for the find field, which differs from the
        // "beta" typed last.
        QTest::mouseClick(menu->rows().last(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return c.field->text() == c.shown.last(); })) << i;
        EXPECT_EQ(c.field->cursorPosition(), c.shown.last().size());
        EXPECT_TRUE(c.field->hasFocus());
    }
    // The picks must reach the controller too, or the next search would use the texts from before.
    EXPECT_EQ(find().value().query, QStringLiteral("alpha"));
    EXPECT_EQ(find().value().where, QStringLiteral("src"));
}

// The bar with the language Chinese: labels, placeholders, buttons, toggles, the running
// search's button, and the menus of recent entries and of the where options.
TEST_F(FindBarTest, TheBarAndItsMenusReadInChinese)
{
    const auto chinese = chineseUntilDone();
    // The bar takes its texts when it is built, and SetUp built it before the language changed, so
    // it is made anew. Deleting it also removes it from the window.
    delete bar;
    bar = new CcFindBar(*container, window.get());
    bar->setGeometry(0, 0, 900, 120);
    for (int i = 0; i < 40; ++i)
        writeFile(QStringLiteral("f%1.txt").arg(i), "needle\n");
    find().show();
    ASSERT_TRUE(bar->isVisible());
    QStringList shown = shownTexts(bar);
    typeInto(bar->findField(), QStringLiteral("needle"));
    QTest::mouseClick(bar->findButton(), Qt::LeftButton);
    // Read right after the click, while the search is still running, to catch the Stop label that
    // the texts collected above cannot contain.
    shown << bar->findButton()->text();
    ASSERT_TRUE(waitUntil([&] { return find().value().status == FindStatus::done; }));

    QList<QAbstractButton*> openers;
    // Found by the glyph and not by the tooltip, because the tooltip is translated here.
    for (QToolButton* b : bar->findChildren<QToolButton*>())
        if (b->text() == QStringLiteral("\u25BE"))
            openers << b;
    ASSERT_EQ(openers.size(), 3);
    for (QPushButton* b : bar->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("..."))
            openers << b;
    // Three buttons for recent entries and the one for the where options.
    ASSERT_EQ(openers.size(), 4);
    for (QAbstractButton* opener : openers) {
        const int menusBefore = window->findChildren<AppPopupMenu*>().size();
        QTest::mouseClick(opener, Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return window->findChildren<AppPopupMenu*>().size() > menusBefore; }));
        AppPopupMenu* menu = window->findChildren<AppPopupMenu*>().last();
        for (AppPopupMenuItemBody* row : menu->rows())
            shown << row->options().label;
        // Closes the menu without a pick, so the fields stay as they are for the next opener.
        QTest::keyClick(menu, Qt::Key_Escape);
    }
    // Typed into the field as they read: the search understands them in that form.
    const QStringList placeholders{QStringLiteral("<open files>"), QStringLiteral("<open folders>"), QStringLiteral("<current file>")};
    EXPECT_EQ(englishOnChineseScreen(shown, placeholders), QStringList()) << shown.join(u'|').toStdString();
}

} // namespace
