/*
 * Builds the general settings page from sections for interface language, window closing, image
 * cache and, when a friend media store exists, chat attachments. The sections read their values
 * from the container and write choices back to it, and the constructor's watches schedule a
 * rebuild when those values change. Simple preference updates run detached, while the language
 * change and the two clear actions are coroutines in scope_ that let cancellation through and turn
 * other errors into toasts. clearingChatMedia_ outlives rebuilds and takes the actions off the
 * attachment buttons while a clear is running.
 */
#include "app/settings/app_general_settings_page.h"

#include "app/components/app_dialogs.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_select.h"
#include "app/components/app_toast.h"
#include "app/components/photo_cache.h"
#include "app/friend_chat/friend_chat_providers.h"
#include "services/friend_chat/friend_message_kinds.h"
#include "app/settings/settings_group.h"
#include "app/settings/settings_rows.h"
#include "app/state/app_language.h"
#include "app/state/preference_providers.h"
#include "app/state/settings_providers.h"
#include "services/settings_sync/user_settings_controller.h"
#include "utils/async/shared_task.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/image/image_cache_manager.h"
#include "utils/state/state_container.h"
#include "utils/shown_failure.h"

#include <QtCore/QPointer>
#include <QtGui/QPixmapCache>
#include <QtNetwork/QNetworkDiskCache>
#include <QtWidgets/QHBoxLayout>

#include <cmath>
#include <cstdlib>

namespace tallisk {

namespace {

// Supplies both the options of the limit select and the candidates for closestCacheLimitChoice.
// The ascending order matters there, as it settles ties in favour of the smaller limit.
constexpr int kCacheLimitChoices[] = {250, 500, 1000, 2000, 5000, 10000};

QString generalFailureText(const std::exception_ptr& error)
{
    return shownFailureText(error);
}

// These names are the values of the select's options and are compared to find the enum value
// again, so they must stay distinct. The visible labels are translated separately.
QString closeBehaviorName(CloseBehavior b)
{
    switch (b) {
    case CloseBehavior::ask: return QStringLiteral("ask");
    case CloseBehavior::minimizeToTray: return QStringLiteral("minimizeToTray");
    case CloseBehavior::quit: return QStringLiteral("quit");
    }
    return {};
}

// The cached copy of a cleared attachment leaves the photo cache too.
Task<void> evictCachedPhoto(QPointer<TalliskImageCacheManager> photos, QString url)
{
    // The pointer is cleared when the image cache manager is destroyed, and an eviction that runs
    // after that does nothing.
    if (photos)
        photos->cache().remove(QUrl(url));
    // Nothing is awaited here. The co_return makes the function a coroutine, which gives it the
    // Task result the eviction callback returns.
    co_return;
}

} // namespace

// Divides by 1024 until the number is below 1024 or the unit is GB: 1536 gives "1.5 KB" and 1023
// gives "1023 B". Zero and negative sizes both give "0 B".
QString formatCacheBytes(qint64 bytes)
{
    if (bytes < 1)
        return QStringLiteral("0 B");
    static const char* const kUnits[] = {"B", "KB", "MB", "GB"};
    double n = double(bytes);
    int divisions = 0;
    // Stopping after three divisions keeps the index within kUnits. Larger sizes stay in GB, so 2
    // TB reads as "2048 GB".
    while (n >= 1024 && divisions < 3) {
        n /= 1024;
        ++divisions;
    }
    // Plain bytes and numbers from 100 up get no decimals, the rest get one: 12.34 MB prints as
    // 12.3 and 250.7 MB as 251.
    const QString number = n >= 100 || divisions == 0 ? QString::number(n, 'f', 0) : QString::number(n, 'f', 1);
    return number + QLatin1Char(' ') + QLatin1String(kUnits[divisions]);
}

// Shortens the text of formatCacheBytes for labels: "12.0 MB" becomes "12MB" and "1.5 KB" becomes
// "1.5KB".
QString formatCompactCacheBytes(qint64 bytes)
{
    QString text = formatCacheBytes(bytes);
    // The space in the search text ties the match to the end of the number, so just a zero decimal
    // is dropped. The space is put back here and removed with the next step.
    const qsizetype at = text.indexOf(QLatin1String(".0 "));
    if (at >= 0)
        text.replace(at, 3, QStringLiteral(" "));
    text.remove(QLatin1Char(' '));
    return text;
}

// Maps a stored limit to a value the select can show. An exact match is returned at once;
// otherwise the smallest distance wins, so 3000 gives 2000, which is 1000 away against 2000 for
// 5000.
int closestCacheLimitChoice(int limit)
{
    for (int choice : kCacheLimitChoices)
        if (choice == limit)
            return choice;
    int best = kCacheLimitChoices[0];
    // The limit is widened to 64 bits before subtracting, so an extreme int value cannot overflow.
    qint64 bestDistance = std::llabs(qint64(limit) - best);
    for (int choice : kCacheLimitChoices) {
        const qint64 d = std::llabs(qint64(limit) - choice);
        // The strict comparison keeps the earlier choice on a tie: 3500 is 1500 away from both
        // 2000 and 5000 and gives 2000.
        if (d < bestDistance) {
            best = choice;
            bestDistance = d;
        }
    }
    return best;
}

AppGeneralSettingsPage::AppGeneralSettingsPage(StateContainer& container, QWidget* parent)
    : SettingsScaffold({.title = I(QStringLiteral("App general"))}, parent), container_(container)
{
    setObjectName(QStringLiteral("appGeneralSettingsPage"));
    setProperty("routeTitle", QStringLiteral("AppGeneralSettingsPage"));
    setRebuild([this] { rebuild(); });
    container_.watch(appLanguagePreferenceProvider, this, [this] { scheduleRebuild(); });
    container_.watch(closeBehaviorProvider, this, [this] { scheduleRebuild(); });
    container_.watch(imageCacheMaxEntriesProvider, this, [this] { scheduleRebuild(); });
    container_.watch(imageCacheDiskUsageProvider, this, [this] { scheduleRebuild(); });
    // Watched because rebuild shows or leaves out the whole attachments section depending on
    // whether there is a store.
    container_.watch(friendMediaStoreProvider, this, [this] { scheduleRebuild(); });
    container_.watch(friendChatMediaBytesProvider, this, [this] { scheduleRebuild(); });
    watchI18n(this, [this] { scheduleRebuild(); });
    rebuild();
}

AppGeneralSettingsPage::~AppGeneralSettingsPage() = default;

// Takes the value by copy, so it lives in the coroutine while the change is awaited. Success shows
// no toast, as a changed preference reaches the page through its watches.
Task<void> AppGeneralSettingsPage::chooseLanguage(QString value)
{
    co_await scope_.enter();
    try {
        co_await chooseInterfaceLanguage(container_, value);
    } catch (const CancelledError&) {
        // Cancellation is not a failure to save, so it is passed on without a toast on the page.
        throw;
    } catch (...) {
        AppToast::error(this, I(QStringLiteral("Could not save language preference: {error}"),
                                {{QStringLiteral("error"), generalFailureText(std::current_exception())}}));
    }
}

QList<QWidget*> AppGeneralSettingsPage::languageSection()
{
    AppSelect::Options o;
    o.value = container_.read(appLanguagePreferenceProvider).value();
    // The two language names are written in their own script whatever the interface language, so a
    // reader can find theirs even when the rest of the page is in a language they cannot read.
    o.options = {{QStringLiteral("zh_CN"), QStringLiteral("中文(简体)")},
                 {QStringLiteral("en_US"), QStringLiteral("English")},
                 {QStringLiteral("system"), I(QStringLiteral("Follow system"))}};
    o.width = 180;
    auto* select = new AppSelect(AppSelect::asSettingsRow(o));
    select->setObjectName(QStringLiteral("interfaceLanguageSelect"));
    connect(select, &AppSelect::changed, this, [this](const QVariant& v) {
        // The text is copied out of the signal's argument into the lambda, because that argument
        // cannot be relied on once the handler has returned.
        if (v.isValid())
            scope_.spawn([this, value = v.toString()] { return chooseLanguage(value); }, "interface language");
    });
    auto* group = new SettingsGroup;
    group->addRow(new AppSettingRow({.icon = SettingsIcon::language,
                                     .label = I(QStringLiteral("Interface language")),
                                     .child = select,
                                     .helpText = I(QStringLiteral("Changes the interface language only, not the language of AI replies."))}));
    return {new SettingsSectionLabel(I(QStringLiteral("Language"))), group};
}

QList<QWidget*> AppGeneralSettingsPage::closeSection()
{
    AppSelect::Options o;
    o.value = closeBehaviorName(container_.read(closeBehaviorProvider).value());
    o.options = {{closeBehaviorName(CloseBehavior::ask), I(QStringLiteral("Ask every time"))},
                 {closeBehaviorName(CloseBehavior::minimizeToTray), I(QStringLiteral("Minimize to tray"))},
                 {closeBehaviorName(CloseBehavior::quit), I(QStringLiteral("Quit the app"))}};
    o.width = 180;
    auto* select = new AppSelect(AppSelect::asSettingsRow(o));
    select->setObjectName(QStringLiteral("closeBehaviorSelect"));
    StateContainer* c = &container_;
    connect(select, &AppSelect::changed, this, [c](const QVariant& v) {
        // Finds the enum value whose name equals the chosen one. An invalid or unknown value
        // matches nothing and leaves the setting alone.
        for (CloseBehavior b : {CloseBehavior::ask, CloseBehavior::minimizeToTray, CloseBehavior::quit})
            if (v.isValid() && closeBehaviorName(b) == v.toString())
                spawnDetached(c->read(closeBehaviorProvider).update(b), "close behaviour");
    });
    auto* group = new SettingsGroup;
    group->addRow(new AppSettingRow(
        {.icon = SettingsIcon::windowClose,
         .label = I(QStringLiteral("When closing the window")),
         .child = select,
         .helpText = I(QStringLiteral("Choose what happens when you click × in the top-right corner. Ask every time opens a dialog where you "
                                      "can also remember your choice."))}));
    return {new SettingsSectionLabel(I(QStringLiteral("Window"))), group};
}

QList<QWidget*> AppGeneralSettingsPage::imageCacheSection()
{
    StateContainer* c = &container_;
    // Only a loaded value puts a size in the label. Loading and failure share the general wording
    // here, unlike the attachments row, which tells the two apart.
    const AsyncValue<qint64>& usage = container_.read(imageCacheDiskUsageProvider).value();
    const QString usageLabel = usage.kind == AsyncValue<qint64>::Kind::data && usage.value
                                   ? I(QStringLiteral("Used {size}"), {{QStringLiteral("size"), formatCompactCacheBytes(*usage.value)}})
                                   : I(QStringLiteral("Cache usage"));
    auto* buttons = new QWidget;
    auto* pair = new QHBoxLayout(buttons);
    pair->setContentsMargins(0, 0, 0, 0);
    pair->setSpacing(4);
    // The button measures nothing itself. It invalidates the usage provider, and the watch on that
    // provider brings a new value into the row through a rebuild.
    auto* refresh = new SettingsIconActionButton(I(QStringLiteral("Refresh image cache usage")), SettingsIcon::refresh,
                                                 [c] { c->invalidate(imageCacheDiskUsageProvider); });
    refresh->setObjectName(QStringLiteral("refreshImageCache"));
    auto* clear = new SettingsIconActionButton(I(QStringLiteral("Clear image cache")), SettingsIcon::trash,
                                               [this] { scope_.spawn([this] { return confirmClear(); }, "clear image cache"); });
    clear->setObjectName(QStringLiteral("clearImageCache"));
    pair->addWidget(refresh);
    pair->addWidget(clear);

    const int limit = container_.read(imageCacheMaxEntriesProvider).value();
    AppSelect::Options o;
    // The stored limit may be a number the list does not offer, so the nearest choice appears
    // selected. Showing it does not save it; the stored limit stays until the user picks an
    // option.
    o.value = closestCacheLimitChoice(limit);
    for (int choice : kCacheLimitChoices)
        o.options << AppSelectOption{choice, I(QStringLiteral("{count} photos"), {{QStringLiteral("count"), QString::number(choice)}})};
    o.width = 160;
    auto* select = new AppSelect(AppSelect::asSettingsRow(o));
    select->setObjectName(QStringLiteral("cacheLimitSelect"));
    connect(select, &AppSelect::changed, this, [c](const QVariant& v) {
        if (!v.isValid())
            return;
        // The chosen option carries the limit as an integer, which toInt reads back. The usage is
        // invalidated as well, since a different limit can change how much the cache holds.
        spawnDetached(c->read(imageCacheMaxEntriesProvider).update(v.toInt()), "image cache limit");
        c->invalidate(imageCacheDiskUsageProvider);
    });
    auto* group = new SettingsGroup;
    auto* usageRow = new AppSettingRow({.icon = SettingsIcon::storage, .label = usageLabel, .child = buttons});
    usageRow->setObjectName(QStringLiteral("imageCacheUsageRow"));
    group->addRow(usageRow);
    group->addRow(new AppSettingRow(
        {.icon = SettingsIcon::layers,
         .label = I(QStringLiteral("Cache limit")),
         .child = select,
         .helpText = I(QStringLiteral("The oldest cached photos are removed automatically when the limit is reached. Each photo is about 300 "
                                      "KB; {count} photos ≈ {size}."),
                       {{QStringLiteral("count"), QString::number(limit)}, {QStringLiteral("size"), formatCacheBytes(limit * kBytesPerPhoto)}})}));
    return {new SettingsSectionLabel(I(QStringLiteral("Image cache"))), group};
}

// Asks first and clears the image cache only after a confirmed answer. The dialog is awaited in
// the coroutine, so the handler that spawned it does not block.
Task<void> AppGeneralSettingsPage::confirmClear()
{
    co_await scope_.enter();
    AppConfirmDialogOptions options;
    options.detail = I(QStringLiteral("Photos will be downloaded again when you view albums. Local original photos will not be affected."));
    options.cancelLabel = I(QStringLiteral("Cancel"));
    const std::optional<ConfirmResult> result =
        co_await AppConfirmDialog::show(this, I(QStringLiteral("Confirm clear")), I(QStringLiteral("Clear image cache")), options);
    // No result at all and an answer that is not a confirmation are treated alike: the cache stays
    // as it is and no toast appears.
    if (!result || !result->confirmed)
        co_return;
    try {
        co_await clearImageCache(container_);
        AppToast::success(this, I(QStringLiteral("Image cache cleared")));
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        AppToast::error(this, I(QStringLiteral("Clear failed: {error}"), {{QStringLiteral("error"), generalFailureText(std::current_exception())}}));
    }
}

QList<QWidget*> AppGeneralSettingsPage::chatMediaSection()
{
    StateContainer* c = &container_;
    const AsyncValue<qint64>& bytes = container_.read(friendChatMediaBytesProvider).value();
    // Shows the size once it is loaded, a dash if reading it failed and an ellipsis while it is
    // still loading.
    const QString size = bytes.kind == AsyncValue<qint64>::Kind::data && bytes.value ? formatCompactCacheBytes(*bytes.value)
                         : bytes.kind == AsyncValue<qint64>::Kind::error                ? QStringLiteral("—")
                                                                                         : QStringLiteral("…");
    auto* buttons = new QWidget;
    auto* pair = new QHBoxLayout(buttons);
    pair->setContentsMargins(0, 0, 0, 0);
    pair->setSpacing(4);
    // During a clear both functions stay empty, so neither button has an action and a rebuilt row
    // cannot start a second clear or a new measurement. The clear button also changes its label
    // and is shown as busy.
    std::function<void()> onRefresh;
    if (!clearingChatMedia_)
        onRefresh = [c] { c->invalidate(friendChatMediaBytesProvider); };
    auto* refresh = new SettingsIconActionButton(I(QStringLiteral("Refresh chat attachment usage")), SettingsIcon::refresh, onRefresh);
    refresh->setObjectName(QStringLiteral("refreshChatMedia"));
    std::function<void()> onClear;
    if (!clearingChatMedia_)
        onClear = [this] { scope_.spawn([this] { return clearChatMedia(); }, "clear chat attachments"); };
    auto* clear = new SettingsIconActionButton(clearingChatMedia_ ? I(QStringLiteral("Clearing")) : I(QStringLiteral("Clear chat attachments")),
                                               SettingsIcon::trash, onClear, clearingChatMedia_);
    clear->setObjectName(QStringLiteral("clearChatMedia"));
    pair->addWidget(refresh);
    pair->addWidget(clear);
    auto* group = new SettingsGroup;
    auto* row = new AppSettingRow(
        {.icon = SettingsIcon::chatBubble,
         .label = I(QStringLiteral("Attachments {size}"), {{QStringLiteral("size"), size}}),
         .child = buttons,
         .helpText = I(QStringLiteral("Downloaded chat attachments are stored locally and are not affected by the image cache limit. Clearing "
                                      "keeps messages, thumbnails, and favorite stickers; expired attachments cannot be restored."))});
    row->setObjectName(QStringLiteral("chatMediaRow"));
    group->addRow(row);
    return {new SettingsSectionLabel(I(QStringLiteral("Chat attachments"))), group};
}

// Removes downloaded originals in a fixed order: take the store and start loading the messages,
// ask, mark the row busy, clear the files, then drop the copies and values that still reflect
// them.
Task<void> AppGeneralSettingsPage::clearChatMedia()
{
    co_await scope_.enter();
    // The coroutine holds its own reference, so the store stays alive through the dialog and the
    // clearing even if the provider changes. Without a store it ends before asking anything.
    std::shared_ptr<FriendMediaStore> store = container_.read(friendMediaStoreProvider);
    if (!store)
        co_return;
    // Both taken before asking: the list may still be loading while the dialog is up.
    StateContainer* c = &container_;
    SharedFuture<std::vector<LocalFriendMessage>> messages =
        shareTask(firstAsyncDataOf<std::vector<LocalFriendMessage>>(*c, watchAllFriendMessagesProvider));
    TalliskImageCacheManager* photos = &TalliskImageCacheManager::instance();
    AppConfirmDialogOptions options;
    options.detail = I(QStringLiteral("Messages, thumbnails, and favorite stickers are kept. Original images and audio are removed from this "
                                      "device; attachments past the 14-day download window may not be recoverable."));
    options.cancelLabel = I(QStringLiteral("Cancel"));
    const std::optional<ConfirmResult> result =
        co_await AppConfirmDialog::show(this, I(QStringLiteral("Confirm clear")), I(QStringLiteral("Clear chat attachments")), options);
    if (!result || !result->confirmed)
        co_return;
    // Set after the confirmation, so that declining leaves the buttons unchanged. The rebuild then
    // draws the row in its busy state.
    clearingChatMedia_ = true;
    scheduleRebuild();
    try {
        std::vector<FriendMediaSource> sources;
        // Awaited inside the try block, so an error thrown here ends in the failure toast and the
        // flag is still cleared afterwards.
        const std::vector<LocalFriendMessage> rows = co_await awaitShared(messages);
        for (const LocalFriendMessage& m : rows) {
            // Messages of other kinds contribute no source. Audio is the one kind besides images
            // that gets past this check, so the last argument below is enough to tell the two
            // apart.
            if (m.msgType != friend_kind::image && m.msgType != friend_kind::audio)
                continue;
            sources.push_back(FriendMediaSource::fromMessage(m.content, decodeFriendPayload(m.payload), m.msgType == friend_kind::image));
        }
        QPointer<TalliskImageCacheManager> guard(photos);
        // The lambda calls a separate coroutine instead of being one. A lambda coroutine's
        // captures live in the lambda object, not in the coroutine frame, and could be gone when
        // it resumes; parameters taken by value are kept in the frame.
        FriendMediaStore::Evict evict = [guard](QString url) { return evictCachedPhoto(guard, std::move(url)); };
        co_await store->clearChatOriginals(std::move(sources), std::move(evict));
        // Decoded images can remain in memory after their files are removed, so both memory caches
        // are emptied too. QPixmapCache serves the whole application, so unrelated pixmaps have to
        // be loaded again as well.
        QPixmapCache::clear();
        PhotoCache::instance().clearMemory();
        // The size is invalidated after the clear, so it is not measured against files about to
        // go. Each live preview is invalidated for the same reason, as its earlier result may
        // refer to a removed original.
        container_.invalidate(friendChatMediaBytesProvider);
        for (const FriendMediaSource& key : friendMediaPreviewProvider.liveKeys())
            container_.invalidate(friendMediaPreviewProvider(key));
        AppToast::success(this, I(QStringLiteral("Chat attachments cleared")));
    } catch (const CancelledError&) {
        // Cancellation skips the code after the try block, which would otherwise change the page
        // and schedule a rebuild.
        throw;
    } catch (...) {
        AppToast::error(this, I(QStringLiteral("Clear failed: {error}"), {{QStringLiteral("error"), generalFailureText(std::current_exception())}}));
    }
    // Reached after success and after a reported failure alike, because the last catch does not
    // rethrow. If the flag stayed set, both buttons would remain without an action.
    clearingChatMedia_ = false;
    scheduleRebuild();
}

void AppGeneralSettingsPage::rebuild()
{
    setTitle(I(QStringLiteral("App general")));
    // Each section returns its heading and its group, which are appended to one flat list with 16
    // pixel gaps between sections. The order of the calls is the order on the page.
    QList<QWidget*> children = languageSection();
    auto* gap1 = new QWidget;
    gap1->setFixedHeight(16);
    children << gap1 << closeSection();
    auto* gap2 = new QWidget;
    gap2->setFixedHeight(16);
    children << gap2 << imageCacheSection();
    // Only someone signed in has attachments here.
    if (container_.read(friendMediaStoreProvider)) {
        auto* gap3 = new QWidget;
        gap3->setFixedHeight(16);
        children << gap3 << chatMediaSection();
    }
    setChildren(children);
}

} // namespace tallisk
