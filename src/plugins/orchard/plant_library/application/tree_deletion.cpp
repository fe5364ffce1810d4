#include "plugins/orchard/plant_library/application/tree_deletion.h"

#include "models/photo_entity.h"
#include "plugins/orchard/plant_library/data/tree_repository.h"

namespace tallisk {

Task<void> deleteTreeThenPhotos(std::shared_ptr<TreeRepository> trees, std::shared_ptr<PhotoRepository> photos, QString treeId)
{
    std::function<Task<void>()> deleteTree = [trees, treeId] { return trees->deleteTree(treeId); };
    auto deleting = deleteTreeThenPhotosWith(std::move(deleteTree), std::move(photos), treeId);
    co_await std::move(deleting);
}

Task<void> deleteTreeThenPhotosWith(std::function<Task<void>()> deleteTree, std::shared_ptr<PhotoRepository> photos, QString treeId)
{
    // The photos go only once the tree is gone: a failed deletion must not leave a tree with an
    // emptied album.
    auto deleting = deleteTree();
    co_await std::move(deleting);
    if (!photos)
        co_return;
    QList<PhotoEntity> album;
    try {
        auto listing = photos->listByTree(treeId);
        album = co_await std::move(listing);
    } catch (const std::exception&) {
        co_return;
    }
    for (const PhotoEntity& p : album) {
        try {
            auto removing = photos->deletePhoto(p.id);
            co_await std::move(removing);
        } catch (const std::exception&) {
            // The next photo is still tried.
        }
    }
}

} // namespace tallisk
