#include "plugins/orchard/plant_library/application/photo_drop_handler.h"

#include "plugins/orchard/plant_library/application/photo_capture_controller.h"
#include "utils/error.h"
#include "utils/state/state_container.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QFile>
#include <QtWidgets/QWidget>

namespace tallisk {

QString PhotoDropSummary::displayText() const
{
    QStringList parts;
    auto add = [&](int n, const QString& text) {
        if (n != 0)
            parts << I(text, {{QStringLiteral("count"), n}});
    };
    add(added, QStringLiteral("{count} added"));
    add(moved, QStringLiteral("{count} moved"));
    add(alreadyInAlbum, QStringLiteral("{count} already in this album"));
    add(failed, QStringLiteral("{count} failed to add"));
    add(skipped, QStringLiteral("{count} non-images skipped"));
    return parts.isEmpty() ? I(QStringLiteral("No files were handled")) : parts.join(I(QStringLiteral(", "), {}, QStringLiteral("photo drop counts")));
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
