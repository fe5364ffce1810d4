#pragma once

#include "services/browser/browser_library.h"

#include <QtCore/QString>

#include <atomic>
#include <vector>

namespace tallisk {

// The bookmark file other browsers export and import: folders as headings followed by lists.
QString exportBrowserBookmarks(const BrowserLibrarySnapshot& snapshot);
// New ids, folders before their contents, positions per parent in document order. Anchors
// that are not http or https are dropped; fails with a FormatError on a file it cannot take.
// Pure: runs on a worker, and throws CancelledError once *cancelled is set.
std::vector<BrowserBookmark> importBrowserBookmarks(const QString& text, const std::atomic<bool>* cancelled = nullptr);

} // namespace tallisk
