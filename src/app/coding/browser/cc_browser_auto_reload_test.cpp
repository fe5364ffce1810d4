/*
 * Checks the auto reload against a real web page and a real temporary file. The fixture loads the
 * page with the watcher attached; the tests then write, rename or delete files and read the
 * outcome from the page title and from the reload calls the recording host logged. Tests that
 * expect no reload wait out a quiet period and then look at the count.
 */
#include "app/coding/browser/cc_browser_auto_reload.h"

#include "app/coding/browser/cc_browser_model.h"
#include "tests/support/async_test.h"
#include "tests/support/recording_webview_host.h"
#include "utils/async/shared_task.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

// A generous limit for loads and reloads; a wait ends as soon as its condition holds.
constexpr int kReloadPageMs = 60000;
// Longer than the quiet time, for checking that nothing more happens.
constexpr int kQuietMs = 3 * BrowserAutoReloadWatcher::kDebounceMs;

TEST(BrowserFilePath, OfFileUrlsOnly)
{
    EXPECT_EQ(browserFilePathOf(QStringLiteral("file:///tmp/a%20b.html?x=1#top")), QStringLiteral("/tmp/a b.html"));
    EXPECT_EQ(browserFilePathOf(QStringLiteral("https://example.com/a.html")), std::nullopt);
    // Text without a scheme fails the comparison with "file" and gives no path.
    EXPECT_EQ(browserFilePathOf(QStringLiteral("not a url")), std::nullopt);
}

class BrowserAutoReloadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tallisk::test::prepareWebEngineForTests(); }

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("page.html"));
        write(path, "<title>v0</title>");
        model = std::make_unique<CcBrowserModel>(CcBrowserModel::BeforeNavigate{}, CcBrowserModel::ReadAccessRoot{}, QString(),
                                                 CcBrowserModel::IsCurrentSession{}, QStringLiteral("tests"));
        runTask(awaitShared(model->ready()), kReloadPageMs, 0);
        model->setVisible(true);
        // Made before the page loads, so the watch on page.html has to come from the didNavigate
        // handler.
        watcher = std::make_unique<BrowserAutoReloadWatcher>(*model, true);
        QObject::connect(model.get(), &CcBrowserModel::didNavigate, [this] { ++navigations; });
        // The query and fragment make sure the watch is set on the bare file path.
        runTask(model->loadURL(QUrl::fromLocalFile(path).toString() + QStringLiteral("?q=1#f")), kReloadPageMs, 0);
        ASSERT_TRUE(waitUntil([&] { return model->title() == QLatin1String("v0") && !model->isLoading(); }, kReloadPageMs, 0));
        ASSERT_TRUE(watcher->isWatching());
        navigations = 0;
    }

    void TearDown() override
    {
        // The watcher holds a plain reference to the model and disconnects from it when destroyed,
        // so it goes first.
        watcher.reset();
        model.reset();
    }

    static void write(const QString& file, const QByteArray& bytes)
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    bool reloadedTo(const char* title)
    {
        return waitUntil([&] { return model->title() == QLatin1String(title) && !model->isLoading(); }, kReloadPageMs, 0);
    }

    // Declared before the model and the watcher, so it is built before them and destroyed after
    // them.
    tallisk::test::RecordingWebviewHost host;
    QTemporaryDir dir;
    QString path;
    std::unique_ptr<CcBrowserModel> model;
    std::unique_ptr<BrowserAutoReloadWatcher> watcher;
    int navigations = 0;
};

TEST_F(BrowserAutoReloadTest, ABurstOfSavesReloadsOnce)
{
    host.log.clear();
    write(path, "<title>v1</title>");
    // Each save is one byte longer than the last (17, 18, 19), so the states differ even if the
    // time stamps are equal.
    write(path, "<title>v2</title>.");
    write(path, "<title>v3</title>..");
    ASSERT_TRUE(reloadedTo("v3"));
    // Waits 900 ms, three quiet times, for a second reload that must not come.
    EXPECT_FALSE(waitUntil([&] { return host.calls({QStringLiteral("reload")}).size() > 1; }, kQuietMs, 0));
    EXPECT_EQ(host.calls({QStringLiteral("reload")}).size(), 1);

    // Another file of the folder, and a deletion of the shown one, reload nothing.
    write(dir.filePath(QStringLiteral("other.html")), "x");
    // The log is not cleared, so the one reload from the burst stays in the count and the limit
    // below is still one.
    ASSERT_TRUE(QFile::remove(path));
    EXPECT_FALSE(waitUntil([&] { return host.calls({QStringLiteral("reload")}).size() > 1; }, kQuietMs, 0));
}

TEST_F(BrowserAutoReloadTest, ARenameOverTheFileReloads)
{
    const QString temp = dir.filePath(QStringLiteral("page.html.tmp"));
    write(temp, "<title>renamed</title>");
    // The rename swaps the file in one step; no write to page.html itself takes place, so the
    // folder watch has to notice it.
    ASSERT_EQ(::rename(QFile::encodeName(temp).constData(), QFile::encodeName(path).constData()), 0);
    ASSERT_TRUE(reloadedTo("renamed"));
    // The replaced file is still watched.
    write(path, "<title>again</title>");
    ASSERT_TRUE(reloadedTo("again"));
}

TEST_F(BrowserAutoReloadTest, AHiddenTabReloadsWhenShown)
{
    model->setVisible(false);
    host.log.clear();
    write(path, "<title>hidden</title>");
    // The timeout has passed by now and left the change pending, because the tab is not visible.
    EXPECT_FALSE(waitUntil([&] { return !host.calls({QStringLiteral("reload")}).isEmpty(); }, kQuietMs, 0));
    // Showing the tab emits visibilityChanged, which uses up the pending change without any new
    // file event.
    model->setVisible(true);
    ASSERT_TRUE(reloadedTo("hidden"));
    EXPECT_EQ(host.calls({QStringLiteral("reload")}).size(), 1);

    // Turned off, a save does nothing; turned on again, the page's file is watched anew.
    watcher->setEnabled(false);
    EXPECT_FALSE(watcher->isWatching());
    write(path, "<title>off</title>");
    EXPECT_FALSE(waitUntil([&] { return host.calls({QStringLiteral("reload")}).size() > 1; }, kQuietMs, 0));
    // Watching again takes a new baseline, so the save made while off is not caught up; only the
    // next one reloads.
    watcher->setEnabled(true);
    EXPECT_TRUE(watcher->isWatching());
    write(path, "<title>on</title>");
    ASSERT_TRUE(reloadedTo("on"));
}

} // namespace
