#pragma once

#include "utils/async/task.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <functional>
#include <memory>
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

// A picture of a drop that did not become a photo: the file's name and why, in the interface
// language.
struct PhotoDropFailure {
    QString name;
    QString reason;
    bool operator==(const PhotoDropFailure&) const = default;
    // "garden.jpg：……"; the reason alone when it names the file already.
    QString displayText() const;
};

struct PhotoDropSummary {
    int added = 0;
    int moved = 0;
    int alreadyInAlbum = 0;
    int failed = 0;
    int skipped = 0;
    // Pictures left when the drop was cancelled.
    int cancelled = 0;
    QList<PhotoDropFailure> failures;
    bool operator==(const PhotoDropSummary&) const = default;
    // "新增 2 张，跳过非图片 1 个"; "未处理任何文件" when all are zero. Each failure follows on
    // a line of its own, the first few of them, then how many more.
    QString displayText() const;
};

// How a drop under way is followed: told before each picture (its place from 1, pictures in
// all), and asked to stop before the next one.
struct PhotoDropControl {
    std::function<void(int, int)> onProgress;
    std::shared_ptr<bool> cancel;
};

bool isDroppedImage(const DroppedItem& item);

// Each image goes through capture for the owner, one after another; the owner's photo views
// are refreshed once at the end. Nothing fails the drop as a whole.
Task<PhotoDropSummary> processPhotoDropByOwner(QList<DroppedItem> items, QString ownerId, QString ownerType, QPointer<QWidget> screen,
                                               StateContainer& container, PhotoDropControl control = {});
Task<PhotoDropSummary> processPhotoDrop(QList<DroppedItem> items, QPointer<QWidget> screen, QString treeId, StateContainer& container,
                                        PhotoDropControl control = {});

// The same loop over a given controller; refreshOwner runs once at the end.
Task<PhotoDropSummary> processPhotoDropWith(QList<DroppedItem> items, QString ownerId, QString ownerType, QPointer<QWidget> screen,
                                            AccountPhotoCaptureController& capture, std::function<void()> refreshOwner, PhotoDropControl control = {});

} // namespace tallisk
