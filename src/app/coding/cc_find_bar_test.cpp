/*
 * Drives the find bar with simulated key and mouse events, and checks both what its widgets show
 * and what the find controller holds. The fixture places the bar in a shown window and gives the
 * controller the rg executable. Each test opens the bar through the controller, types into its
 * fields, and reads the outcome back from the controller, a dialog, a toast or the files on disk.
 * Bar and controller share one container, so a change made through either side shows up in the
 * other.
 */
#include "app/coding/cc_find_bar.h"

#include "app/coding/cc_coding_test_fixture.h"
#include "app/coding/cc_find_providers.h"
#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_toast.h"
#include "tests/support/required_peer.h"

#include <QtCore/QStandardPaths>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

using namespace tallisk;
using namespace tallisk::test;

namespace {

class FindBarTest : public CodingFixture {
protected:
    std::unique_ptr<QWidget> window;
    CcFindBar* bar = nullptr;

    void SetUp() override
    {
        // The base fixture goes first, because find() and the bar both work on its container.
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
        AppToast::dismiss();
        window.reset();
    }
    FindController& find() { return container->read(findProvider); }
    AppDialogRoute* dialog() const
    {
        // findChildren searches the whole widget tree under the window. When several routes are
        // present the last one found is used; null stands for "no dialog", which the replace test
        // relies on.
        const auto routes = window->findChildren<AppDialogRoute*>();
        return routes.isEmpty() ? nullptr : routes.last();
    }
    QString dialogTitle() const
    {
        // Needs an open dialog, since dialog() is used unchecked. The trailing space in the prefix
        // keeps a label reading just "Replace" from being taken for the title.
        for (QLabel* l : dialog()->findChildren<QLabel*>())
            if (l->text().startsWith(QStringLiteral("Replace ")))
                return l->text();
        return {};
    }
    void typeInto(QLineEdit* field, const QString& text)
    {
        field->setFocus();
        // Key events run the field's own input handling and insert at the cursor. Text already
        // there stays, so a test that types a second query clears the field first.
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
    // Focus depends on window events, hence the wait. The old query must come back fully selected,
    // so that typing replaces it.
    ASSERT_TRUE(waitUntil([&] { return bar->findField()->hasFocus() && bar->findField()->selectedText() == QStringLiteral("word"); }));
}

TEST_F(FindBarTest, WherePlaceholdersJoinWhatIsTyped)
{
    const struct {
        const char* typed;
        // Blank and whitespace-only input count as empty and give the placeholder alone; "src"
        // keeps its text and gains ", " before the placeholder.
        const char* result;
    } cases[] = {{"", "<current file>"}, {"   ", "<current file>"}, {"src", "src, <current file>"}};
    find().show();
    for (const auto& c : cases) {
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
    // b.txt is the file the dialog later counts as open with unsaved changes, while a.txt is on
    // disk only. This makes one file replaceable and one skipped.
    tabs().openTab(fileTab(b, true), true);
    find().show();
    typeInto(bar->findField(), QStringLiteral("none-such"));
    runTask(bar->replaceAll());
    EXPECT_EQ(dialog(), nullptr);
    ASSERT_NE(AppToast::current(), nullptr);
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("No matches to replace"));

    bar->findField()->clear();
    typeInto(bar->findField(), QStringLiteral("old"));
    typeInto(bar->replaceField(), QStringLiteral("new"));
    // The task is kept rather than run to its end: it waits for the dialog's answer, which the
    // click below has to give first.
    Task<void> replacing = bar->replaceAll();
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }));
    // The title counts every match found, including the one in b.txt that will be skipped; the
    // skip is announced in a separate label.
    EXPECT_EQ(dialogTitle(), QStringLiteral("Replace 2 matches in 2 files?"));
    bool mentionsSkip = false;
    for (QLabel* l : dialog()->findChildren<QLabel*>())
        mentionsSkip |= l->text().contains(QStringLiteral("1 open file(s) with unsaved changes will be skipped."));
    EXPECT_TRUE(mentionsSkip);
    QList<AppActionButton*> actions;
    for (QWidget* w : dialog()->shell()->shownActions())
        if (auto* button = qobject_cast<AppActionButton*>(w))
            actions << button;
    // The index below depends on there being exactly two buttons; the second one confirms the
    // replacement.
    ASSERT_EQ(actions.size(), 2);
    QTest::mouseClick(actions[1], Qt::LeftButton);
    runTask(std::move(replacing));
    QFile fa(a), fb(b);
    ASSERT_TRUE(fa.open(QIODevice::ReadOnly) && fb.open(QIODevice::ReadOnly));
    EXPECT_EQ(fa.readAll(), "new\n");
    EXPECT_EQ(fb.readAll(), "old\n");
    ASSERT_NE(AppToast::current(), nullptr);
    // Of the 2 matching files, b.txt is skipped, which leaves 1 match in 1 file replaced. A
    // partial result is shown as a warning.
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("Replaced 1 matches in 1 files (1 skipped or failed)"));
    EXPECT_EQ(AppToast::current()->type(), AppToastType::warning);
}

} // namespace
