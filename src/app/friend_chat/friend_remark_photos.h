#pragma once

#include "utils/async/task.h"

#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

namespace tallisk {

class StateContainer;

// The photo tiles of the two note forms: one 80 px thumbnail per photo with a cross that
// removes it, then a spinner while uploading, else "Add Photo" while fewer than five exist.
class FriendRemarkPhotoCard : public QWidget {
    Q_OBJECT
public:
    FriendRemarkPhotoCard(QStringList photos, bool uploading, std::function<void(QString url)> onRemove, std::function<void()> onAdd,
                          QWidget* parent = nullptr);
    QWidget* addTile() const { return add_; }

private:
    QWidget* add_ = nullptr;
};

// Whether a friend id taken from a route may become part of a storage path: ASCII letters,
// digits, '-' and '_' only, so no separator, dot segment or control byte can get in.
bool isPlainFriendId(const QString& id);

// Picks one image and uploads it as a remark photo of the friend: the signed URL, none when
// nothing was picked. Picker failures toast "Could not select image"; conversion and upload
// failures throw, as does an id that is not plain (before anything is picked).
Task<std::optional<QString>> pickAndUploadFriendRemarkPhoto(QWidget* page, StateContainer& container, QString friendId, bool* pickerFailed);

} // namespace tallisk
