/*
 * Exercises the sticker favourites against an in-memory store, and the emoji dock's recent list,
 * text insertion and panel. Each favourites test that needs a controller builds a fixture whose
 * clock is a plain variable, so time moves only when the test moves it. A task is run to its end
 * by runTask, and the test then looks at what the store recorded: rows, pushes, uploads and cached
 * bytes. Later steps of the longer tests read what earlier ones wrote, so their order matters.
 */
#include "app/command_bar/chat_sticker_favorites.h"
#include "app/command_bar/emoji_dock.h"

#include "app/components/test_window.h"
#include "tests/support/async_test.h"
#include "tests/support/test_images.h"

#include <QtCore/QBuffer>
#include <QtGui/QImage>
#include <QtTest/QTest>
#include <QtWidgets/QToolButton>

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace tallisk {
namespace {

using test::runTask;

// The user's rows, pushes, bucket and cache as the controller sees them.
struct MemoryStore : StickerFavoritesStore {
    // A row as kept locally. A set deletedAt marks a soft delete: listRows leaves the row out, but
    // it stays in the map.
    struct Row {
        StickerRow row;
        QString userId;
        std::optional<QDateTime> deletedAt;
    };
    // Keyed by id, so listRows hands the rows out in id order. An order by time has to come from
    // the code under test.
    std::map<QString, Row> rows;
    // Pushes are recorded apart from rows, so a test can read the pushed payload itself and not
    // what the local table made of it.
    QList<Json> upserts;
    QStringList deletes;
    QStringList uploads;
    std::map<QString, QByteArray> cache;
    int pulls = 0;
    bool pullFails = false;
    bool uploadFails = false;

    Task<QList<StickerRow>> listRows(QString userId) override
    {
        QList<StickerRow> out;
        for (const auto& [id, r] : rows)
            if (r.userId == userId && !r.deletedAt)
                out << r.row;
        co_return out;
    }
    Task<void> upsertRow(QString id, QString userId, QString json, QDateTime createdAt) override
    {
        // Replaces the whole entry, the deletion mark included, so an upsert brings a soft-deleted
        // id back into the list.
        rows[id] = Row{{id, json, createdAt}, userId, std::nullopt};
        co_return;
    }
    Task<void> softDeleteRow(QString id, QDateTime at) override
    {
        // For an unknown id this makes an empty row, which listRows still skips because it carries
        // deletedAt.
        rows[id].deletedAt = at;
        co_return;
    }
    Task<void> pushUpsert(Json row) override
    {
        upserts << row;
        co_return;
    }
    Task<void> pushDelete(QString id, QDateTime) override
    {
        deletes << id;
        co_return;
    }
    Task<void> pullTable() override
    {
        // Counted before the failure, so a pull that throws is an attempt too; the warm-up test
        // relies on that.
        ++pulls;
        if (pullFails)
            throw std::runtime_error("offline");
        co_return;
    }
    Task<QString> uploadBytes(QByteArray, QString, QString objectPath) override
    {
        // Throws before the path is noted, so uploads holds successful ones only.
        if (uploadFails)
            throw std::runtime_error("bucket refused");
        uploads << objectPath;
        co_return objectPath;
    }
    bool hasMediaCache() const override { return true; }
    Task<void> cacheFavorite(QString path, QByteArray bytes) override
    {
        cache[path] = bytes;
        co_return;
    }
    Task<void> deleteCachedFavorite(QString path) override
    {
        cache.erase(path);
        co_return;
    }
    Task<std::unique_ptr<StickerRowsWatch>> watchRows(QString) override { co_return std::make_unique<StickerRowsWatch>(); }
    Task<std::optional<QString>> favoriteFile(QString) override { co_return std::nullopt; }
};

QByteArray png(int w, int h, QColor color) { return test::pngBytes(w, h, color); }

// The order of the members matters: the controller is given the store by reference and a clock
// that reads now, so both must be constructed before it. The clock captures this, so a fixture
// must stay where it was built.
struct FavoritesFixture {
    MemoryStore store;
    QDateTime now = QDateTime(QDate(2026, 5, 1), QTime(9, 0), Qt::UTC);
    ChatStickerFavoritesController controller{"u1", store, [this] { return now; }};
};

// Takes two favourites through adding, adding again, reordering and deleting, one minute apart, so
// that no two sort times are equal.
TEST(StickerFavorites, AddDeduplicatesMovesAndDeletes)
{
    FavoritesFixture f;
    const QByteArray red = png(640, 480, Qt::red);
    EXPECT_EQ(runTask(addStickerFromFile(&f.controller, "Cat.PNG", red)), "Added to favorites");
    ASSERT_EQ(f.store.upserts.size(), 1);
    const Json row = f.store.upserts[0];
    // With sorted keys content_hash would come before id, so this checks that the payload keeps
    // the order it was built in.
    EXPECT_EQ(row.begin().key(), "id");
    EXPECT_EQ(row["user_id"], "u1");
    // The type comes from "Cat.PNG", so an upper-case extension has to be understood as well.
    EXPECT_EQ(row["mime_type"], "image/png");
    EXPECT_EQ(row["width"], 640);
    EXPECT_EQ(row["height"], 480);
    EXPECT_EQ(row["size_bytes"], red.size());
    EXPECT_EQ(row["signed_url"], "");
    EXPECT_TRUE(row["deleted_at"].is_null());
    EXPECT_EQ(QString::fromStdString(row["content_hash"].get<std::string>()).size(), 64);
    const QString path = QString::fromStdString(row["object_path"].get<std::string>());
    EXPECT_TRUE(path.startsWith("u1/stickers/") && path.endsWith(".png")) << path.toStdString();
    // The image is cached under the same object path that the row names.
    EXPECT_EQ(f.store.cache.count(path), 1u);

    f.now = f.now.addSecs(60);
    // The bytes are a PNG, yet the favourite is expected as image/gif: the file name's extension
    // decides the type, not the content.
    EXPECT_EQ(runTask(addStickerFromFile(&f.controller, "dog.gif", png(10, 10, Qt::blue))), "Added to favorites");
    EXPECT_EQ(runTask(f.controller.favorites()).first().mimeType, "image/gif");

    // The same bytes again: nothing uploaded, the first favourite comes to the front.
    f.now = f.now.addSecs(60);
    EXPECT_EQ(runTask(addStickerFromFile(&f.controller, "again.jpg", red)), "Already saved; moved to the front");
    // Still the two uploads of the red and the blue image. The third add had another name and
    // extension but the same bytes, so it is the content that is matched.
    EXPECT_EQ(f.store.uploads.size(), 2);
    auto list = runTask(f.controller.favorites());
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].objectPath, path);
    // Moving to the front changes the sort time only: the clock stands at 09:02, but the favourite
    // was created at 09:00.
    EXPECT_EQ(list[0].createdAt, QDateTime(QDate(2026, 5, 1), QTime(9, 0), Qt::UTC));

    f.now = f.now.addSecs(60);
    // list[1] is the gif, last sorted at 09:01. Moved at 09:03, it passes the red image's 09:02.
    runTask(f.controller.moveToFront(list[1]));
    list = runTask(f.controller.favorites());
    EXPECT_EQ(list[0].mimeType, "image/gif");

    // After the reorder list[1] is the red image, whose path was noted above; its cached copy has
    // to go with its row.
    runTask(f.controller.deleteSticker(list[1]));
    EXPECT_EQ(f.store.deletes, QStringList{list[1].id});
    EXPECT_EQ(f.store.cache.count(path), 0u);
    EXPECT_EQ(runTask(f.controller.favorites()).size(), 1);
}

// Covers the refusals of the add step, from a missing controller to a failing upload, by the text
// each one ends with.
TEST(StickerFavorites, PickedFilesAreCheckedBeforeUpload)
{
    FavoritesFixture f;
    EXPECT_EQ(runTask(addStickerFromFile(nullptr, "a.png", "x")), "Favorite stickers are unavailable. Sign in first.");
    // No dot, an unknown extension and nothing after the dot all end with the same text.
    EXPECT_EQ(runTask(addStickerFromFile(&f.controller, "image", "x")), "Unsupported file type");
    EXPECT_EQ(runTask(addStickerFromFile(&f.controller, "image.bmp", "x")), "Unsupported file type");
    EXPECT_EQ(runTask(addStickerFromFile(&f.controller, "image.", "x")), "Unsupported file type");
    EXPECT_EQ(runTask(addStickerFromFile(&f.controller, "image.png", {})), "Could not read the image");
    // Bytes that are no image still reach the upload, as the upload's own error text in the toast
    // shows.
    f.store.uploadFails = true;
    EXPECT_EQ(runTask(addStickerFromFile(&f.controller, "x.webp", "not an image")),
              "Could not add to favorites: bucket refused");
    // Neither the refusals nor the failed upload left a row behind.
    EXPECT_TRUE(f.store.rows.empty());
    EXPECT_EQ(stickerExtension("photo.JPEG"), "jpeg");
}

TEST(StickerFavorites, RowsDecodeLeniently)
{
    const QDateTime rowTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC);
    // a and b share a sort time, so b, created a day later, goes first. c has no sort time and
    // takes its creation time, 1 March, which puts it ahead of both. d has an empty path and e is
    // not JSON, so they are dropped. f has no times at all and falls back to the row's own.
    const QList<StickerRow> rows = {
        {"a", R"({"id":"a","object_path":"u/a.png","sort_at":"2026-02-01T00:00:00Z","created_at":"2026-01-05T00:00:00Z"})", rowTime},
        {"b", R"({"id":"b","object_path":"u/b.png","sort_at":"2026-02-01T00:00:00Z","created_at":"2026-01-06T00:00:00Z","width":"640","height":480.7})", rowTime},
        {"c", R"({"id":"c","object_path":"u/c.png","created_at":"2026-03-01T00:00:00Z","content_hash":""})", rowTime},
        {"d", R"({"id":"d","object_path":""})", rowTime},
        {"e", "not json", rowTime},
        {"f", R"({"id":"f","object_path":"u/f.png"})", rowTime},
    };
    const auto list = decodeStickerRows(rows);
    QStringList ids;
    for (const auto& f : list)
        ids << f.id;
    EXPECT_EQ(ids, (QStringList{"c", "b", "a", "f"}));
    // Numbers may come as text, and fractions are cut off: "640" gives 640 and 480.7 gives 480.
    EXPECT_EQ(list[1].width, 640);
    EXPECT_EQ(list[1].height, 480);
    // c names no type and gets image/jpeg, although its path ends in .png.
    EXPECT_EQ(list[0].mimeType, "image/jpeg");
    EXPECT_FALSE(list[0].contentHash);
    EXPECT_EQ(list[3].sortAt, rowTime);
}

TEST(StickerFavorites, WarmUpPullsAtMostEveryTenMinutes)
{
    FavoritesFixture f;
    f.store.pullFails = true;
    runTask(f.controller.warmupIfNeeded());
    f.now = f.now.addSecs(9 * 60);
    runTask(f.controller.warmupIfNeeded());
    EXPECT_EQ(f.store.pulls, 1);
    // 9 minutes and 61 seconds make 601 seconds since the first attempt, one more than the
    // interval. The first pull failed and still started the wait.
    f.now = f.now.addSecs(61);
    runTask(f.controller.warmupIfNeeded());
    EXPECT_EQ(f.store.pulls, 2);
}

TEST(EmojiDock, RecentEmojiAndInsertion)
{
    ASSERT_EQ(defaultEmoji().size(), 80);
    // One entry can be several code points joined by U+200D, so emoji are handled as strings, not
    // single characters.
    EXPECT_EQ(defaultEmoji()[54], QString::fromUtf16(u"\U0001F636\u200D\U0001F32B\uFE0F"));
    RecentEmoji recent;
    EXPECT_EQ(recent.topSeven().join(" "), QString::fromUtf8("😀 😁 😂 🤣 😃 😄 😅"));
    recent.pick(QString::fromUtf8("😂"));
    recent.pick(QString::fromUtf8("😀"));
    // The picks come first, newest in front, and the defaults fill the rest up to seven without
    // repeating a picked one.
    EXPECT_EQ(recent.topSeven().join(" "), QString::fromUtf8("😀 😂 😁 🤣 😃 😄 😅"));
    recent.pick(QString::fromUtf8("😂"));
    EXPECT_EQ(recent.list().join(" "), QString::fromUtf8("😂 😀"));
    // Entries 10 to 34 are picked in turn, so the last one, 34, has to lead a list that has
    // stopped growing at its limit.
    for (int i = 0; i < 25; ++i)
        recent.pick(defaultEmoji()[i + 10]);
    EXPECT_EQ(recent.list().size(), RecentEmoji::kLimit);
    EXPECT_EQ(recent.list().first(), defaultEmoji()[34]);
    EXPECT_EQ(recent.topSeven().size(), 7);

    // The selected "bc" is replaced. The emoji takes two UTF-16 units, so the caret lands at 1 + 2
    // = 3.
    EXPECT_EQ(insertComposerText({"abcd", 1, 3}, QString::fromUtf8("😀")), (ComposerValue{QString::fromUtf8("a😀d"), 3, 3}));
    EXPECT_EQ(insertComposerText({"ab", -1, -1}, "x"), (ComposerValue{"abx", 3, 3}));
}

TEST(EmojiDock, AiChatHasNoStickerTabAndCellsPick)
{
    auto win = test::makeWindow();
    RecentEmoji recent;
    EmojiDockPanel panel(recent.topSeven(), false, 1, win.get());
    panel.resize(400, 300);
    panel.show();
    EXPECT_EQ(panel.findChild<QToolButton*>("stickers-tab"), nullptr);
    QStringList picked;
    int tabChanges = 0;
    QObject::connect(&panel, &EmojiDockPanel::emojiPicked, [&](const QString& e) { picked << e; });
    QObject::connect(&panel, &EmojiDockPanel::tabChanged, [&](int) { ++tabChanges; });
    QTest::mouseClick(panel.findChild<QToolButton*>("emoji-tab"), Qt::LeftButton);
    EXPECT_EQ(tabChanges, 0);
    auto cells = panel.findChild<QWidget*>("emoji-recent")->findChildren<QToolButton*>();
    // Asserted, not merely expected, because cells[2] is used right after; it is the third default
    // emoji, as nothing was picked before.
    ASSERT_EQ(cells.size(), 7);
    QTest::mouseClick(cells[2], Qt::LeftButton);
    EXPECT_EQ(picked, QStringList{QString::fromUtf8("😂")});
    EXPECT_EQ(panel.findChild<QWidget*>("emoji-all")->findChildren<QToolButton*>().size(), 80);
}

} // namespace
} // namespace tallisk
