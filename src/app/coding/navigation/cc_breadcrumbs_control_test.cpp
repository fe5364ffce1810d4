/*
 * Drives a breadcrumb bar inside a real, shown window: the tests open tabs, change settings and
 * the active project, send key, mouse and wheel events, and read back what the bar and its picker
 * show. Results mostly arrive in later turns of the event loop, so a test waits for a state with
 * waitUntil before it reads details such as segment views or picker rows. The picker is looked up
 * afresh through the window, because stepping between segments replaces it with another one.
 */
#include "app/coding/navigation/cc_breadcrumbs_control.h"

#include "app/coding/navigation/cc_breadcrumbs_picker.h"
#include "app/coding/cc_coding_test_fixture.h"
#include "app/components/test_drawn_text.h"
#include "app/coding/explorer/cc_file_watcher_provider.h"
#include "app/coding/tabs/cc_open_in_editor_event.h"
#include "keybindings/app_command.h"
#include "app/state/app_language.h"
#include "utils/i18n/i18n.h"
#include "tests/support/hostile_content.h"

#include <QtCore/QTimer>
#include <QtGui/QWheelEvent>
#include <QtTest/QTest>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Puts the bar under test on a window of its own, with the coding fixture's container behind it.
// Everything the bar shows comes from that container, so tests change tabs, settings or project
// there and then look at the bar.
class BreadcrumbsTest : public CodingFixture {
protected:
    // Parent of both the bar and the picker. As a member it is destroyed after TearDown, so it
    // outlives the bar that TearDown deletes.
    QWidget window;
    CcBreadcrumbsControl* bar = nullptr;
    // Kept from registerHandler so that TearDown can take out exactly this handler.
    quint64 token = 0;

    void SetUp() override
    {
        // The base must run first: the lines below use the container it prepares.
        CodingFixture::SetUp();
        restoredTabs();
        // Applies open-in-editor events to this test's container, so a file chosen in the picker
        // ends up as a tab here. The notifier is a process-wide instance and the handler captures
        // this, which is why the registration must end with the test.
        token = EditorOpenNotifier::instance().registerHandler([this](const OpenInEditorEvent& e) { applyOpenInEditorEvent(*container, e); });
        window.resize(1000, 600);
        bar = new CcBreadcrumbsControl(*container, &window);
        // The bar sits 40 px down and spans the window, which leaves room below it for the picker
        // at its full 300 px limit.
        bar->setGeometry(0, 40, 1000, CcBreadcrumbsControl::kHeight);
        window.show();
    }
    void TearDown() override
    {
        // Unregistered before anything is torn down, so no later event can reach a handler whose
        // fixture is gone.
        EditorOpenNotifier::instance().unregister(token);
        // Deleting a child widget also removes it from its parent, so the window's destructor does
        // not delete it a second time.
        delete bar;
    }
    // Hands the change a copy of the current settings document and returns that copy, so
    // everything outside the fields the change sets keeps its value.
    void setUi(std::function<void(UiSettings&)> change)
    {
        settings->update([change](const UserSettings& doc) -> std::optional<UserSettings> {
            UserSettings next = doc;
            change(next.ui);
            return next;
        });
    }
    QStringList names() const
    {
        QStringList out;
        for (const BreadcrumbSegment& s : bar->segments())
            out << s.name;
        return out;
    }
    // Null while no picker exists. A closed picker is hidden first and deleted in a later turn, so
    // it can still be found for a moment; to ask whether one is open, use bar->isPickerOpen().
    CcBreadcrumbsPicker* picker() { return CcBreadcrumbsPicker::openIn(&window); }
    // The picker's rows as "  name" with two spaces per level.
    QStringList pickerRows()
    {
        QStringList out;
        // Needs an open picker, as the pointer is used unchecked; callers wait for picker() and
        // isLoaded() first.
        for (const auto& n : picker()->visibleRows())
            out << QString(n->depth * 2, u' ') + n->entry.name;
        return out;
    }
    // Runs what was posted for the next turns of the loop.
    void flushFrames()
    {
        bool done = false;
        QTimer::singleShot(0, [&] { done = true; });
        // A failed ASSERT in a helper returns from the helper alone; the test that called it goes
        // on.
        ASSERT_TRUE(waitUntil([&] { return done; }));
    }
    void openTab(const QString& path) { tabs().openTab(fileTab(path), true); }
    void key(QWidget* w, Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) { QTest::keyClick(w, k, m); }
    // The command runs detached, so a caller has to wait for its effect and cannot read it on the
    // next line.
    void command(const char* id) { spawnDetached(AppCommandTargets::instance().invoke(QString::fromLatin1(id)), "breadcrumbs command"); }
};

TEST_F(BreadcrumbsTest, ShowsTheActiveFilesPathAndHidesForPagesResultsAndTheSetting)
{
    const QString file = writeFile(QStringLiteral("src/lib/a.txt"));
    // Writing a file opens nothing: the bar stays hidden until a tab with a path is active.
    EXPECT_FALSE(bar->isVisible());
    openTab(file);
    ASSERT_TRUE(waitUntil([&] { return bar->isVisible(); }));
    // With a single root folder the path starts below it, so the project folder itself is not
    // among the names.
    EXPECT_EQ(names(), (QStringList{"src", "lib", "a.txt"}));
    EXPECT_EQ(bar->height(), 22);
    // The views can lag behind the segments, and drawnText reads what is on screen, so wait for
    // the last view to be visible.
    ASSERT_TRUE(waitUntil([&] { return bar->segmentView(2) && bar->segmentView(2)->isVisible(); }));
    EXPECT_EQ(drawnText(bar), QStringLiteral("srcliba.txt"));

    // A long path in a narrow bar shows its end; the wheel moves the row within its bounds.
    const QString deep = writeFile(QStringLiteral("one/two/three/four/five/six/deep.txt"));
    // Seven names cannot fit in 140 px, which forces the row to overflow.
    bar->setFixedWidth(140);
    openTab(deep);
    QScrollBar* row = bar->row()->horizontalScrollBar();
    // The test for maximum() > 0 is needed because a row that has not overflowed yet also
    // satisfies value == maximum, as 0 == 0.
    ASSERT_TRUE(waitUntil([&] { return row->maximum() > 0 && row->value() == row->maximum(); }));
    QWidget* viewport = bar->row()->viewport();
    // Index 6 is deep.txt, after the folders one to six at 0 to 5. Mapping to the viewport takes
    // the scroll offset into account.
    const QRect last(bar->segmentView(6)->mapTo(viewport, QPoint(0, 0)), bar->segmentView(6)->size());
    EXPECT_TRUE(viewport->rect().contains(last));
    // An angle delta of 120 is one notch of an ordinary wheel in Qt's units; the pixel delta is
    // left empty.
    QWheelEvent wheel(QPointF(10, 10), viewport->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(viewport, &wheel);
    // One notch upwards moves the row 40 px towards its start.
    EXPECT_EQ(row->value(), row->maximum() - 40);
    // Fifty more notches ask for 2000 px, far past the start, so the value has to stop at 0.
    for (int i = 0; i < 50; ++i)
        QCoreApplication::sendEvent(viewport, &wheel);
    EXPECT_EQ(row->value(), 0);
    // setFixedWidth set both the minimum and the maximum, so both must be lifted before the bar
    // can be widened again.
    bar->setMinimumWidth(0);
    bar->setMaximumWidth(QWIDGETSIZE_MAX);
    bar->resize(1000, CcBreadcrumbsControl::kHeight);
    openTab(file);

    // A second root folder adds the root's own segment.
    QTemporaryDir other;
    ResolvedProject p = projectAt(QStringLiteral("proj-a"), projectA.path());
    // The empty entry must not count as a root folder; projectA and other make two.
    p.local.additionalWorkingDirectories = {QString(), other.path()};
    container->read(testActiveProjectProvider).set(p);
    // Four is the root's own segment plus src, lib and a.txt.
    ASSERT_TRUE(waitUntil([&] { return bar->segments().size() == 4; }));
    EXPECT_EQ(bar->segments().first(), (BreadcrumbSegment{projectA.path(), QFileInfo(projectA.path()).fileName(), BreadcrumbKind::rootFolder}));

    // A web page has no file path: the bar hides and its segments are emptied as well.
    tabs().openTab(TabItem::web(QStringLiteral("web:1"), QStringLiteral("https://example.org"), QStringLiteral("x"), newTabSessionKey()), true);
    ASSERT_TRUE(waitUntil([&] { return !bar->isVisible(); }));
    EXPECT_TRUE(bar->segments().isEmpty());
    tabs().openTab(TabItem::findResults(), true);
    // No wait here, since the bar is already hidden and has to stay that way.
    EXPECT_FALSE(bar->isVisible());
    openTab(file);
    ASSERT_TRUE(waitUntil([&] { return bar->isVisible(); }));
    setUi([](UiSettings& u) { u.breadcrumbsEnabled = false; });
    ASSERT_TRUE(waitUntil([&] { return !bar->isVisible(); }));

    // Path mode "off": a Markdown file keeps only its editor switch; a text file has nothing.
    setUi([](UiSettings& u) {
        // The bar is switched on again first; otherwise it would stay hidden whatever the path
        // mode says.
        u.breadcrumbsEnabled = true;
        u.breadcrumbsFilePath = QStringLiteral("off");
    });
    const QString md = writeFile(QStringLiteral("notes.md"), "# n\n");
    openTab(md);
    ASSERT_TRUE(waitUntil([&] { return bar->isVisible(); }));
    EXPECT_TRUE(bar->segments().isEmpty());
    EXPECT_EQ(bar->editorTypeLabels(), (QStringList{"Preview", "Markdown*"}));
    // The switch follows a change of the interface language where it stands.
    test::runTask(AppLanguageStore::ensureInitialized());
    // A shared_ptr made from nullptr with a deleter still runs that deleter, so English comes back
    // at the end of the scope, also when an ASSERT leaves the test early.
    const std::shared_ptr<void> english(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    // EXPECT rather than ASSERT, so a failure here still lets the rest of the test run.
    EXPECT_TRUE(waitUntil([&] { return bar->editorTypeLabels() == QStringList({QString::fromUtf8("预览"), QStringLiteral("Markdown*")}); }))
        << bar->editorTypeLabels().join(u'|').toStdString();
    I18n::setLocale(QString::fromLatin1(I18n::english));
    // With the path off a text file has neither segments nor an editor switch, so nothing is left
    // to show.
    openTab(file);
    ASSERT_TRUE(waitUntil([&] { return !bar->isVisible(); }));
}

// Walks the focus along the segments by key, then opens the picker by command and moves through
// its tree. The files are chosen for the listing rules: b10 against b9 for number order, inner for
// a folder that can be expanded, .git for an entry that must be left out.
TEST_F(BreadcrumbsTest, KeysAndCommandsDriveTheFocusedSegmentAndItsPicker)
{
    const QString file = writeFile(QStringLiteral("src/lib/a.txt"));
    writeFile(QStringLiteral("src/lib/b10.txt"));
    writeFile(QStringLiteral("src/lib/b9.txt"));
    writeFile(QStringLiteral("src/lib/inner/deep.txt"));
    writeFile(QStringLiteral("src/lib/.git/HEAD"));
    openTab(file);
    ASSERT_TRUE(waitUntil([&] { return bar->segments().size() == 3; }));

    command("breadcrumbs.focus");
    // Focus starts on the last segment, the file itself.
    ASSERT_TRUE(waitUntil([&] { return bar->focusedIndex() == 2 && bar->hasFocus(); }));
    key(bar, Qt::Key_Right); // the last stays
    EXPECT_EQ(bar->focusedIndex(), 2);
    key(bar, Qt::Key_Left);
    key(bar, Qt::Key_Left);
    key(bar, Qt::Key_Left); // the first stays
    EXPECT_EQ(bar->focusedIndex(), 0);
    key(bar, Qt::Key_Escape);
    // focusedIndex() is an optional; Escape empties it instead of setting it to 0.
    EXPECT_FALSE(bar->focusedIndex());

    // The file's picker lists its folder, folders first and names by number, the file selected.
    command("breadcrumbs.focusAndSelect");
    // The picker opens before its folder has been read, so its rows mean something only once
    // isLoaded() is true.
    ASSERT_TRUE(waitUntil([&] { return picker() && picker()->isLoaded(); }));
    EXPECT_EQ(bar->pickerIndex(), 2);
    EXPECT_EQ(pickerRows(), (QStringList{"inner", "a.txt", "b9.txt", "b10.txt"}));
    EXPECT_EQ(picker()->selectedPath(), file);
    // Four rows of 22 px plus 4 px of padding, 92 in all, well under the height limit.
    EXPECT_EQ(picker()->listHeight(), 4 * 22 + 4);
    // a.txt is row 1, so the first Up reaches inner and the other two have nowhere to go.
    key(picker(), Qt::Key_Up);
    key(picker(), Qt::Key_Up);
    key(picker(), Qt::Key_Up); // the first row stays
    EXPECT_EQ(pickerRows().value(0), QStringLiteral("inner"));
    EXPECT_EQ(picker()->selectedPath(), QFileInfo(file).absolutePath() + QStringLiteral("/inner"));
    key(picker(), Qt::Key_Right); // expands, then the first child once listed
    // The folder is listed on a worker, so the child row comes in a later turn. Its two leading
    // spaces stand for depth 1.
    ASSERT_TRUE(waitUntil([&] { return pickerRows().contains(QStringLiteral("  deep.txt")); }));
    key(picker(), Qt::Key_Right);
    EXPECT_TRUE(picker()->selectedPath()->endsWith(QStringLiteral("inner/deep.txt")));
    key(picker(), Qt::Key_Left); // to the parent
    key(picker(), Qt::Key_Left); // collapses
    EXPECT_EQ(pickerRows(), (QStringList{"inner", "a.txt", "b9.txt", "b10.txt"}));

    // Ctrl+Right on the last segment changes nothing; Ctrl+Left moves to the folder before.
    CcBreadcrumbsPicker* first = picker();
    key(first, Qt::Key_Right, Qt::ControlModifier);
    // A mistaken step could show up a turn later, so the loop runs once before the index is
    // checked.
    flushFrames();
    EXPECT_EQ(bar->pickerIndex(), 2);
    key(first, Qt::Key_Left, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return bar->pickerIndex() == 1 && picker() != first && picker() && picker()->isLoaded(); }));
    EXPECT_EQ(bar->focusedIndex(), 1);
    // Segment 1 is src/lib, and its picker lists the folder that holds it: src has the single
    // child lib.
    EXPECT_EQ(pickerRows(), QStringList{"lib"});

    key(picker(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !bar->isPickerOpen(); }));
    EXPECT_FALSE(bar->pickerIndex());
    EXPECT_FALSE(bar->focusedIndex());
}

// A folder and a file named to read as something else: the segments and the folder's picker
// show their hidden characters as markers.
TEST_F(BreadcrumbsTest, NamesThatHideOrReorderTheirCharactersShowThemAsMarkers)
{
    // U+202E makes the text after it run right to left, so "fdp.exe" would read as "exe.pdf" on
    // screen. The escape takes exactly four hex digits, so the f after it is the first letter of
    // the rest of the name.
    const QString path = writeFile(QStringLiteral("pay\u200Bpal\u2067x\u2069/invoice\u202Efdp.exe"));
    // A second entry with a line break in its name: the picker must still show it as one row.
    writeFile(QStringLiteral("pay\u200Bpal\u2067x\u2069/two\nlines\u200F.md"));
    openTab(path);
    ASSERT_TRUE(waitUntil([&] { return bar->segments().size() == 2 && bar->segmentView(1)->isVisible(); }));
    EXPECT_EQ(hiddenCharsIn(drawnText(bar)), QStringList()) << drawnText(bar).toStdString();
    // The expected marker is the code point between the angle brackets U+27E8 and U+27E9.
    EXPECT_TRUE(drawnText(bar).contains(QStringLiteral("invoice\u27E8U+202E\u27E9fdp.exe"))) << drawnText(bar).toStdString();
    QTest::mouseClick(bar->segmentView(1), Qt::LeftButton, {}, QPoint(4, 10));
    ASSERT_TRUE(waitUntil([&] { return picker() && picker()->isLoaded(); }));
    EXPECT_EQ(pickerRows().size(), 2) << pickerRows().join(u'|').toStdString();
    EXPECT_EQ(hiddenCharsIn(drawnText(picker())), QStringList()) << drawnText(picker()).toStdString();
}

TEST_F(BreadcrumbsTest, ChoosingAFileClosesThePickerFirstAndATabSwitchClosesIt)
{
    const QString a = writeFile(QStringLiteral("a.txt"));
    const QString b = writeFile(QStringLiteral("b.txt"));
    const QString c = writeFile(QStringLiteral("c.txt"));
    FileWatcherChangesNotifier& changes = container->read(fileWatcherProvider);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Set before the picker opens. c.txt is reported as deleted but still lies on disk, so it is
    // listed and can show its letter.
    changes.set({FileChange{b, FileChangeType::modified, now}, FileChange{c, FileChangeType::deleted, now}});
    openTab(a);
    ASSERT_TRUE(waitUntil([&] { return bar->segments().size() == 1 && bar->segmentView(0)->isVisible(); }));
    QWidget* segment = bar->segmentView(0);
    QTest::mouseClick(segment, Qt::LeftButton, {}, QPoint(4, 10));
    ASSERT_TRUE(waitUntil([&] { return picker() && picker()->isLoaded(); }));
    // Under the segment, the arrow at the click.
    const QPoint segmentInWindow = segment->mapTo(&window, QPoint(0, 0));
    // The list begins below the 22 px segment and the 8 px kept for the arrow.
    EXPECT_EQ(picker()->listBox().top(), segmentInWindow.y() + 22 + 8);
    // arrowX is measured from the picker's left edge, hence the subtraction; the click was 4 px
    // into the segment.
    EXPECT_EQ(picker()->geometry().arrowX, segmentInWindow.x() + 4 - picker()->geometry().left);
    QList<QString> letters;
    for (const auto& n : picker()->visibleRows())
        letters << picker()->changeLetter(*n);
    // a.txt has no recorded change, so its letter is empty.
    EXPECT_EQ(letters, (QList<QString>{"", "M", "D"}));

    // a.txt is selected when the picker opens, so one Down reaches b.txt.
    key(picker(), Qt::Key_Down);
    key(picker(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return tabs().value().activeTab() && tabs().value().activeTab()->filePath == b; }));
    // No wait is needed: the picker closes before it passes the file on, so once the tab is active
    // it is already closed.
    EXPECT_FALSE(bar->isPickerOpen());
    EXPECT_FALSE(bar->pickerIndex());

    // A tab switch closes an open picker after the frame.
    ASSERT_TRUE(waitUntil([&] { return bar->segmentView(0) && bar->segmentView(0)->isVisible(); }));
    // The view is fetched again, because the one kept in segment belonged to the bar's content for
    // a.txt.
    QTest::mouseClick(bar->segmentView(0), Qt::LeftButton, {}, QPoint(4, 10));
    ASSERT_TRUE(waitUntil([&] { return bar->isPickerOpen(); }));
    tabs().switchToTab(0);
    ASSERT_TRUE(waitUntil([&] { return !bar->isPickerOpen() && !bar->pickerIndex(); }));
}

// Temporary folders have generated names, so the expected rows follow the order in which the roots
// are configured, the project first, and not the sort order of a folder listing.
TEST_F(BreadcrumbsTest, TheRootSegmentsPickerListsTheRootsInTheirOrder)
{
    QTemporaryDir zed;
    ResolvedProject p = projectAt(QStringLiteral("proj-a"), projectA.path());
    p.local.additionalWorkingDirectories = {zed.path()};
    container->read(testActiveProjectProvider).set(p);
    openTab(writeFile(QStringLiteral("x.txt")));
    ASSERT_TRUE(waitUntil([&] { return bar->segments().size() == 2 && bar->segmentView(0)->isVisible(); }));
    // Opened by index, with no click position.
    bar->openPicker(0);
    ASSERT_TRUE(waitUntil([&] { return picker() && picker()->isLoaded(); }));
    EXPECT_EQ(pickerRows(), (QStringList{QFileInfo(projectA.path()).fileName(), QFileInfo(zed.path()).fileName()}));
    // x.txt lies in projectA, so that is the root the first segment stands for and the row
    // selected.
    EXPECT_EQ(picker()->selectedPath(), projectA.path());
    picker()->requestClose();
}

} // namespace
