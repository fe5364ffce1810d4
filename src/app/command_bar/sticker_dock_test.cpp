/*
 * Drives the composer's sticker tab by synthetic clicks, over per-device databases and caches that
 * sync through a test backend. Each test puts a device's controller in `current` and then calls
 * openFriendChat, because the provider override hands out what `current` holds when it is
 * evaluated. A toast marks the end of an add or a sheet action, so the helpers clear the old one
 * before they click and then wait for the next. The results are checked in the tab, in the cached
 * files and in the backend's rows.
 */
#include "app/command_bar/sticker_dock.h"

#include "app/command_bar/command_bar.h"
#include "app/command_bar/command_bar_agent.h"
#include "app/command_bar/sticker_providers.h"
#include "app/components/app_toast.h"
#include "app/state/app_language.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/settings_providers.h"
#include "query/command_queue.h"
#include "tests/support/sync_devices.h"
#include "tests/support/test_images.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QImage>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tallisk {
namespace {

using test::runTask;
using test::SyncDevice;
using test::SyncDevices;
using test::waitUntil;

constexpr int kWait = 20000;

// The bytes are PNG whatever name the file gets later, which lets the tests tell a check of the
// name from a check of the content.
QByteArray dockPng(int w, int h, QColor color) { return test::pngBytes(w, h, color); }

// A file that cannot be opened reads as empty, so a comparison with image bytes fails instead of
// needing a check of its own.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Answers the add tile without a dialog. A test sets `next` before the click; with nothing set,
// the pick counts as cancelled.
class ScriptedPicker final : public StickerFilePicker {
public:
    std::optional<QString> next;
    // Counts cancelled picks too, so a test can show that an add stopped before it reached the
    // picker.
    int opened = 0;
    Task<std::optional<QString>> pickImageFile(QWidget*) override
    {
        ++opened;
        // Takes the answer and leaves none behind: one path serves one pick, and a further click
        // without a new path is a cancel.
        co_return std::exchange(next, std::nullopt);
    }
};

class SilentAgent final : public CommandBarAgent {
public:
    // activeQueue hands out a plain pointer to this member, so it is valid only as long as the
    // agent.
    CommandQueue queue;
    QStringList sent;
    QString conversationId() const override { return QStringLiteral("c1"); }
    bool isBusy() const override { return false; }
    Task<void> send(QString text, QList<ChatImageRef>, QList<ChatFileRef>, ComposerSendMode) override
    {
        sent << text;
        co_return;
    }
    void cancelTurn() override {}
    CommandQueue* activeQueue() override { return &queue; }
    QList<CommandPtr> slashCommands() override { return {}; }
    Task<QStringList> shellHistory() override { co_return QStringList(); }
};

// No aliasing of ownership: the devices own their services.
template <typename T>
std::shared_ptr<T> borrowed(T* p)
{
    // The empty deleter leaves the object to its real owner, so the result must not be used after
    // that owner is gone.
    return std::shared_ptr<T>(p, [](T*) {});
}

// One user's favourites on one device: the real local database, sync service, bucket and a
// media cache of the device's own.
struct Device {
    Device(SyncDevice& d, const QString& cacheRoot)
        : device(d), cache(std::make_shared<StickerMediaCache>(cacheRoot, backendDownloader(d.client.get())))
    {
        reopen(borrowed(d.sync.get()));
    }
    // Builds a new store and controller over whatever device.db is at this moment, so a restart
    // must replace the database first. The cache object is kept. Holders of the former controller
    // are not updated; a test has to assign `current` again.
    void reopen(std::shared_ptr<GenericSyncService> sync)
    {
        store = std::make_shared<SyncedStickerFavoritesStore>(device.db, std::move(sync), device.client.get(), cache);
        controller = std::make_shared<ChatStickerFavoritesController>(test::userOf(device), store);
    }
    // Only a reference: the SyncDevice has to outlive this struct.
    SyncDevice& device;
    std::shared_ptr<StickerMediaCache> cache;
    std::shared_ptr<SyncedStickerFavoritesStore> store;
    std::shared_ptr<ChatStickerFavoritesController> controller;
};

class StickerDockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        container.overrideWith(currentUserIdProvider, [](StateContainer&) { return CurrentUserIdCache(); });
        container.overrideWith(userSettingsProvider, [](StateContainer&) {
            return Selection<std::optional<UserSettings>>(nullptr, [] { return std::optional<UserSettings>(); });
        });
        // Reads `current` when the provider is evaluated, not when the override is set. After a
        // later change of `current` the provider has to be invalidated before the new value can be
        // relied on.
        container.overrideWith(chatStickerFavoritesControllerProvider, [this](StateContainer&) { return current; });
    }

    void TearDown() override { AppToast::dismiss(); }

    // The friend chat's composer, stickers on.
    void openFriendChat()
    {
        // A second call destroys the former window together with its child widgets. The caller
        // must reset `bar` before that, or its unique_ptr would delete the same widget again.
        window = std::make_unique<QWidget>();
        window->resize(800, 800);
        auto* layout = new QVBoxLayout(window.get());
        layout->addStretch();
        CommandBarOptions options;
        options.enableStickers = true;
        options.onSend = [this](QString text) -> Task<void> {
            friendTexts << text;
            co_return;
        };
        options.onSticker = [this](CommandBarSticker s) -> Task<void> {
            sentStickers << s;
            co_return;
        };
        bar = std::make_unique<CommandBar>(container, agent, std::move(options), window.get());
        layout->addWidget(bar.get());
        // Done before any click can reach the add tile, so no add opens the platform's own dialog.
        bar->stickers().setPicker(picker);
        window->show();
    }

    // The name is used as given, extension included. Failure is only an EXPECT, since ASSERT
    // cannot be used in a function that returns a value. The file is closed on return, so the
    // bytes are on disk for whoever reads the path.
    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = QDir(files.path()).filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }

    // Null when no widget of that type and name exists yet; parts of the dock are built only once
    // it is opened.
    template <typename W>
    W* find(const QString& name) const
    {
        return window->findChild<W*>(name);
    }

    // The first click opens the dock, the second selects the favourites tab. A failed ASSERT
    // leaves only this helper, and the calling test goes on.
    void openStickerTab()
    {
        QTest::mouseClick(find<QToolButton>("emoji-button"), Qt::LeftButton);
        ASSERT_TRUE(bar->emojiDock()->isVisible());
        QTest::mouseClick(find<QToolButton>("stickers-tab"), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return bar->emojiDock()->stickerTab() != nullptr; }));
    }

    // Empty stands for no toast, which is what the waits test for.
    QString toast() const { return AppToast::current() ? AppToast::current()->message() : QString(); }

    // Picks the file through the add tile and waits for the toast that ends the add.
    QString addThroughTile(const QString& path)
    {
        // Without this the toast of an earlier add would end the wait at once and be returned as
        // this one's result.
        AppToast::dismiss();
        picker->next = path;
        QTest::mouseClick(find<QToolButton>("sticker-add-tile"), Qt::LeftButton);
        EXPECT_TRUE(waitUntil([&] { return !toast().isEmpty(); }, kWait));
        return toast();
    }

    // The ids as the tab's list holds them, newest first; the positions of the widgets are not
    // looked at.
    QStringList tileOrder() const
    {
        QStringList out;
        for (const ChatStickerFavorite& f : bar->emojiDock()->stickerTab()->favorites())
            out << f.id;
        return out;
    }

    // Members are destroyed in reverse order: `bar` goes before the `window` that parents it, and
    // `devices` goes last, after the composer and `current`, which use its services.
    SyncDevices devices;
    QTemporaryDir files;
    QTemporaryDir caches;
    StateContainer container;
    std::shared_ptr<ChatStickerFavoritesController> current;
    std::shared_ptr<SilentAgent> agent = std::make_shared<SilentAgent>();
    std::shared_ptr<ScriptedPicker> picker = std::make_shared<ScriptedPicker>();
    std::unique_ptr<QWidget> window;
    std::unique_ptr<CommandBar> bar;
    QStringList friendTexts;
    QList<CommandBarSticker> sentStickers;
};

// Follows one sticker from the picker through upload, tap, second add and restart to another
// device of the same account. The `added` copy taken after the first add is the reference for all
// later steps.
TEST_F(StickerDockTest, AFileBecomesATileSurvivesARestartAndReachesTheUsersOtherDevice)
{
    Device a(devices.device("stickers@example.test"), caches.filePath("a"));
    current = a.controller;
    openFriendChat();

    // A closed dock holds no emoji (their glyphs are dear to lay out); opening it builds them.
    EXPECT_EQ(bar->emojiDock()->panel(), nullptr);
    // The dock inserts emoji too; the sticker tab is the second one.
    QTest::mouseClick(find<QToolButton>("emoji-button"), Qt::LeftButton);
    ASSERT_TRUE(bar->emojiDock()->isVisible());
    QToolButton* laugh = nullptr;
    for (QToolButton* b : find<QWidget>("emoji-all")->findChildren<QToolButton*>())
        if (b->text() == QStringLiteral("😂"))
            laugh = b;
    ASSERT_TRUE(laugh);
    QTest::mouseClick(laugh, Qt::LeftButton);
    EXPECT_EQ(bar->text(), QStringLiteral("😂"));
    EXPECT_EQ(bar->emojiDock()->recent().list(), QStringList{QStringLiteral("😂")});
    QTest::mouseClick(find<QToolButton>("stickers-tab"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return bar->emojiDock()->stickerTab() != nullptr; }));

    // The sides differ, so a swap of width and height would fail the checks below.
    const QByteArray image = dockPng(320, 200, Qt::darkGreen);
    // The name mixes non-ASCII characters, a space and an upper-case extension; it must be
    // accepted, and the stored object path must end in lower-case .png.
    EXPECT_EQ(addThroughTile(writeFile(QStringLiteral("猫 ✨ sticker.PNG"), image)), "Added to favorites");
    ASSERT_TRUE(waitUntil([&] { return tileOrder().size() == 1; }));
    const ChatStickerFavorite added = bar->emojiDock()->stickerTab()->favorites().first();
    EXPECT_TRUE(added.objectPath.startsWith(test::userOf(a.device) + "/stickers/") && added.objectPath.endsWith(".png"));
    EXPECT_EQ(added.width, 320);
    EXPECT_EQ(added.height, 200);
    EXPECT_EQ(added.sizeBytes, image.size());
    StickerTile* tile = bar->emojiDock()->stickerTab()->tile(added.id);
    ASSERT_TRUE(tile);
    ASSERT_TRUE(waitUntil([&] { return tile->state() == StickerTile::State::image; }));
    EXPECT_EQ(readAll(a.cache->pathFor(added.objectPath)), image);
    // The backend holds the row as pushed.
    const Json rows = devices.serviceRows(QStringLiteral("fc_chat_sticker_favorites"), test::userOf(a.device));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["object_path"], added.objectPath.toStdString());
    EXPECT_EQ(rows[0]["mime_type"], "image/png");

    // A tap hands the favourite to the friend chat and the dock stays open.
    QTest::mouseClick(tile, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return sentStickers.size() == 1; }));
    EXPECT_EQ(sentStickers[0], CommandBarSticker::from(added));
    EXPECT_TRUE(bar->emojiDock()->isVisible());

    // The same bytes under another name: nothing new, moved to the front.
    EXPECT_EQ(addThroughTile(writeFile(QStringLiteral("again.png"), image)), "Already saved; moved to the front");
    // Duplicates are found by content, not by name: again.png holds the bytes of the first file,
    // so the count stays at one.
    EXPECT_EQ(tileOrder().size(), 1);

    // Restart: the composer and the database file are opened again.
    bar.reset();
    // Taken before the pointer is replaced below. The composer is already gone here, so it does
    // not work on the database while it closes.
    const QString dbPath = a.device.db->path();
    runTask(a.device.db->close(), kWait);
    a.device.db = std::make_shared<LocalDatabase>(dbPath);
    // Made over the reopened database and owned by the new store, whereas the constructor only
    // borrows the device's own service.
    auto sync = std::make_shared<GenericSyncService>(test::userOf(a.device), a.device.db, a.device.client.get(),
                                                     GenericSyncService::allTables(), [] { return true; }, [] { return QStringList(); });
    a.reopen(sync);
    current = a.controller;
    // Makes the container evaluate the override again; otherwise the new composer could still get
    // the controller from before the restart.
    container.invalidate(chatStickerFavoritesControllerProvider);
    openFriendChat();
    openStickerTab();
    ASSERT_TRUE(waitUntil([&] { return tileOrder() == QStringList{added.id}; }));

    // The user's second device pulls it on its first warm-up and fetches the image once.
    Device b(devices.device("stickers@example.test"), caches.filePath("b"));
    // Reading the favourites does not pull: the list is empty until the warm-up has run.
    EXPECT_TRUE(runTask(b.controller->favorites(), kWait).isEmpty());
    runTask(b.controller->warmupIfNeeded(), kWait);
    const QList<ChatStickerFavorite> there = runTask(b.controller->favorites(), kWait);
    ASSERT_EQ(there.size(), 1);
    EXPECT_EQ(there[0].objectPath, added.objectPath);
    EXPECT_EQ(there[0].contentHash, added.contentHash);
    // Device b has a cache folder of its own, so the image cannot come from the file that device a
    // stored.
    const std::optional<QString> file = runTask(b.controller->localFile(added.objectPath), kWait);
    ASSERT_TRUE(file);
    EXPECT_EQ(readAll(*file), image);
}

TEST_F(StickerDockTest, TheActionSheetMovesToTheFrontAndDeletes)
{
    Device a(devices.device("sheet@example.test"), caches.filePath("a"));
    current = a.controller;
    openFriendChat();
    openStickerTab();
    ASSERT_EQ(addThroughTile(writeFile("red.png", dockPng(8, 8, Qt::red))), "Added to favorites");
    // Another colour gives other bytes, so this file is not taken for a duplicate of the first.
    ASSERT_EQ(addThroughTile(writeFile("blue.gif", dockPng(8, 8, Qt::blue))), "Added to favorites");
    ASSERT_TRUE(waitUntil([&] { return tileOrder().size() == 2; }));
    // Newest first: index 0 is the blue sticker, index 1 the red one. Both are copied now because
    // the actions below change the order.
    const QString newest = tileOrder()[0];
    const ChatStickerFavorite older = bar->emojiDock()->stickerTab()->favorites()[1];

    auto longPress = [&](const QString& id) {
        StickerTile* tile = bar->emojiDock()->stickerTab()->tile(id);
        ASSERT_TRUE(tile);
        // A context menu event opens the same sheet as a long press, without holding the button
        // for kLongPressMs.
        QContextMenuEvent event(QContextMenuEvent::Mouse, tile->rect().center());
        QApplication::sendEvent(tile, &event);
        ASSERT_TRUE(bar->stickers().actionSheet());
        // The property is not valid until the preview has a result, so the caller can read its
        // state right after this.
        ASSERT_TRUE(waitUntil([&] { return bar->stickers().actionSheet()->preview()->property("state").isValid(); }));
    };
    // `action` is the object name of the button. The old toast is cleared first so that the wait
    // ends with this action's own message.
    auto choose = [&](const char* action) {
        AppToast::dismiss();
        auto* button = bar->stickers().actionSheet()->findChild<QPushButton*>(action);
        ASSERT_TRUE(button);
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return !toast().isEmpty(); }, kWait));
    };

    longPress(older.id);
    EXPECT_EQ(bar->stickers().actionSheet()->preview()->property("state").toInt(), int(StickerTile::State::image));
    choose("sticker-action-move");
    EXPECT_EQ(toast(), "Moved to the front");
    // Red moves from index 1 to 0, which turns {blue, red} into {red, blue}.
    ASSERT_TRUE(waitUntil([&] { return tileOrder() == QStringList({older.id, newest}); }));

    longPress(older.id);
    choose("sticker-action-delete");
    EXPECT_EQ(toast(), "Deleted");
    ASSERT_TRUE(waitUntil([&] { return tileOrder() == QStringList{newest}; }));
    EXPECT_FALSE(QFile::exists(a.cache->pathFor(older.objectPath)));
    // The deletion reached the backend: the row stays there, marked.
    const Json rows = devices.serviceRows(QStringLiteral("fc_chat_sticker_favorites"), test::userOf(a.device));
    ASSERT_EQ(rows.size(), 2u);
    // Compares two truths, so it fails both when the deleted row lacks its mark and when the
    // remaining row has one.
    for (const Json& row : rows)
        EXPECT_EQ(row["deleted_at"].is_null(), row["id"] == newest.toStdString());
}

TEST_F(StickerDockTest, WhileTheBackendIsAwayAddsFailWithoutTraceAndTilesOfferARetry)
{
    Device a(devices.device("away@example.test"), caches.filePath("a"));
    const QByteArray image = dockPng(16, 16, Qt::magenta);
    // Added on device a without a composer, so that device b gets to know the sticker only through
    // the sync.
    ASSERT_EQ(runTask(addStickerFromFile(a.controller.get(), "first.webp", image), kWait), "Added to favorites");
    Device b(devices.device("away@example.test"), caches.filePath("b"));
    // Has to run while the backend is up: b then holds the row but has not asked for the image,
    // which is the state a failed tile needs.
    runTask(b.controller->warmupIfNeeded(), kWait);
    ASSERT_EQ(runTask(b.controller->favorites(), kWait).size(), 1);

    // Read before the stop and used for the restart, so the backend comes back at the address it
    // had.
    const quint16 port = quint16(QUrl(devices.server.backend->url()).port());
    devices.server.stop();
    current = b.controller;
    openFriendChat();
    openStickerTab();
    ASSERT_TRUE(waitUntil([&] { return tileOrder().size() == 1; }));
    StickerTile* tile = bar->emojiDock()->stickerTab()->tile(tileOrder()[0]);
    ASSERT_TRUE(waitUntil([&] { return tile->state() == StickerTile::State::failed; }, kWait));

    const QString message = addThroughTile(writeFile("second.png", dockPng(9, 9, Qt::cyan)));
    // Only the fixed part is compared, because the reason after it depends on how the connection
    // failed.
    EXPECT_TRUE(message.startsWith("Could not add to favorites: ")) << message.toStdString();
    EXPECT_EQ(runTask(b.controller->favorites(), kWait).size(), 1) << "a failed upload writes nothing";

    // Back again: a tap on the refresh glyph looks again and the image shows.
    devices.server.start(port);
    QTest::mouseClick(tile, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return tile->state() == StickerTile::State::image; }, kWait));
    EXPECT_TRUE(sentStickers.isEmpty()) << "the retry tap sends nothing";
    EXPECT_EQ(readAll(b.cache->pathFor(tile->favorite().objectPath)), image);
}

TEST_F(StickerDockTest, FilesThatAreNoImageEmptyOrTooLargeAreRefusedBeforeUpload)
{
    Device a(devices.device("refused@example.test"), caches.filePath("a"));
    current = a.controller;
    openFriendChat();
    openStickerTab();

    QFile huge(QDir(files.path()).filePath("huge.png"));
    ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
    // One byte above the limit, 10485761 in all, so this is the smallest size that must be
    // refused. Resizing sets the length without writing the content.
    ASSERT_TRUE(huge.resize(kMaxStickerFileBytes + 1));
    huge.close();
    // A FIFO under an image's name: a plain open would wait for a writer for ever.
    const QString fifo = QDir(files.path()).filePath("leaf.png");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    runTask(AppLanguageStore::ensureInitialized());
    // A shared_ptr runs its deleter even for a null pointer, so this restores English at the end
    // of the test, also when an ASSERT leaves it early.
    const std::shared_ptr<void> english(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
    // The .bmp file and the one without an extension hold PNG bytes, so it is the name that gets
    // them refused. The empty, missing and FIFO cases have an accepted name and fail at reading.
    // The large file appears twice to check its message in both languages.
    const struct {
        QString path;
        const char* toast;
        const char* locale = I18n::english;
    } cases[] = {
        {writeFile("notes.txt", "plain text"), "Unsupported file type"},
        {writeFile("image.bmp", dockPng(4, 4, Qt::red)), "Unsupported file type"},
        {writeFile("image", dockPng(4, 4, Qt::red)), "Unsupported file type"},
        {writeFile("empty.png", {}), "Could not read the image"},
        {huge.fileName(), "Could not add to favorites: The image is larger than 10 MB"},
        {huge.fileName(), "无法添加到收藏：图片大于 10 MB", I18n::chinese},
        {QDir(files.path()).filePath("gone.png"), "Could not read the image"},
        {fifo, "Could not read the image"},
    };
    for (const auto& c : cases) {
        // Set before the add, since the message is worded in the language of that moment.
        I18n::setLocale(QString::fromLatin1(c.locale));
        EXPECT_EQ(addThroughTile(c.path), QString::fromUtf8(c.toast)) << c.path.toStdString();
        EXPECT_EQ(AppToast::current()->type(), AppToastType::error);
    }
    I18n::setLocale(QString::fromLatin1(I18n::english));
    // A cancelled pick says nothing.
    AppToast::dismiss();
    const int opened = picker->opened;
    // The cases above used up their paths, so `next` is empty and this pick is a cancel.
    QTest::mouseClick(find<QToolButton>("sticker-add-tile"), Qt::LeftButton);
    EXPECT_EQ(picker->opened, opened + 1);
    // Covers the refused files and the cancelled pick together: no local row, and below no row at
    // the backend.
    EXPECT_TRUE(runTask(a.controller->favorites(), kWait).isEmpty());
    EXPECT_TRUE(devices.serviceRows(QStringLiteral("fc_chat_sticker_favorites"), test::userOf(a.device)).empty());
    EXPECT_TRUE(toast().isEmpty());

    // Signed out: the tab still offers the add tile, which says why it cannot.
    bar.reset();
    // Null is what the real provider returns without a user.
    current = nullptr;
    container.invalidate(chatStickerFavoritesControllerProvider);
    openFriendChat();
    openStickerTab();
    EXPECT_EQ(addThroughTile(writeFile("late.png", dockPng(4, 4, Qt::red))), "Favorite stickers are unavailable. Sign in first.");
    EXPECT_EQ(picker->opened, opened + 1) << "no picker without an account";
}

} // namespace
} // namespace tallisk
