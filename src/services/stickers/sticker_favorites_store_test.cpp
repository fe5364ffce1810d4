/*
 * Drives StickerMediaCache in a temporary folder with a download that the test finishes by hand,
 * so the cache can be watched while a fetch is under way. One test runs two lookups of one key and
 * expects them to share one signed address and one download; the other deletes a key in the middle
 * of its download. Both spawn coroutines in a TaskScope, wait until one url has been requested,
 * and then complete the download.
 */
#include "services/stickers/sticker_favorites_store.h"

#include "tests/support/async_test.h"
#include "utils/async/completer.h"
#include "utils/async/task_scope.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;
using test::waitUntil;

// Downloads that end when the test says so.
struct HeldDownloads {
    QStringList urls;
    Completer<QByteArray> release;
    StickerMediaCache::Downloader downloader()
    {
        // The url is noted before the wait, so urls.size() == 1 tells a test that the download has
        // begun. The lambda keeps this, so the struct must outlive the cache that holds the
        // downloader.
        return [this](QString url) -> Task<QByteArray> {
            urls << url;
            const SharedFuture<QByteArray> held = release.future();
            co_return co_await held;
        };
    }
};

// Counts through the pointer how often the cache asks for an address, so the counter must outlive
// the resolver.
StickerMediaCache::UrlResolver signer(int* signs)
{
    return [signs]() -> Task<QString> {
        ++*signs;
        co_return QStringLiteral("https://files.example.test/object/sign/friend-attachments/u1/stickers/a.png?token=t");
    };
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(StickerMediaCache, LookupsShareOneDownloadAndAnEmptyFileCountsAsMissing)
{
    QTemporaryDir root;
    HeldDownloads net;
    StickerMediaCache cache(root.path(), net.downloader());
    const QString key = QStringLiteral("u1/stickers/ü 猫.png");
    const QString path = cache.pathFor(key);
    EXPECT_EQ(QFileInfo(path).dir().dirName(), "favorites");
    // The key holds a slash, a space and non-ASCII letters, yet its file name is a flat 64
    // characters.
    EXPECT_EQ(QFileInfo(path).fileName().size(), 64);

    // A file left empty by an earlier crash is fetched again.
    QDir().mkpath(QFileInfo(path).path());
    QFile(path).open(QIODevice::WriteOnly);
    int signs = 0;
    TaskScope scope;
    std::optional<QString> first, second;
    // A coroutine lambda reads its captures through the closure object, so lookUp has to be a
    // named local that is still there while the lookups run.
    auto lookUp = [&](std::optional<QString>* out) -> Task<void> {
        auto looking = cache.favoriteFile(signer(&signs), key);
        *out = co_await std::move(looking);
    };
    scope.spawn([&] { return lookUp(&first); }, "first lookup");
    scope.spawn([&] { return lookUp(&second); }, "second lookup");
    ASSERT_TRUE(waitUntil([&] { return net.urls.size() == 1; }));
    const QByteArray bytes(300000, 'x');
    net.release.complete(bytes);
    ASSERT_TRUE(waitUntil([&] { return first && second; }));
    EXPECT_EQ(*first, path);
    EXPECT_EQ(*second, path);
    EXPECT_EQ(net.urls.size(), 1);
    EXPECT_EQ(signs, 1);
    EXPECT_EQ(readAll(path), bytes);
    // Present now: no address is asked for.
    EXPECT_EQ(runTask(cache.favoriteFile(signer(&signs), key)), path);
    EXPECT_EQ(signs, 1);
}

TEST(StickerMediaCache, DeletingDuringADownloadLeavesNoFileBehind)
{
    QTemporaryDir root;
    HeldDownloads net;
    StickerMediaCache cache(root.path(), net.downloader());
    const QString key = QStringLiteral("u1/stickers/b.gif");
    int signs = 0;
    TaskScope scope;
    std::optional<QString> lookup;
    bool unavailable = false, deleted = false;
    scope.spawn(
        [&]() -> Task<void> {
            try {
                auto looking = cache.favoriteFile(signer(&signs), key);
                lookup = co_await std::move(looking);
            } catch (const StickerMediaUnavailable&) {
                unavailable = true;
            }
        },
        "lookup");
    // The deletion must meet a download already in flight, so it is spawned after this wait.
    ASSERT_TRUE(waitUntil([&] { return net.urls.size() == 1; }));
    scope.spawn(
        [&]() -> Task<void> {
            auto deleting = cache.deleteFavorite(key);
            co_await std::move(deleting);
            deleted = true;
        },
        "delete");
    // While the deletion waits, new lookups are refused at once.
    EXPECT_TRUE(test::failureOf<StickerMediaUnavailable>(cache.favoriteFile(signer(&signs), key)));
    net.release.complete(QByteArray("GIF89a"));
    // The lookup ends in StickerMediaUnavailable although its bytes arrived, so its result stays
    // unset.
    ASSERT_TRUE(waitUntil([&] { return deleted && unavailable; }));
    EXPECT_FALSE(lookup);
    EXPECT_FALSE(QFile::exists(cache.pathFor(key)));

    // Saved and deleted again: the file goes.
    const QString saved = runTask(cache.saveFavorite(key, QByteArray("GIF89a")));
    EXPECT_TRUE(QFile::exists(saved));
    runTask(cache.deleteFavorite(key));
    EXPECT_FALSE(QFile::exists(saved));
}

} // namespace
} // namespace tallisk
