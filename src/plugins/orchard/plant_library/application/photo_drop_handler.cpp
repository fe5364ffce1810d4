#include "plugins/orchard/plant_library/application/photo_drop_handler.h"

#include "plugins/orchard/plant_library/application/photo_capture_controller.h"
#include "utils/error.h"
#include "utils/state/state_container.h"

#include <QtCore/QFile>
#include <QtWidgets/QWidget>

namespace tallisk {

QString PhotoDropSummary::displayText() const
{
    QStringList parts;
    auto add = [&](int n, const char* prefix, const char* suffix) {
        if (n != 0)
            parts << QString::fromUtf8(prefix) + QString::number(n) + QString::fromUtf8(suffix);
    };
    add(added, "新增 ", " 张");
    add(moved, "转移 ", " 张");
    add(alreadyInAlbum, "已在此相册 ", " 张");
    add(failed, "失败 ", " 张");
    add(skipped, "跳过非图片 ", " 个");
    return parts.isEmpty() ? QString::fromUtf8("未处理任何文件") : parts.join(QString::fromUtf8("，"));
}

bool isDroppedImage(const DroppedItem& item)
{
    if (item.mimeType.value_or(QString()).toLower().startsWith(QLatin1String("image/")))
        return true;
    const QString name = item.path.section(QLatin1Char('\\'), -1).toLower();
    for (const char* ext : {".jpg", ".jpeg", ".png", ".heic", ".heif", ".webp", ".gif", ".bmp"})
        if (name.endsWith(QLatin1String(ext)))
            return true;
    return false;
}

Task<PhotoDropSummary> processPhotoDropWith(QList<DroppedItem> items, QString ownerId, QString ownerType, QPointer<QWidget> screen,
                                            AccountPhotoCaptureController& capture, std::function<void()> refreshOwner)
{
    PhotoDropSummary summary;
    QList<DroppedItem> images;
    for (const DroppedItem& item : items)
        if (isDroppedImage(item))
            images << item;
    summary.skipped = static_cast<int>(items.size() - images.size());
    const bool hadScreen = !screen.isNull();
    // Strictly one at a time: the controller keeps one state, read after each item.
    for (const DroppedItem& item : images) {
        try {
            std::optional<PhotoEntity> result;
            if (!item.path.isEmpty()) {
                auto processing = capture.processFile(item.path, ownerId, ownerType);
                result = co_await std::move(processing);
            } else {
                QByteArray bytes = item.bytes.value_or(QByteArray());
                auto processing = capture.processClipboardBytes(bytes, item.mimeType.value_or(QStringLiteral("image/png")), ownerId, ownerType);
                result = co_await std::move(processing);
            }
            if (!result || (hadScreen && screen.isNull())) {
                ++summary.failed;
                continue;
            }
            switch (capture.lastOutcome()) {
            case PhotoCaptureOutcome::none:
            case PhotoCaptureOutcome::uploaded: ++summary.added; break;
            case PhotoCaptureOutcome::dedupeSameTree: ++summary.alreadyInAlbum; break;
            case PhotoCaptureOutcome::dedupeReparented: ++summary.moved; break;
            }
        } catch (const CancelledError&) {
            throw;
        } catch (const std::exception&) {
            ++summary.failed;
        }
    }
    if (refreshOwner)
        refreshOwner();
    co_return summary;
}

Task<PhotoDropSummary> processPhotoDropByOwner(QList<DroppedItem> items, QString ownerId, QString ownerType, QPointer<QWidget> screen,
                                               StateContainer& container)
{
    std::shared_ptr<AccountPhotoCaptureController> capture = container.read(photoCaptureControllerProvider);
    StateContainer* c = &container;
    auto refresh = [c, ownerId, ownerType] { refreshOwnerPhotoViews(*c, ownerId, ownerType, QString()); };
    co_return co_await processPhotoDropWith(std::move(items), ownerId, ownerType, std::move(screen), *capture, refresh);
}

Task<PhotoDropSummary> processPhotoDrop(QList<DroppedItem> items, QPointer<QWidget> screen, QString treeId, StateContainer& container)
{
    return processPhotoDropByOwner(std::move(items), std::move(treeId), QStringLiteral("tree"), std::move(screen), container);
}

} // namespace tallisk
