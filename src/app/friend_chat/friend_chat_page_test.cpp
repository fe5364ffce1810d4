/*
 * Drives real FriendChatPage widgets for two or three test accounts and checks what each side
 * sees. A test opens a page in its own window, acts through the page, its composer or the
 * account's FriendChatController, then waits until the rows show up in a message list. Sending is
 * finished with runTask, but arrival on the other side is asynchronous, so it has to be polled
 * with waitUntil before any bubble is looked up. The accounts own the containers that the pages
 * refer to, so windows must go before accounts.
 */
#include "app/friend_chat/friend_chat_page.h"

#include "app/command_bar/command_bar.h"
#include "app/command_bar/composer_voice_clip.h"
#include "app/components/app_toast.h"
#include "app/friend_chat/fc_chat_scroll_model.h"
#include "app/friend_chat/friend_chat_test_accounts.h"
#include "app/friend_chat/friend_media_bubbles.h"
#include "app/friend_chat/friend_modal.h"
#include "platform/backend/backend_limits.h"
#include "platform/private_temp_folder.h"
#include "services/friend_chat/friend_chat_controller.h"
#include "tests/support/event_loop_checker.h"
#include "tests/support/hostile_content.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QBuffer>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace friend_chat_page_test {

// Encodes in memory, so tests get valid PNG bytes of a known size without a fixture file. The size
// matters: the bubble checks depend on the proportions given here.
QByteArray png(int w, int h, QColor colour)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Gives each test two befriended accounts and a window slot for each. The windows are declared
// after the accounts, so they are destroyed first even without TearDown.
class FriendChatPageTest : public test::FriendAccountsTest {
protected:
    std::unique_ptr<test::FriendAccount> ann, bo, other; // other: a third account, when a test needs one
    std::unique_ptr<QWidget> annWindow, boWindow;

    void SetUp() override
    {
        // The base fixture is set up before any account is created from it.
        test::FriendAccountsTest::SetUp();
        ann = account(QStringLiteral("annchen"), "Ann 安");
        bo = account(QStringLiteral("boli"), "Bo");
        befriend(*ann, *bo);
        // Each account has its own container, so the feature has to be switched on in both.
        for (test::FriendAccount* a : {ann.get(), bo.get()})
            a->c().read(userSettingsEnabledFeatureIdsProvider).set({QStringLiteral("friend_contacts")});
    }
    void TearDown() override
    {
        // Toasts are finished while the windows still exist; then each window takes its page down
        // before the account's container goes.
        finishToasts();
        annWindow.reset();
        boWindow.reset();
    }
    // The page becomes a child of the window, so the caller gets a borrowed pointer that is valid
    // until the window slot is reset. Opening again into the same slot destroys the earlier window
    // together with its page.
    FriendChatPage* open(test::FriendAccount& a, const QString& friendId, std::unique_ptr<QWidget>& window)
    {
        window = std::make_unique<QWidget>();
        window->resize(720, 760);
        auto* page = new FriendChatPage(a.c(), friendId, true, window.get());
        page->setGeometry(window->rect());
        window->show();
        // Visibility and position checks need a window that is really on screen.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return page;
    }
    // Searches the whole widget tree under the message list by type and object name. The name is
    // needed because photos and stickers are both FriendImageBubble. Visibility is not checked.
    template <typename T>
    static QList<T*> shownIn(FriendChatPage* page, const char* name)
    {
        QList<T*> out;
        for (T* w : page->messageList()->findChildren<T*>(QString::fromLatin1(name)))
            out << w;
        return out;
    }
};

TEST_F(FriendChatPageTest, TextPhotoStickerAndVoiceReachTheFriend)
{
    FriendChatPage* annPage = open(*ann, bo->id, annWindow);
    FriendChatPage* boPage = open(*bo, ann->id, boWindow);
    // Waiting for the empty state proves that Bo's page is already running, so the four messages
    // below must reach an open page and are not just loaded when it opens.
    ASSERT_TRUE(waitUntil([&] { return boPage->messageList()->emptyLabel()->isVisible(); }, 5000));
    EXPECT_EQ(boPage->messageList()->emptyLabel()->text(), QStringLiteral("Say hello to your friend"));
    EXPECT_EQ(boPage->title(), QStringLiteral("Ann 安"));

    // Text through the composer.
    annPage->composer()->appendText(QStringLiteral("Hello Bo 👋"));
    runTask(annPage->composer()->send());
    // A photo pasted as bytes.
    runTask(annPage->sendImageBytesFromClipboard(png(300, 150, Qt::darkGreen)), 20000);
    // A favourite sticker already in the bucket.
    std::shared_ptr<FriendAttachmentRemoteDataSource> attachments = ann->c().read(friendAttachmentRemoteDataSourceProvider);
    const QByteArray sticker = png(200, 100, Qt::magenta);
    const QString stickerPath = ann->id + QStringLiteral("/stickers/wave.png");
    // The sticker message carries only a path, so the bytes have to be in the bucket before it is
    // sent.
    runTask(attachments->uploadBytesAndSign(sticker, QStringLiteral("image/png"), stickerPath));
    std::shared_ptr<FriendChatController> annChat = ann->c().read(friendChatControllerProvider(bo->id));
    // Height comes first and width last: the picture is 200 wide and 100 high, so the call passes
    // 100 and ends with 200.
    runTask(annChat->sendSticker(100, QStringLiteral("image/png"), stickerPath, sticker.size(), 200), 20000);
    // A clip recorded where the composer records: once sent, the buffer is gone.
    const QString clip = voiceClipPath(privateTemporaryFolder(), QDateTime::currentDateTimeUtc());
    // An empty string means the write succeeded. The content is filler, not real audio; the length
    // shown later comes from the 7 passed to sendAudioFile.
    ASSERT_EQ(writePrivateFile(clip, QByteArray(2048, '\x01')), QString());
    runTask(annChat->sendAudioFile(7, clip), 20000);
    // The error text is only evaluated when the expectation fails, so reading the optional there
    // is fine on success.
    EXPECT_FALSE(annChat->value().error.has_value()) << annChat->value().error->toStdString();
    EXPECT_FALSE(QFileInfo::exists(clip));

    // Four rows are expected: text, photo, sticker and voice clip.
    ASSERT_TRUE(waitUntil([&] { return boPage->messageList()->messages().size() == 4; }, 20000));
    QList<QLabel*> texts = shownIn<QLabel>(boPage, "friendTextBody");
    ASSERT_EQ(texts.size(), 1);
    EXPECT_EQ(texts[0]->text(), QStringLiteral("Hello Bo 👋"));
    QList<FriendImageBubble*> photos = shownIn<FriendImageBubble>(boPage, "friendImageBubble");
    QList<FriendImageBubble*> stickers = shownIn<FriendImageBubble>(boPage, "friendStickerBubble");
    ASSERT_EQ(photos.size(), 1);
    ASSERT_EQ(stickers.size(), 1);
    // Both pictures keep their 2:1 shape: the 300x150 photo is shown at 240x120, a factor of 0.8,
    // and the 200x100 sticker at 120x60, a factor of 0.6. The sizes are checked without waiting
    // for the pictures to load.
    EXPECT_EQ(photos[0]->size(), QSize(240, 120));
    EXPECT_EQ(stickers[0]->size(), QSize(120, 60));
    ASSERT_TRUE(waitUntil([&] { return photos[0]->phase() == FriendImageBubble::Phase::shown && stickers[0]->phase() == FriendImageBubble::Phase::shown; },
                          20000));
    QList<FriendAudioBubble*> audio = shownIn<FriendAudioBubble>(boPage, "friendAudioBubble");
    ASSERT_EQ(audio.size(), 1);
    EXPECT_EQ(audio[0]->durationText(), QStringLiteral("7s"));
    EXPECT_EQ(audio[0]->width(), 121);

    // On the sender's side every row is delivered: no sending or failed mark stays.
    ASSERT_TRUE(waitUntil([&] {
        return annPage->messageList()->messages().size() == 4 && shownIn<QWidget>(annPage, "friendSendingMark").isEmpty()
            && shownIn<QWidget>(annPage, "friendFailedMark").isEmpty();
    }, 20000));
    // The friend's bubbles sit on the left, the user's own on the right.
    QWidget* boText = texts[0];
    // Positions are mapped to page coordinates. A received bubble is judged by its left edge and a
    // sent one by its right edge, so a wide bubble that crosses the middle still passes.
    EXPECT_LT(boText->mapTo(boPage, QPoint(0, 0)).x(), boPage->width() / 2);
    QList<QLabel*> annTexts = shownIn<QLabel>(annPage, "friendTextBody");
    ASSERT_EQ(annTexts.size(), 1);
    EXPECT_GT(annTexts[0]->mapTo(annPage, QPoint(annTexts[0]->width(), 0)).x(), annPage->width() / 2);
    screenshot(boWindow.get(), QStringLiteral("chat-received.png"));
    screenshot(annWindow.get(), QStringLiteral("chat-sent.png"));
}

// A friend chooses their name and writes the messages: the page draws both as typed and loads
// nothing they name.
TEST_F(FriendChatPageTest, AFriendsNameAndMessagesShowAsTheyAre)
{
    test::HostileTexts hostile;
    ASSERT_TRUE(hostile.ready());
    // Read as markup, this name would turn bold and load w.fifo. It must appear with its tags
    // spelled out.
    const QString name = QStringLiteral("<b>Mal</b><img src=w.fifo>");
    other = account(QStringLiteral("malory"), name.toUtf8().constData());
    test::FriendAccount* mal = other.get();
    befriend(*mal, *bo);
    // SetUp only enables the feature for Ann and Bo, so the third account needs it here.
    mal->c().read(userSettingsEnabledFeatureIdsProvider).set({QStringLiteral("friend_contacts")});
    std::shared_ptr<FriendChatController> chat = mal->c().read(friendChatControllerProvider(bo->id));
    const QStringList texts = hostile.texts();
    // All texts are sent before Bo's page opens, so the page has to lay out the whole history at
    // once.
    for (const QString& text : texts)
        runTask(chat->sendText(text), 20000);
    // A message of 20 MiB is refused by the sending application, and by the backend when
    // another client writes it: the receiver never has to lay it out.
    const QString huge(20 * 1024 * 1024, u'x');
    // The task ends normally although the message is refused; the refusal is found in the
    // controller's error value, not in an exception.
    runTask(chat->sendText(huge), 20000);
    EXPECT_EQ(chat->value().error, I(QStringLiteral("The message is too long (at most {count} characters)"), {{"count", int(kFriendMessageMaxChars)}}));
    // Writes the row straight to the table, past the controller and its length check, so that only
    // the backend can refuse it.
    BackendQuery insert = mal->client->from(QStringLiteral("fc_chat_messages"));
    insert.insert(Json{{"sender_id", mal->id.toStdString()}, {"receiver_id", bo->id.toStdString()}, {"msg_type", "text"}, {"content", huge.toStdString()}});
    EXPECT_TRUE(test::failureOf<std::exception>(insert.execute(), 60000).has_value());

    // Started after the sends, so the check covers opening and drawing the page and not the 20 MiB
    // strings.
    test::EventLoopChecker loop;
    FriendChatPage* page = open(*bo, mal->id, boWindow);
    // The count equals the list of texts exactly, so neither oversized message may have arrived.
    ASSERT_TRUE(waitUntil([&] { return page->messageList()->messages().size() == texts.size(); }, 20000));
    EXPECT_EQ(page->title(), name);
    // Pending layout requests are delivered first, so the text is read from the finished layout.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    EXPECT_TRUE(test::drawnText(page).contains(name)) << test::drawnText(page).toStdString();
    EXPECT_EQ(test::placesReadingMarkup(page, texts + QStringList{name}), QStringList());
    QStringList bodies;
    for (QLabel* l : shownIn<QLabel>(page, "friendTextBody"))
        bodies << l->text();
    // Compared as sets because this test makes no claim about order; the number of rows was
    // already checked above.
    EXPECT_EQ(QSet<QString>(bodies.begin(), bodies.end()), QSet<QString>(texts.begin(), texts.end()));
    loop.verify("a friend chat of hostile texts");
    EXPECT_FALSE(hostile.fifoTouched());
}

TEST_F(FriendChatPageTest, PastedFilesSendImagesAndNameTheRest)
{
    FriendChatPage* page = open(*ann, bo->id, annWindow);
    QTemporaryDir dir;
    auto write = [&](const char* name, const QByteArray& bytes) {
        QFile f(dir.filePath(QString::fromLatin1(name)));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        // The QFile closes when the lambda returns, so the bytes are on disk before the path is
        // used.
        f.write(bytes);
        return f.fileName();
    };
    const QString a = write("a.png", png(40, 40, Qt::red));
    // An image by its extension but with no bytes, so it has to be caught by its size.
    const QString b = write("b.jpg", QByteArray());
    const QString c = write("c.txt", "notes");
    QStringList toasts;
    // One of each kind: only a.png becomes a message, and the toast left standing is the one about
    // the unsupported text file.
    runTask(page->sendFilesFromClipboard({a, b, c}), 20000);
    ASSERT_NE(AppToast::current(), nullptr);
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("Sending files to friends is not supported yet"));
    ASSERT_TRUE(waitUntil([&] { return page->messageList()->messages().size() == 1; }, 20000));
    EXPECT_EQ(page->messageList()->messages()[0].row.msgType, QStringLiteral("image"));

    // Two empty files are reported by count, while a single one is reported by name.
    runTask(page->sendFilesFromClipboard({b, write("d.png", QByteArray())}));
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("2 files are empty"));
    runTask(page->sendFilesFromClipboard({b}));
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("This file is empty: b.jpg"));

    // A file that is no image at all fails in the conversion and says so.
    runTask(page->sendFilesFromClipboard({write("e.png", "not an image")}), 20000);
    EXPECT_TRUE(AppToast::current()->message().startsWith(QStringLiteral("Image send failed: "))) << AppToast::current()->message().toStdString();
    // The failed conversion leaves no row behind: the list still holds only a.png from the first
    // paste.
    EXPECT_EQ(page->messageList()->messages().size(), 1u);
}

TEST_F(FriendChatPageTest, CallSignalsOpenAndCloseTheDialogsOfTheirOwnCall)
{
    FriendChatPage* annPage = open(*ann, bo->id, annWindow);
    FriendChatPage* boPage = open(*bo, ann->id, boWindow);
    std::shared_ptr<FriendChatController> boChat = bo->c().read(friendChatControllerProvider(ann->id));
    // A call Ann started earlier, which Bo never answered.
    const std::optional<QString> older = runTask(ann->c().read(friendChatControllerProvider(bo->id))->startCall(), 20000);
    ASSERT_TRUE(older);
    ASSERT_TRUE(waitUntil([&] { return boPage->incomingDialog() != nullptr; }, 20000));
    boPage->incomingDialog()->close();
    // The first dialog must be gone before the next call, or the later wait for an incoming dialog
    // would be met by the old one.
    ASSERT_TRUE(waitUntil([&] { return boPage->incomingDialog() == nullptr; }));

    runTask(annPage->startCall(), 20000);
    ASSERT_NE(annPage->outgoingDialog(), nullptr);
    // The call dialog closes neither by Escape nor by a click outside its card.
    QTest::keyClick(annPage->outgoingDialog(), Qt::Key_Escape);
    QTest::mouseClick(annPage->outgoingDialog(), Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_NE(annPage->outgoingDialog(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return boPage->incomingDialog() != nullptr; }, 20000));
    auto* text = boPage->incomingDialog()->findChild<QLabel*>(QStringLiteral("friendCallText"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), QStringLiteral("The other person is inviting you to a video call"));
    screenshot(boWindow.get(), QStringLiteral("call-incoming.png"));

    // A late decline of the older call leaves the newer call's dialog open.
    runTask(boChat->sendRtcSignal(QStringLiteral("reject"), QStringLiteral("video"), *older, QStringLiteral("视频通话")), 20000);
    // Waits until Bo's decline is in Ann's list; without this the dialog could still be open
    // merely because the signal had not arrived. The sender check skips the rows Ann sent herself.
    ASSERT_TRUE(waitUntil([&] {
        for (const FriendPluggableMessage& m : annPage->messageList()->messages())
            if (m.row.senderId == bo->id && m.row.msgType == QStringLiteral("rtc_call"))
                return true;
        return false;
    }, 20000));
    // The row is there, but the page may act on it a little later, so it gets a moment to close
    // the dialog wrongly.
    QTest::qWait(50);
    EXPECT_NE(annPage->outgoingDialog(), nullptr);

    // Bo declines this call: Ann's dialog closes with the notice.
    ASSERT_NE(boPage->incomingDialog(), nullptr);
    auto* decline = boPage->incomingDialog()->findChild<QPushButton*>(QStringLiteral("friendCallDecline"));
    ASSERT_NE(decline, nullptr);
    // The click has to close Bo's dialog and also travel to Ann, whose page then closes hers.
    decline->click();
    ASSERT_TRUE(waitUntil([&] { return boPage->incomingDialog() == nullptr; }, 20000));
    ASSERT_TRUE(waitUntil([&] { return annPage->outgoingDialog() == nullptr; }, 20000));
    ASSERT_NE(AppToast::current(), nullptr);
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("The other person declined the call"));
}

} // namespace friend_chat_page_test
