#pragma once

#include "utils/async/task.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <functional>
#include <optional>

class QWidget;

namespace tallisk {

class AccountPhotoCaptureController;
class StateContainer;

// One item as drag and drop delivers it; in-memory items have no path but bytes.
struct DroppedItem {
    QString path;
    std::optional<QString> mimeType;
    std::optional<QByteArray> bytes;
};

struct PhotoDropSummary {
    int added = 0;
    int moved = 0;
    int alreadyInAlbum = 0;
    int failed = 0;
    int skipped = 0;
    bool operator==(const PhotoDropSummary&) const = default;
    // "新增 2 张，跳过非图片 1 个"; "未处理任何文件" when all are zero.
    QString displayText() const;
};

bool isDroppedImage(const DroppedItem& item);

// Each image goes through capture for the owner, one after another; the owner's photo views
// are refreshed once at the end. Nothing fails the drop as a whole.
Task<PhotoDropSummary> processPhotoDropByOwner(QList<DroppedItem> items, QString ownerId, QString ownerType, QPointer<QWidget> screen,
                                               StateContainer& container);
Task<PhotoDropSummary> processPhotoDrop(QList<DroppedItem> items, QPointer<QWidget> screen, QString treeId, StateContainer& container);

// The same loop over a given controller; refreshOwner runs once at the end.
Task<PhotoDropSummary> processPhotoDropWith(QList<DroppedItem> items, QString ownerId, QString ownerType, QPointer<QWidget> screen,
                                            AccountPhotoCaptureController& capture, std::function<void()> refreshOwner);

} // namespace tallisk
