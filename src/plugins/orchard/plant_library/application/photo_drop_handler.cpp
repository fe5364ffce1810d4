/*
 * Turns dropped or pasted items into photos of one owner and sums up what became of them. Items
 * are first filtered to pictures, which then pass one by one through a single capture controller;
 * its result, outcome and error text decide which counter rises. The owner's views are refreshed
 * after the loop, and the summary renders itself as a localized message. The tree variant only
 * fixes the owner type, the owner variant supplies controller and refresh, and the loop takes both
 * from its caller.
 */
#include "plugins/orchard/plant_library/application/photo_drop_handler.h"

#include "plugins/orchard/plant_library/application/photo_capture_controller.h"
#include "utils/error.h"
#include "utils/shown_failure.h"
#include "utils/state/state_container.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_composed.h"

#include <QtCore/QFile>
#include <QtWidgets/QWidget>

#include <algorithm>

namespace tallisk {

// The lambda captures a copy of the summary, so the text can be built again after this object is
// gone. Zero counts are left out.
QString PhotoDropSummary::displayText() const
{
    // Composed: the toast may still show when the language changes.
    return IComposed([s = *this]() -> QString {
        QStringList parts;
        auto add = [&](int n, const QString& text) {
            if (n != 0)
                parts << I(text, {{QStringLiteral("count"), n}});
        };
        add(s.added, QStringLiteral("{count} added"));
        add(s.moved, QStringLiteral("{count} moved"));
        add(s.alreadyInAlbum, QStringLiteral("{count} already in this album"));
        add(s.failed, QStringLiteral("{count} failed to add"));
        add(s.skipped, QStringLiteral("{count} non-images skipped"));
        add(s.cancelled, QStringLiteral("{count} not uploaded, the drop was cancelled"));
        if (parts.isEmpty())
            return I(QStringLiteral("No files were handled"));
        QString text = parts.join(I(QStringLiteral(", "), {}, QStringLiteral("photo drop counts")));
        // A drop of hundreds that all fail would not fit a message; the first few show why.
        constexpr int kShownFailures = 5;
        // With 8 failures, five get a line of their own and the last line reads "and 3 more
        // failed".
        for (qsizetype i = 0; i < std::min<qsizetype>(s.failures.size(), kShownFailures); ++i)
            text += QLatin1Char('\n') + s.failures[i].displayText();
        if (s.failures.size() > kShownFailures)
            text += QLatin1Char('\n') + I(QStringLiteral("and {count} more failed"), {{QStringLiteral("count"), s.failures.size() - kShownFailures}});
        return text;
    });
}

QString PhotoDropFailure::displayText() const
{
    // A reason that already names the file is shown alone, so the name does not appear twice.
    if (reason.contains(name))
        return reason;
    return I(QStringLiteral("{name}: {reason}"), {{QStringLiteral("name"), name}, {QStringLiteral("reason"), reason}}, QStringLiteral("a failed dropped file"));
}

bool isDroppedImage(const DroppedItem& item)
{
    if (item.mimeType.value_or(QString()).toLower().startsWith(QLatin1String("image/")))
        return true;
    // Only backslashes are cut here. A path with forward slashes keeps its folders, which does not
    // matter since only the ending is compared.
    const QString name = item.path.section(QLatin1Char('\\'), -1).toLower();
    for (const char* ext : {".jpg", ".jpeg", ".png", ".heic", ".heif", ".webp", ".gif", ".bmp"})
        if (name.endsWith(QLatin1String(ext)))
            return true;
    return false;
}

Task<PhotoDropSummary> processPhotoDropWith(QList<DroppedItem> items, QString ownerId, QString ownerType, QPointer<QWidget> screen,
                                            AccountPhotoCaptureController& capture, std::function<void()> refreshOwner, PhotoDropControl control)
{
    PhotoDropSummary summary;
    QList<DroppedItem> images;
    for (const DroppedItem& item : items)
        if (isDroppedImage(item))
            images << item;
    summary.skipped = static_cast<int>(items.size() - images.size());
    // Remembered before the loop, because a null screen later means closed only if there was one
    // to begin with; a caller that passes none keeps its results.
    const bool hadScreen = !screen.isNull();
    // Strictly one at a time: the controller keeps one state, read after each item.
    for (qsizetype i = 0; i < images.size(); ++i) {
        // The flag is read between pictures, so one under way is finished. Set during the second
        // of five, it stops the loop at i = 2 and counts 3 as cancelled.
        if (control.cancel && *control.cancel) {
            summary.cancelled = int(images.size() - i);
            break;
        }
        if (control.onProgress)
            control.onProgress(int(i) + 1, int(images.size()));
        const DroppedItem& item = images[i];
        const QString name = item.path.isEmpty() ? I(QStringLiteral("Pasted picture")) : item.path.section(QLatin1Char('/'), -1).section(QLatin1Char('\\'), -1);
        // Raises the count and adds the entry together, so failed matches the size of failures.
        auto failed = [&](QString reason) {
            ++summary.failed;
            summary.failures << PhotoDropFailure{name, reason.isEmpty() ? I(QStringLiteral("Unknown error")) : std::move(reason)};
        };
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
            if (hadScreen && screen.isNull()) {
                failed(I(QStringLiteral("The page closed before it was added.")));
                continue;
            }
            if (!result) {
                failed(capture.errorText());
                continue;
            }
            switch (capture.lastOutcome()) {
            // A result for which no outcome was recorded counts as added, like an upload.
            case PhotoCaptureOutcome::none:
            case PhotoCaptureOutcome::uploaded: ++summary.added; break;
            case PhotoCaptureOutcome::dedupeSameTree: ++summary.alreadyInAlbum; break;
            case PhotoCaptureOutcome::dedupeReparented: ++summary.moved; break;
            }
        } catch (const CancelledError&) {
            throw;
        } catch (const std::exception&) {
            // Thrown past the controller (its account went away): the failure's own words.
            failed(shownFailureText(std::current_exception()));
        }
    }
    if (refreshOwner)
        refreshOwner();
    co_return summary;
}

Task<PhotoDropSummary> processPhotoDropByOwner(QList<DroppedItem> items, QString ownerId, QString ownerType, QPointer<QWidget> screen,
                                               StateContainer& container, PhotoDropControl control)
{
    // This coroutine's frame holds the shared pointer across the await, which keeps the controller
    // alive while the loop uses it by reference. The container is only referenced, so it must
    // outlive the drop.
    std::shared_ptr<AccountPhotoCaptureController> capture = container.read(photoCaptureControllerProvider);
    StateContainer* c = &container;
    auto refresh = [c, ownerId, ownerType] { refreshOwnerPhotoViews(*c, ownerId, ownerType, QString()); };
    co_return co_await processPhotoDropWith(std::move(items), ownerId, ownerType, std::move(screen), *capture, refresh, std::move(control));
}

Task<PhotoDropSummary> processPhotoDrop(QList<DroppedItem> items, QPointer<QWidget> screen, QString treeId, StateContainer& container,
                                        PhotoDropControl control)
{
    return processPhotoDropByOwner(std::move(items), std::move(treeId), QStringLiteral("tree"), std::move(screen), container, std::move(control));
}

} // namespace tallisk
