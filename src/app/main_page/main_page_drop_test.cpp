/*
 * Sends drag events and clicks to an exposed MainPage and checks that dropped or picked items end
 * up as refs, pending files and composer chips of the right conversation. The fixture makes its
 * conversation current before it builds the page. A drop is answered before its files have been
 * read, so the tests wait on the conversation's state instead of looking right after the drop. The
 * last two tests act in the middle of that reading, by switching conversation or destroying the
 * page, and then check where the remaining photos went.
 */
#include "app/main_page/main_page.h"

#include "app/breadcrumb_drag_data.h"
#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/command_bar/chip_text.h"
#include "app/command_bar/command_bar.h"
#include "app/command_bar/command_bar_providers.h"
#include "app/command_bar/composer_input.h"
#include "app/components/app_toast.h"
#include "app/components/test_drawn_text.h"
#include "app/dodedov_chat/dodedov_chat_repository_provider.h"
#include "app/photo_picker.h"
#include "tests/support/main_page_fixture.h"

#include <QtCore/QMimeData>
#include <QtCore/QScopeGuard>
#include <QtCore/QUrl>
#include <QtGui/QDrag>
#include <QtGui/QWindow>
#include <QtTest/QTest>
#include <QtWidgets/QToolButton>

#include <utility>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {


class MainPageDropTest : public test::MainPageFixture {
protected:
    std::unique_ptr<MainPage> page;

    void SetUp() override
    {
        test::MainPageFixture::SetUp();
        container->read(currentDodedovChatIdProvider)->set(id);
        page = std::make_unique<MainPage>(*container, id);
        page->resize(1000, 700);
        page->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
        runTask(container->read(chatStateProvider(id))->waitForInitialMessageLoad());
        // Clears a toast left from before, so one seen in a test comes from that test's own drop.
        AppToast::dismiss();
    }
    void TearDown() override
    {
        // The page was built on a reference to the fixture's container, so it has to go before the
        // fixture is taken down.
        page.reset();
        test::MainPageFixture::TearDown();
    }
    // What the window system hands the window during a drag from another application: enter,
    // a move over the conversation, then the drop. Answers whether the drop was taken.
    bool dragOntoConversation(QMimeData& mime)
    {
        // The events go to the native window and not to the pane, so Qt itself finds the widget
        // under the point, as it does in a real drag. That is also why the position is mapped to
        // the page, the top-level widget.
        QWindow* window = page->windowHandle();
        QWidget* pane = page->findChild<QWidget*>(QStringLiteral("conversationPane"));
        const QPoint at = pane->mapTo(page.get(), pane->rect().center());
        QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, {});
        QCoreApplication::sendEvent(window, &enter);
        if (!enter.isAccepted())
            return false;
        // As the application does with a real drag: a move goes on with the action the enter took.
        QDragMoveEvent move(at + QPoint(5, 5), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, {});
        move.setDropAction(enter.dropAction());
        move.accept();
        QCoreApplication::sendEvent(window, &move);
        if (!move.isAccepted())
            return false;
        QDropEvent drop(QPointF(at + QPoint(5, 5)), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, {});
        QCoreApplication::sendEvent(window, &drop);
        return drop.isAccepted();
    }
    // A file and photos large enough to be scaled down, each taking a while to read.
    QMimeData& fileAndLargePhotos(QMimeData& mime, int photos)
    {
        // The text file comes first and the photos follow, an order the picker case below relies
        // on when it cuts off the first URL. Hues are 40 apart, so six photos run from 0 to 200.
        // Nine is the limit: a tenth would ask for hue 360, beyond the 359 that QColor takes.
        QList<QUrl> urls{QUrl::fromLocalFile(write(QStringLiteral("notes.txt"), "notes\n"))};
        for (int i = 0; i < photos; ++i)
            urls << QUrl::fromLocalFile(write(QStringLiteral("leaf-%1.png").arg(i), pngBytes(QColor::fromHsv(i * 40, 200, 200), QSize(3000, 2000))));
        mime.setUrls(urls);
        return mime;
    }
    // Counts the sentinel characters in the text, one for each chip.
    int chips(const QString& text, char16_t sentinel) { return int(text.count(QChar(sentinel))); }
    // The stored draft can be read for any conversation, with or without a page. shown reads the
    // composer on the page instead, so comparing the two tells what is kept from what is
    // displayed.
    QString draft(const QString& conversation) { return container->read(composerDraftProvider(conversation))->value(); }
    QString shown() { return page->findChild<CommandBar*>()->input()->toPlainText(); }
};

// One drop mixes both kinds, with the PDF between two images, and has to be sorted into one
// pending file and two refs. The names also bring in a space, non-ASCII characters and an
// upper-case extension.
TEST_F(MainPageDropTest, FilesDraggedOntoTheWindowBecomeChips)
{
    const QString pdf = write(QStringLiteral("季度 report.pdf"), "%PDF-1.4 tiny");
    const QString png = write(QStringLiteral("red.png"), pngBytes(Qt::red, {16, 16}));
    const QString jpg = write(QStringLiteral("BLUE.JPEG"), pngBytes(Qt::blue));
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(png), QUrl::fromLocalFile(pdf), QUrl::fromLocalFile(jpg)});
    ASSERT_TRUE(dragOntoConversation(mime));

    ASSERT_TRUE(waitUntil([&] { return pendingFiles().size() == 1 && refs().size() == 2; }));
    EXPECT_EQ(pendingFiles()[0].path, pdf);
    // The refs are numbered in ascending order in their list.
    EXPECT_LT(refs()[0].index, refs()[1].index);
    auto* bar = page->findChild<CommandBar*>();
    ASSERT_NE(bar, nullptr);
    // Two image chips and one file chip in the composer.
    ASSERT_TRUE(waitUntil([&] { return !bar->input()->chipRect(0, 1).isEmpty() && !bar->input()->chipRect(2, 0).isEmpty(); }));
    // Looked at only after the wait above has seen the other chips laid out; an empty rect before
    // that would prove nothing.
    EXPECT_TRUE(bar->input()->chipRect(0, 2).isEmpty());
    test::MainPageFixture::screenshot(page.get(), QStringLiteral("main_page"), QStringLiteral("dropped-files.png"));
}

TEST_F(MainPageDropTest, ABreadcrumbEntryHoversWithAGreenBorderAndDropsAsAFile)
{
    QWidget* pane = page->findChild<QWidget*>(QStringLiteral("conversationPane"));
    QWidget* border = page->findChild<QWidget*>(QStringLiteral("breadcrumbDropBorder"));
    ASSERT_NE(border, nullptr);
    QWindow* window = page->windowHandle();
    const QPoint at = pane->mapTo(page.get(), pane->rect().center());
    const QString path = write(QStringLiteral("目录 notes.md"), "# notes");
    QMimeData crumb;
    BreadcrumbDragData{path}.writeTo(crumb);

    // The enter is sent by hand because dragOntoConversation goes straight on to the drop, and the
    // border has to be seen while the drag is still hovering.
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &crumb, Qt::LeftButton, {});
    QCoreApplication::sendEvent(window, &enter);
    ASSERT_TRUE(enter.isAccepted());
    EXPECT_TRUE(border->isVisible());
    // The pane's rect starts at 0,0, so this holds only if the border covers the whole pane,
    // counted from its parent's corner.
    EXPECT_EQ(border->geometry(), pane->rect());
    test::MainPageFixture::screenshot(page.get(), QStringLiteral("main_page"), QStringLiteral("breadcrumb-hover.png"));
    // Leaving takes the border away; nothing is attached.
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(window, &leave);
    EXPECT_FALSE(border->isVisible());
    // Still empty here, so the single file found further down can only come from the real drop.
    EXPECT_TRUE(pendingFiles().isEmpty());

    ASSERT_TRUE(dragOntoConversation(crumb));
    EXPECT_FALSE(border->isVisible());
    ASSERT_TRUE(waitUntil([&] { return pendingFiles().size() == 1; }));
    EXPECT_EQ(pendingFiles()[0].path, path);
    EXPECT_TRUE(refs().isEmpty());
    EXPECT_EQ(AppToast::current(), nullptr);

    // Files from the file manager get no border.
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(path)});
    QDragEnterEvent fileEnter(at, Qt::CopyAction, &files, Qt::LeftButton, {});
    QCoreApplication::sendEvent(window, &fileEnter);
    EXPECT_TRUE(fileEnter.isAccepted());
    EXPECT_FALSE(border->isVisible());
}

// Such a drop is accepted all the same, and the answer is a toast instead of a refusal. The first
// case carries a URL, but a web address and not a local file.
TEST_F(MainPageDropTest, ADropWithoutFilesGivesTheHint)
{
    QMimeData mime;
    mime.setUrls({QUrl(QStringLiteral("https://example.com/photo.png"))});
    ASSERT_TRUE(dragOntoConversation(mime));
    ASSERT_TRUE(waitUntil([&] { return AppToast::current() != nullptr; }));
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("Drop images or files here"));
    EXPECT_TRUE(pendingFiles().isEmpty());
    EXPECT_TRUE(refs().isEmpty());

    // Text alone carries no files either.
    AppToast::dismiss();
    // Both drops give the same message, so the first toast must be gone before the second drop;
    // otherwise the next wait would be met by the old one.
    ASSERT_TRUE(waitUntil([&] { return AppToast::current() == nullptr; }));
    QMimeData text;
    text.setText(QStringLiteral("just words"));
    ASSERT_TRUE(dragOntoConversation(text));
    ASSERT_TRUE(waitUntil([&] { return AppToast::current() != nullptr; }));
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("Drop images or files here"));
    EXPECT_TRUE(pendingFiles().isEmpty());
}

// Hands over the files it was given, once.
class GivenPhotos : public PhotoLibraryPicker {
public:
    explicit GivenPhotos(QStringList paths) : paths_(std::move(paths)) {}
    Task<QStringList> pickImages(QWidget*) override { co_return std::exchange(paths_, {}); }

private:
    QStringList paths_;
};

TEST_F(MainPageDropTest, ThePhotosPlusActionComesFirstAndAttachesThePicked)
{
    const QString green = write(QStringLiteral("green.png"), pngBytes(Qt::green));
    setPhotoLibraryPicker(std::make_shared<GivenPhotos>(QStringList{green}));
    auto* bar = page->findChild<CommandBar*>();
    QTest::mouseClick(bar->findChild<QToolButton*>(QStringLiteral("plus-button")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return bar->plusPanelShown(); }));
    const QList<QToolButton*> tiles = bar->findChild<QWidget*>(QStringLiteral("plus-panel"))->findChildren<QToolButton*>();
    ASSERT_FALSE(tiles.isEmpty());
    EXPECT_EQ(tiles[0]->text(), QStringLiteral("Photos"));
    // The text property alone would pass for a label that is cut off or never painted, so the
    // drawn text is checked too.
    EXPECT_TRUE(test::drawnText(tiles[0]).contains(QStringLiteral("Photos"))) << test::drawnText(tiles[0]).toStdString();
    test::MainPageFixture::screenshot(page.get(), QStringLiteral("main_page"), QStringLiteral("plus-photos.png"));
    QTest::mouseClick(tiles[0], Qt::LeftButton);
    // The result is kept and checked after the normal picker is back, so a timeout here doesn't
    // leave GivenPhotos in place for the tests that follow.
    const bool attached = waitUntil([&] { return refs().size() == 1; });
    setPhotoLibraryPicker(std::make_shared<FileDialogPhotoPicker>());
    EXPECT_TRUE(attached);
}

// Each photo's chip goes where its ref goes, into the conversation it was dropped in, however
// long the read takes and whatever is shown meanwhile.
TEST_F(MainPageDropTest, DroppedPhotosKeepTheirChipsInTheirConversationAcrossASwitch)
{
    // Created and loaded ahead of the drop, so the switch itself needs no waiting while photos are
    // being read.
    const QString other = runTask(container->read(dodedovChatRepositoryProvider)->create(std::nullopt, "u1")).id;
    runTask(container->read(chatStateProvider(other))->waitForInitialMessageLoad());
    QMimeData mime;
    ASSERT_TRUE(dragOntoConversation(fileAndLargePhotos(mime, 6)));
    ASSERT_TRUE(waitUntil([&] { return !refs().isEmpty(); }, 20000));
    // The switch must fall between the first photo and the last. With 2 of 6 refs there, for
    // example, the other four arrive while the other conversation is shown; with all 6 there the
    // test would prove nothing.
    ASSERT_LT(refs().size(), 6) << "the drop ended before the switch it is about";
    container->read(currentDodedovChatIdProvider)->set(other);
    ASSERT_TRUE(waitUntil([&] { return refs().size() == 6; }, 60000));
    EXPECT_EQ(chips(shown(), kImageSentinel), 0) << "another conversation's photos shown here";
    EXPECT_EQ(chips(draft(other), kImageSentinel), 0);
    EXPECT_TRUE(container->read(pendingRefsProvider(other))->value().isEmpty());
    // The draft gets its chips although its conversation isn't the one on the page.
    EXPECT_EQ(chips(draft(id), kImageSentinel), 6);
    EXPECT_EQ(chips(draft(id), kFileSentinel), 1);

    container->read(currentDodedovChatIdProvider)->set(id);
    ASSERT_TRUE(waitUntil([&] { return chips(shown(), kImageSentinel) == 6; }));
    EXPECT_EQ(chips(shown(), kFileSentinel), 1);
    const QList<ChatImageRef> taken = refs();
    // Compares each neighbouring pair. Strictly rising numbers also rule out one that was given
    // twice.
    for (qsizetype i = 1; i < taken.size(); ++i)
        EXPECT_LT(taken[i - 1].index, taken[i].index) << "chips and refs out of order";
}

// A route away from the chat (Settings) retires the page while photos are still being read:
// they land in their conversation's draft, and the page built on the way back shows them.
TEST_F(MainPageDropTest, PhotosBeingReadWhenThePageIsRetiredAreThereOnReturn)
{
    // One way of attaching photos, with the number of file chips it should leave: the drop brings
    // notes.txt along and leaves 1, the picker gets photos alone and leaves 0.
    struct Road {
        const char* name;
        int files;
        std::function<void(QMimeData& mime)> attach;
    };
    const Road roads[] = {
        {"dropped", 1, [this](QMimeData& mime) { ASSERT_TRUE(dragOntoConversation(fileAndLargePhotos(mime, 6))); }},
        {"picked", 0,
         [this](QMimeData& mime) {
             QStringList photos;
             // Leaves out notes.txt, the first URL, so the picker hands over exactly the six
             // photos.
             for (const QUrl& url : fileAndLargePhotos(mime, 6).urls().mid(1))
                 photos << url.toLocalFile();
             setPhotoLibraryPicker(std::make_shared<GivenPhotos>(photos));
             auto* bar = page->findChild<CommandBar*>();
             QTest::mouseClick(bar->findChild<QToolButton*>(QStringLiteral("plus-button")), Qt::LeftButton);
             ASSERT_TRUE(waitUntil([&] { return bar->plusPanelShown(); }));
             QTest::mouseClick(bar->findChild<QWidget*>(QStringLiteral("plus-panel"))->findChildren<QToolButton*>().value(0), Qt::LeftButton);
         }},
    };
    // A guard, because a failed ASSERT returns from the test at once and the replaced picker would
    // otherwise outlive it.
    const auto restorePicker = qScopeGuard([] { setPhotoLibraryPicker(std::make_shared<FileDialogPhotoPicker>()); });
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        // Each road gets a conversation of its own. Sharing one would let the six photos of the
        // first road satisfy the counts of the second.
        const QString conversation = runTask(container->read(dodedovChatRepositoryProvider)->create(std::nullopt, "u1")).id;
        container->read(currentDodedovChatIdProvider)->set(conversation);
        page = std::make_unique<MainPage>(*container, conversation);
        page->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
        runTask(container->read(chatStateProvider(conversation))->waitForInitialMessageLoad());
        // Reads the container and not the page, so it still works while there is no page.
        const auto photos = [&] { return container->read(pendingRefsProvider(conversation))->value().size(); };
        QMimeData mime;
        road.attach(mime);
        // An ASSERT that fails inside the attach lambda only leaves the lambda; this carries the
        // stop over to the test.
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(waitUntil([&] { return photos() > 0; }, 20000));
        ASSERT_LT(photos(), 6) << "the attach ended before the page went";
        // From here on no page exists, and the photos still missing have to arrive without one.
        page.reset();
        ASSERT_TRUE(waitUntil([&] { return photos() == 6; }, 60000)) << "photos lost with the page: " << photos();
        EXPECT_EQ(chips(draft(conversation), kImageSentinel), 6);

        page = std::make_unique<MainPage>(*container, conversation);
        page->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
        // The new page wasn't there for any of the reading, so its chips can only come from what
        // the conversation kept.
        ASSERT_TRUE(waitUntil([&] { return chips(shown(), kImageSentinel) == 6; }));
        EXPECT_EQ(chips(shown(), kFileSentinel), road.files);
        EXPECT_EQ(container->read(pendingFilesProvider(conversation))->value().size(), road.files);
    }
}

} // namespace
