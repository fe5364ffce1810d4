#pragma once

#include "utils/async/abort_signal.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <optional>

namespace tallisk {

class BrowserDownloadCooldown;
struct BrowserDownloadCooling;

// The texts and result maps of saving a shared page's images by their resource index. The
// service fetches through the page and writes the files; these decide what each answer means
// for the item, the origin's cooldown and the batch's result.
namespace browser_downloads {

inline constexpr int kMaxIndices = 80;
inline constexpr int kFetchTimeoutMs = 22000;

// 1 to 80 distinct indices, each within the list.
bool validIndices(const QList<int>& indices, int listLength);
// scheme://host, with the port only when it is not the scheme's default.
QString originLabel(const QString& url);
// "jpg", "png", ... for an image type; "bin" for any other.
QString extensionFor(const QString& type);
// The entry of an index not requested because its origin is cooling.
Json coolingEntry(int index, const BrowserDownloadCooling& cooling, const QString& url);
// The entry of an answer that saved nothing; a 403 or 429 starts the origin's cooldown. For an
// answer that is no map, the invalid-data entry.
Json failureEntry(int index, const Json& answer, const QString& url, BrowserDownloadCooldown& cooldown, const QString& owner);
// Whether the answer is an image to write.
bool isImageAnswer(const Json& answer);
// The entry of an item whose fetch failed with a message of the browser.
Json fetchErrorEntry(int index, const QString& message);

// When every index is valid and cooling, the result that sends nothing.
std::optional<Json> coolingOnlyResult(const QString& pageId, const QStringList& resourceUrls, const QList<int>& indices,
                                      BrowserDownloadCooldown& cooldown, const QString& owner);
// The batch's result map from its entries, in the order of the asked indices.
Json batchResult(const QString& pageId, const QString& directory, int indexCount, const Json& results);
// "- index 3 HTTP 429 (cooldown 30s): ..." per failed entry, at most 20.
QString details(const Json& results);
// The model-facing lines of the failed entries, headed "Download issues:"; empty without any.
QStringList lines(const Json& results);
// "3 downloaded", "2 ok, 1 failed", with ", paused" when paused.
QString summary(const Json& result);

// One call's images, fetched one after another through the page once the list was checked.
struct Batch {
    QString pageId;
    // The list and indices as they were when the call was prepared.
    QStringList resourceUrls;
    QList<int> indices;
    QString owner;
    QString directory;
    AbortSignal signal;
    // Throws the call's BrowserAgentException once the page, its list or the call is no longer
    // current.
    std::function<void()> check;
    // The page's answer for one image, raced against the signal, the page going and the list
    // being read again, within kFetchTimeoutMs.
    std::function<Task<Json>(QString url, QString requestId)> fetch;
    // Aborts a fetch still running in the page; never throws.
    std::function<void(QString requestId)> cancel;
    // Writes one file of the batch's folder and gives its absolute path.
    std::function<Task<QString>(QString fileName, QByteArray bytes)> write;
};
// The batch's result map. Fails with the first error that ends the whole call (interrupted,
// the page closed or unshared, its list changed, the service gone); files written stay.
Task<Json> run(Batch batch, BrowserDownloadCooldown& cooldown);

} // namespace browser_downloads

} // namespace tallisk
