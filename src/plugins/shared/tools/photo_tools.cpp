/*
 * Deletes photos for the assistant, either one by id or the whole album of a tree. Before a card
 * is drawn, validateInput reads the stored photos and leaves their dates and plant name in
 * subjects_, from which checkPermissions builds the card text. readSubjects gives the stored state
 * of each photo concerned. executeData then reads the photos again before deleting, and the album
 * wipe removes only photos whose ids were approved.
 */
#include "plugins/shared/tools/photo_tools.h"

#include "plugins/shared/tools/inventory_tools.h"
#include "utils/error.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/time.h"

#include <QtCore/QSet>

#include <algorithm>

namespace tallisk {

namespace {

// Strict reading for executeData: a missing or null value gives an empty string, which the caller
// reports as required, while a value of another type throws.
QString photoArgText(const Json& input, const char* key)
{
    // find runs only on an object. For other JSON the end iterator is a placeholder, and the test
    // on the next line returns before it is used.
    auto it = input.is_object() ? input.find(key) : input.end();
    if (!input.is_object() || it == input.end() || it->is_null())
        return {};
    if (!it->is_string())
        throw ToolArgumentError(QString::fromLatin1(key) + QStringLiteral(" must be a string"));
    return QString::fromStdString(it->get<std::string>());
}

// Missing or null means not confirmed, but a wrong type such as the string "true" throws and is
// not silently taken as false.
bool photoConfirmed(const Json& input)
{
    auto it = input.is_object() ? input.find("confirmed") : input.end();
    if (!input.is_object() || it == input.end() || it->is_null())
        return false;
    if (!it->is_boolean())
        throw ToolArgumentError(QStringLiteral("confirmed must be a boolean"));
    return it->get<bool>();
}

// The form for the steps before execution. It does not throw: a value of the wrong type simply
// reads as false, and photoConfirmed reports the type error later.
bool exactlyTrue(const Json& input)
{
    return input.is_object() && input.contains("confirmed") && input["confirmed"].is_boolean() && input["confirmed"].get<bool>();
}

// Answers a call that has not been confirmed. It is returned as data, so the model can read the
// instruction to wait; the argument completes the sentence, as in "has not confirmed this
// deletion".
Json awaiting(const char* what)
{
    return Json{{"ok", false},
                {"error", "AwaitingUserConfirmation"},
                {"message", QString(QStringLiteral("STOP. The user has not confirmed this ") + QString::fromUtf8(what) +
                                    QString::fromUtf8(". Wait for their reply via the confirmation card — do NOT call this tool again in the same turn."))
                                .toStdString()}};
}

// The lenient counterpart of photoArgText: a wrong type gives an empty string here, and the
// exception is left to executeData.
QString idArg(const Json& input, const char* key)
{
    auto it = input.is_object() ? input.find(key) : input.end();
    return input.is_object() && it != input.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// Local time to the minute, meant for the card; the tool's answer uses UTC instead.
QString capturedText(const QDateTime& at) { return at.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")); }

// "3 photos, taken 2026-07-01 08:00 to 2026-07-05 09:30".
QString albumText(const QList<PhotoEntity>& photos)
{
    // The list must not be empty, because first() is read unchecked; the caller skips trees
    // without photos. The loop looks for both ends itself, so the photos may come in any order.
    QDateTime oldest = photos.first().capturedAt, newest = oldest;
    for (const PhotoEntity& p : photos) {
        oldest = std::min(oldest, p.capturedAt);
        newest = std::max(newest, p.capturedAt);
    }
    // The ends are compared as formatted text, not as times. Photos taken at 08:00:10 and 08:00:50
    // both read 08:00, so the card shows one date and not a range from a minute to itself.
    QString dates = capturedText(oldest);
    if (capturedText(newest) != dates)
        dates = I(QStringLiteral("{from} to {to}"), {{QStringLiteral("from"), dates}, {QStringLiteral("to"), capturedText(newest)}});
    return ICount(photos.size(), QStringLiteral("1 photo, taken {dates}"), QStringLiteral("{count} photos, taken {dates}"), {{QStringLiteral("dates"), dates}});
}

} // namespace

QString DeletePhotoTool::description() const
{
    return QString::fromUtf8("Permanently delete a single photo (DB row + Storage object). The host pauses this call for an explicit user "
                             "confirmation card — just invoke it with the photo_id; do NOT ask in text first.\n\n"
                             "WARNING: DO NOT use this tool sequentially in a loop to delete multiple photos, as it will trigger multiple annoying "
                             "UI confirmation cards. If you need to clear all photos for a tree, use g_photo_delete_all instead.");
}

Json DeletePhotoTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties",
                 {{"photo_id", {{"type", "string"}}},
                  {"confirmed", {{"type", "boolean"}, {"description", "OPTIONAL defense-in-depth flag. UI card already confirms."}}}}},
                {"required", {"photo_id"}},
                {"additionalProperties", false}};
}

std::optional<QString> DeletePhotoTool::getToolUseSummary(const Json& input) const
{
    return input.is_object() ? jsonString(input, "photo_id") : QString();
}

PermissionDecision DeletePhotoTool::checkPermissions(const Json& input) const
{
    if (exactlyTrue(input))
        return PermissionAllow{};
    // This method cannot wait for a read, so the plant name and the photo's date come from what
    // validateInput stored under this id. Without that earlier step the card could not name them.
    const QString id = idArg(input, "photo_id");
    QString message = I(QStringLiteral("This photo is about to be deleted for good; this cannot be undone."));
    if (const std::optional<QString> plant = subjects_.noted(id))
        message += u'\n' + I(QStringLiteral("Plant: {plant}"), {{QStringLiteral("plant"), *plant}});
    return userConfirmationCard(I(QStringLiteral("Delete this photo")), subjects_.cardMessage(message, {id}), true);
}

// Prepares the card by handing lookUp a reader for the one id. The reader captures this and notes
// plant names as it goes, so the tool must stay alive until the lookup ends.
Task<ToolValidation> DeletePhotoTool::validateInput(const Json& input)
{
    DeleteCardSubjects::Reader read;
    // Without a photo store the reader stays an empty function, and lookUp receives it as such.
    if (photos_)
        read = [this](QStringList ids) -> Task<QHash<QString, QString>> {
            QHash<QString, QString> out;
            for (const QString& id : ids) {
                auto reading = photos_->getById(id);
                const std::optional<PhotoEntity> photo = co_await std::move(reading);
                // An id left out of the map is how the reader reports that no such photo exists.
                if (!photo)
                    continue;
                out.insert(id, I(QStringLiteral("Taken {time}"), {{QStringLiteral("time"), capturedText(photo->capturedAt)}}));
                // A photo may belong to no tree, and the name callback may be unset. In either
                // case the card just has no plant line.
                if (photo->treeId && plantName_) {
                    auto naming = plantName_(*photo->treeId);
                    const std::optional<QString> plant = co_await std::move(naming);
                    if (plant)
                        subjects_.note(id, *plant);
                }
            }
            co_return out;
        };
    QStringList ids = QStringList{idArg(input, "photo_id")};
    co_return co_await subjects_.lookUp(std::move(ids), std::move(read), "photo", exactlyTrue(input));
}

// Gives the photo's stored JSON under its id. An empty id, no photo store or an unknown photo
// gives an empty list and not an error.
Task<ToolSubjects> DeletePhotoTool::readSubjects(const Json& input)
{
    ToolSubjects out;
    const QString id = idArg(input, "photo_id");
    if (id.isEmpty() || !photos_)
        co_return out;
    auto reading = photos_->getById(id);
    if (const std::optional<PhotoEntity> photo = co_await std::move(reading))
        out << storedSubject(id, photo->toJson());
    co_return out;
}

Task<Json> DeletePhotoTool::executeData(Json input)
{
    const QString photoId = photoArgText(input, "photo_id");
    if (photoId.isEmpty())
        throw ToolArgumentError(QStringLiteral("photo_id is required"));
    if (!photoConfirmed(input))
        co_return awaiting("deletion");
    // Read before deleting for two reasons: an unknown id must be answered as PhotoNotFound, and
    // the answer needs the tree and the capture time, which are gone once the row is deleted.
    auto reading = photos_->getById(photoId);
    const std::optional<PhotoEntity> photo = co_await std::move(reading);
    if (!photo)
        co_return Json{{"ok", false}, {"error", "PhotoNotFound"}, {"photo_id", photoId.toStdString()}};
    auto deleting = photos_->deletePhoto(photoId);
    co_await std::move(deleting);
    // tree_id is always present in the answer and is null for a photo that belonged to no tree.
    co_return Json{{"deleted", true},
                   {"photo_id", photoId.toStdString()},
                   {"tree_id", photo->treeId ? Json(photo->treeId->toStdString()) : Json(nullptr)},
                   {"captured_at", isoUtc(photo->capturedAt).toStdString()}};
}

QString DeleteAllPhotosForTreeTool::description() const
{
    return QString::fromUtf8("DESTRUCTIVE: permanently delete EVERY photo currently attached to one tree (album wipe). The host pauses this call "
                             "for an explicit user confirmation card that names the plant and its photos; only the photos named there are "
                             "deleted.");
}

Json DeleteAllPhotosForTreeTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties",
                 {{"tree_id", {{"type", "string"}}},
                  {"confirmed", {{"type", "boolean"}, {"description", "OPTIONAL defense-in-depth flag. UI card already confirms."}}}}},
                {"required", {"tree_id"}},
                {"additionalProperties", false}};
}

std::optional<QString> DeleteAllPhotosForTreeTool::getToolUseSummary(const Json& input) const
{
    const QString tree = input.is_object() ? jsonString(input, "tree_id") : QString();
    // An empty id gives an empty summary, not a bare "tree: " with nothing after it.
    return tree.isEmpty() ? QString() : QStringLiteral("tree: ") + tree;
}

PermissionDecision DeleteAllPhotosForTreeTool::checkPermissions(const Json& input) const
{
    if (exactlyTrue(input))
        return PermissionAllow{};
    const QString id = idArg(input, "tree_id");
    // Noted by validateInput under the tree's id. When no name was found, the wording falls back
    // to "this plant".
    const std::optional<QString> plant = subjects_.noted(id);
    const QString message = plant ? I(QStringLiteral("Every photo of “{plant}” named here is about to be deleted for good; this cannot be undone."),
                                      {{QStringLiteral("plant"), *plant}})
                                  : I(QStringLiteral("Every photo of this plant is about to be deleted for good; this cannot be undone."));
    return userConfirmationCard(I(QStringLiteral("Clear this plant's album")), subjects_.cardMessage(message, {id}), true);
}

Task<ToolValidation> DeleteAllPhotosForTreeTool::validateInput(const Json& input)
{
    DeleteCardSubjects::Reader read;
    // Here the ids are tree ids, and each one is described by a single line for its whole album:
    // the number of photos and the dates they span.
    if (photos_)
        read = [this](QStringList ids) -> Task<QHash<QString, QString>> {
            QHash<QString, QString> out;
            for (const QString& id : ids) {
                auto listing = photos_->listByTree(id);
                const QList<PhotoEntity> photos = co_await std::move(listing);
                // A tree without photos counts as not found, because there is nothing to wipe. The
                // check also protects albumText, which needs at least one photo.
                if (photos.isEmpty())
                    continue;
                out.insert(id, albumText(photos));
                if (plantName_) {
                    auto naming = plantName_(id);
                    const std::optional<QString> plant = co_await std::move(naming);
                    if (plant)
                        subjects_.note(id, *plant);
                }
            }
            co_return out;
        };
    QStringList ids = QStringList{idArg(input, "tree_id")};
    co_return co_await subjects_.lookUp(std::move(ids), std::move(read), "tree with photos", exactlyTrue(input));
}

// Lists one subject per photo under the photo's own id, not the tree's. executeData compares
// approved ids with photo ids, so the two must be of the same kind.
Task<ToolSubjects> DeleteAllPhotosForTreeTool::readSubjects(const Json& input)
{
    ToolSubjects out;
    const QString id = idArg(input, "tree_id");
    if (id.isEmpty() || !photos_)
        co_return out;
    auto listing = photos_->listByTree(id);
    for (const PhotoEntity& p : co_await std::move(listing))
        out << storedSubject(p.id, p.toJson());
    co_return out;
}

Task<Json> DeleteAllPhotosForTreeTool::executeData(Json input)
{
    const QString treeId = photoArgText(input, "tree_id");
    // Parsed before the check for an empty tree_id, so a confirmed value of the wrong type is
    // reported first when both are bad.
    const bool confirmed = photoConfirmed(input);
    if (treeId.isEmpty())
        throw ToolArgumentError(QStringLiteral("tree_id is required"));
    if (!confirmed)
        co_return awaiting("album wipe");
    // Listed again because the album may have changed since the card was drawn. What gets deleted
    // is the overlap of this list and the approved ids.
    auto listing = photos_->listByTree(treeId);
    const QList<PhotoEntity> photos = co_await std::move(listing);
    // No photo of that id among the user's: an id of someone else's tree, or of none, is no
    // wipe that succeeded.
    if (photos.isEmpty())
        co_return Json{{"ok", false},
                       {"error", "PhotosNotFound"},
                       {"tree_id", treeId.toStdString()},
                       {"message", "No photos of this tree were found; nothing was deleted."}};
    // The ids approved for the current call. If a card named p1 and p2 and p3 was added
    // afterwards, p1 and p2 are deleted and kept_unnamed is 1.
    const QStringList approved = currentToolApprovedIds();
    const QSet<QString> named(approved.begin(), approved.end());
    // The confirmed flag is not enough by itself: with no approved ids the wipe stops here, before
    // anything is deleted.
    if (named.isEmpty())
        co_return Json{{"ok", false},
                       {"error", "NoPhotosNamed"},
                       {"tree_id", treeId.toStdString()},
                       {"message", "No confirmation card named the photos of this tree; nothing was deleted."}};
    int deleted = 0;
    qint64 kept = 0;
    Json failed = Json::array();
    for (const PhotoEntity& p : photos) {
        // Added after the card was drawn: the user did not see it go.
        if (!named.contains(p.id)) {
            ++kept;
            continue;
        }
        try {
            auto deleting = photos_->deletePhoto(p.id);
            co_await std::move(deleting);
            // Counted only after the deletion has finished, so a photo that fails ends up in
            // failed_ids and not in this number.
            ++deleted;
        } catch (const CancelledError&) {
            // A cancellation has to end the whole wipe, so it must not fall into the handler
            // below, which records a failure and goes on. Photos already deleted stay deleted.
            throw;
        } catch (const std::exception&) {
            // One failing photo does not stop the others; its id is reported so that it can be
            // tried again.
            failed.push_back(p.id.toStdString());
        }
    }
    Json out{{"deleted", deleted}, {"failed_ids", std::move(failed)}, {"tree_id", treeId.toStdString()}};
    // Present only when something was kept, so a missing key means that every listed photo was
    // approved.
    if (kept > 0)
        out["kept_unnamed"] = kept;
    co_return out;
}

} // namespace tallisk
