#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>

#include <functional>
#include <memory>

namespace tallisk {

class PhotoRepository;
class TreeRepository;

// Deletes the tree first, then its album photos one after another. A tree that could not be
// deleted keeps every photo (the failure reaches the caller); a photo that fails to go, or a
// failed listing, does not fail the deletion.
Task<void> deleteTreeThenPhotos(std::shared_ptr<TreeRepository> trees, std::shared_ptr<PhotoRepository> photos, QString treeId);
// The same order with the tree's deletion given as a step.
Task<void> deleteTreeThenPhotosWith(std::function<Task<void>()> deleteTree, std::shared_ptr<PhotoRepository> photos, QString treeId);

} // namespace tallisk
